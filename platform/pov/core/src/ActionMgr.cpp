/*
 * Holds the program's actions, action groups and activities, and stops the activities' threads.
 * AddActivity and the destructor both go through ThreadBaseActivity::StopAndJoin, so a replaced or
 * ending activity leaves no thread behind.
 */
#include <pov/ActionMgr.hpp>

#include <pov/Activity.hpp>

namespace pov {

ActionMgr::ActionMgr() = default;

ActionMgr::~ActionMgr() {
  // The threads run code of the derived activities: stop them while those
  // are still whole.
  StopActivities();
}

void ActionMgr::AddAction(tessel::Action* action) {
  if (action == nullptr) {
    return;
  }
  // From here the manager owns the action; on a duplicate id the new one takes the old slot, so
  // registration order is kept.
  std::shared_ptr<tessel::Action> owned(action);
  for (auto& existing : actions_) {
    if (existing->getId() == owned->getId()) {
      existing = std::move(owned);
      return;
    }
  }
  actions_.push_back(std::move(owned));
}

void ActionMgr::AddActionGroup(ActionGroup* group) {
  if (group != nullptr) {
    groups_.emplace_back(group);
  }
}

void ActionMgr::AddActivity(tessel::Activity* activity) {
  if (activity == nullptr) {
    return;
  }
  std::shared_ptr<tessel::Activity> owned(activity);
  for (auto& existing : activities_) {
    if (existing->getId() == owned->getId()) {
      // Only thread-based activities have a thread to stop; any other kind is replaced as it is.
      if (auto* thread = dynamic_cast<ThreadBaseActivity*>(existing.get())) {
        thread->StopAndJoin();
      }
      existing = std::move(owned);
      return;
    }
  }
  activities_.push_back(std::move(owned));
}

void ActionMgr::StopActivities() {
  for (auto& activity : activities_) {
    if (auto* thread = dynamic_cast<ThreadBaseActivity*>(activity.get())) {
      thread->StopAndJoin();
    }
  }
}

}  // namespace pov
