/*
 * Wraps plain functions as named state-machine actions and guards; an empty function makes the
 * action do nothing and the guard evaluate to false.
 */
#include <pov/ActionCallback.hpp>
#include <pov/GuardCallback.hpp>

namespace pov {

ActionCallback::ActionCallback(const std::string& name, std::function<void(tessel::Context*)> fn)
    : tessel::Action(name, tessel::ActionKind::Action), fn_(std::move(fn)) {}

ActionCallback::~ActionCallback() = default;

void ActionCallback::Execute(tessel::Context* ctx) {
  if (fn_) {
    fn_(ctx);
  }
}

GuardCallback::GuardCallback(const std::string& name, std::function<bool(tessel::Context*)> fn)
    : tessel::Action(name, tessel::ActionKind::Guard), fn_(std::move(fn)) {}

GuardCallback::~GuardCallback() = default;

bool GuardCallback::Evaluate(tessel::Context* ctx) { return fn_ ? fn_(ctx) : false; }

}  // namespace pov
