#pragma once
// A group of related actions (an object whose member functions are
// registered as actions). The action manager owns its groups; it calls
// Initialize and then Configure({}) once all actions and activities exist,
// before the state machine handles its first event.
#include <string>
#include <vector>

namespace pov {

class ActionGroup {
 public:
  explicit ActionGroup(const std::string& name) : name_(name) {}
  virtual ~ActionGroup() = default;
  ActionGroup(const ActionGroup&) = delete;
  ActionGroup& operator=(const ActionGroup&) = delete;

  const std::string& GetName() const { return name_; }

  virtual void Initialize() {}
  virtual void Configure(const std::vector<std::string>& /*args*/) {}

 private:
  std::string name_;
};

}  // namespace pov
