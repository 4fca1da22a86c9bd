#pragma once
// The family layer's action manager. CreateActionsForGanEvents registers
// "GanActions.UpdateDb" (the configuration mirror: the data context's
// UpdateDb), "GanActions.ReloadConfig" (the data context's ReloadConfig:
// the configuration file again, then the mirror) and the guard
// "GanGuards.ReloadConfig" (the same reload, true when it succeeded), on
// which the standard Init leaves the daemon where it was when the reload
// fails.
#include <pov/ActionMgr.hpp>

namespace gan::app {

class Application;
class DataContext;

class ActionMgr : public pov::ConfigurableActionMgr {
 public:
  ActionMgr();
  ~ActionMgr() override;

  void CreateActionsForGanEvents(gan::app::Application& app, gan::app::DataContext& dc);
};

}  // namespace gan::app
