#pragma once
// Named actions and guards made from functions.
#include <functional>
#include <string>

#include <tessel/action.hpp>

namespace pov {

// An action: runs `fn` with the engine's context (onentry, onexit, transitions).
class ActionCallback : public tessel::Action {
 public:
  ActionCallback(const std::string& name, std::function<void(tessel::Context*)> fn);
  ~ActionCallback() override;
  void Execute(tessel::Context* ctx) override;

 private:
  std::function<void(tessel::Context*)> fn_;
};

}  // namespace pov
