#pragma once
#include <functional>
#include <string>

#include <tessel/action.hpp>

namespace pov {

// A guard, named by a transition's cond: the transition is taken only when
// `fn` returns true. A guard that throws counts as false (the failure is
// logged at ERROR on "pov.sm").
class GuardCallback : public tessel::Action {
 public:
  GuardCallback(const std::string& name, std::function<bool(tessel::Context*)> fn);
  ~GuardCallback() override;
  bool Evaluate(tessel::Context* ctx) override;

 private:
  std::function<bool(tessel::Context*)> fn_;
};

}  // namespace pov
