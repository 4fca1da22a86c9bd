#pragma once
// The program's actions, guards and activities. The application calls
// CreateActions and then CreateActivities once, at the start of Run, before
// the state machine handles its first event; the manager owns everything
// handed to it and stops the activities' threads when it ends.
#include <memory>
#include <string>
#include <vector>

#include <tessel/action.hpp>
#include <tessel/activity.hpp>

#include <pov/ActionCallback.hpp>
#include <pov/ActionGroup.hpp>
#include <pov/GuardCallback.hpp>

namespace tessel {
class Context;
}

namespace pov {

class Application;
class DataContext;

class ActionMgr {
 public:
  ActionMgr();
  virtual ~ActionMgr();
  ActionMgr(const ActionMgr&) = delete;
  ActionMgr& operator=(const ActionMgr&) = delete;

  virtual void CreateActions(Application& app) = 0;
  virtual void CreateActivities(Application& app) = 0;

  // Each takes ownership (of a null pointer: nothing). An action or activity
  // of an id already registered replaces it.
  void AddAction(tessel::Action* action);
  void AddActionGroup(ActionGroup* group);
  void AddActivity(tessel::Activity* activity);

  // Registers `method` of `object` as the action `name`.
  template <typename T>
  void RegisterAction(const std::string& name, void (T::*method)(tessel::Context*), T* object);

  const std::vector<std::shared_ptr<tessel::Action>>& GetActions() const { return actions_; }
  const std::vector<std::shared_ptr<tessel::Activity>>& GetActivities() const { return activities_; }
  const std::vector<std::unique_ptr<ActionGroup>>& GetActionGroups() const { return groups_; }

  // Stops every activity's thread (flag, then join). Called by the
  // application at shutdown and by the destructor.
  void StopActivities();

 private:
  std::vector<std::shared_ptr<tessel::Action>> actions_;
  std::vector<std::unique_ptr<ActionGroup>> groups_;
  std::vector<std::shared_ptr<tessel::Activity>> activities_;
};

// The framework's standard actions: the standard command service's events
// ("StdActions.<Op>") and the application events ("AppActions.Error").
class ConfigurableActionMgr : public ActionMgr {
 public:
  ConfigurableActionMgr();
  ~ConfigurableActionMgr() override;

  void CreateActionsForStdEvents(Application& app, DataContext& dc);
  void CreateActionsForAppEvents(Application& app, DataContext& dc);
};

}  // namespace pov

#include <pov/actionRegistration.hpp>
