#pragma once
// What actions, guards and activities see of the running state machine.

#include <string>

namespace tessel {

class Event;
class StateMachine;

class Context {
public:
    explicit Context(StateMachine& machine) : machine_(machine) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The event being processed, or null while the machine enters its initial
    // state or shuts down. Valid only during the call that received the context.
    const Event* getLastEvent() const noexcept { return lastEvent_; }

    // The current state text (see StateMachine::getState).
    std::string getStateName() const;

    StateMachine& getStateMachine() const noexcept { return machine_; }

private:
    friend class StateMachine;
    StateMachine& machine_;
    const Event* lastEvent_ = nullptr;
};

} // namespace tessel
