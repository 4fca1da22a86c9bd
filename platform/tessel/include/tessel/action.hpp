#pragma once
// Named actions and guards, registered with the state machine and referred to
// by name from the SCXML documents.

#include <string>

namespace tessel {

class Context;

enum class ActionKind {
    Action, // runs in onentry, onexit and transitions: Execute
    Guard   // named by a transition's cond: Evaluate
};

class Action {
public:
    explicit Action(std::string id, ActionKind kind = ActionKind::Action);
    virtual ~Action();

    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    const std::string& getId() const noexcept { return id_; }
    ActionKind getKind() const noexcept { return kind_; }

    // An action's body. The engine calls it on the thread that processes events.
    virtual void Execute(Context* ctx);
    // A guard's test. An exception counts as false.
    virtual bool Evaluate(Context* ctx);

private:
    std::string id_;
    ActionKind kind_;
};

} // namespace tessel
