/*
 * Out-of-line definitions for the engine's event, action, activity and context classes, and the
 * two state-path separator constants.
 */
#include <tessel/action.hpp>
#include <tessel/activity.hpp>
#include <tessel/context.hpp>
#include <tessel/event.hpp>
#include <tessel/helper.hpp>
#include <tessel/statemachine.hpp>

#include <stdexcept>
#include <utility>

namespace tessel {

const std::string Helper::COMP_STATE_SEPARATOR = "/";
const std::string Helper::LEAF_STATE_SEPARATOR = ";";

Event::Event(std::string name, std::any payload) : name_(std::move(name)), payload_(std::move(payload)) {}
Event::~Event() = default;

Action::Action(std::string id, ActionKind kind) : id_(std::move(id)), kind_(kind) {}
Action::~Action() = default;

// A class that overrides only Evaluate, which is a guard, fails with this error if it is run as an
// action; Evaluate is the mirror case. Inside the engine such an exception is reported, not
// propagated.
void Action::Execute(Context*) {
    throw std::logic_error("\"" + id_ + "\" is a guard, not an action");
}

bool Action::Evaluate(Context*) {
    throw std::logic_error("\"" + id_ + "\" is an action, not a guard");
}

Activity::Activity(std::string id) : id_(std::move(id)) {}
Activity::~Activity() = default;

// Forwards to StateMachine::getState, which reads the state text under its own lock.
std::string Context::getStateName() const { return machine_.getState(); }

} // namespace tessel
