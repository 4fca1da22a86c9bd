#pragma once
#include <string>

#include <pov/ActionGroup.hpp>

namespace gan::app {

class ActionGroup : public pov::ActionGroup {
 public:
  explicit ActionGroup(const std::string& name) : pov::ActionGroup(name) {}
  ~ActionGroup() override = default;
};

}  // namespace gan::app
