#pragma once
// A state machine run from SCXML documents (a subset, see README.md).
//
// Use:
//   StateMachine sm;
//   sm.load("gan/sm.xml", "trackctr/sm.xml");   // structure errors throw LoadError
//   sm.addAction(...); sm.addActivity(...);      // register what the documents name
//   sm.start();                                  // names resolved (LoadError), initial state entered
//   sm.postEvent(ev);                            // any thread: only queues
//   sm.run();                                    // the owner's thread: processes events until the final state
//
// Events are processed one at a time on the thread that calls run() or
// processPending(). Exceptions from actions, guards, reject handlers and
// activity hooks are reported through the error handler and processing goes on.

#include <tessel/action.hpp>
#include <tessel/activity.hpp>
#include <tessel/context.hpp>
#include <tessel/event.hpp>
#include <tessel/helper.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessel {

// A document that cannot be read, holds an element or attribute outside the
// subset, or names a state, action, guard or activity that does not exist.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateMachine {
public:
    // Called with a refused event and the current state text.
    using RejectHandler = std::function<void(const Event&, const std::string& state)>;
    // Called with the text of a failure that processing survived.
    using ErrorHandler = std::function<void(const std::string& message)>;
    // A change of state: the state texts before and after (`from` is empty
    // for the initial state), and the event that caused it (null for the
    // initial state).
    struct StateChange {
        std::string from;
        std::string to;
        const Event* event;
    };
    // Called after every change of state.
    using StateChangeHandler = std::function<void(const StateChange& change)>;

    StateMachine();
    ~StateMachine(); // stops the activities of the active states
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    // Reads the main document and merges the append document (empty: none) into it:
    // a state of the append document whose id the main document already has
    // merges into that state (its transitions, actions, activities and child
    // states are added after the existing ones; its initial replaces); any other
    // state is added under the state that encloses it in the append document.
    void load(const std::string& mainPath, const std::string& appendPath = {});
    // The same from document texts; the names are used in messages.
    void loadFromString(const std::string& mainXml, const std::string& appendXml = {},
                        const std::string& mainName = "main", const std::string& appendName = "append");

    // Registrations replace an earlier one of the same id.
    void addAction(std::shared_ptr<Action> action);
    void addActivity(std::shared_ptr<Activity> activity);

    void setRejectHandler(RejectHandler handler);
    void setErrorHandler(ErrorHandler handler);
    void setStateChangeHandler(StateChangeHandler handler);

    // Resolves every action, guard and activity name (LoadError when one is not
    // registered, or names an action where a guard is wanted or the reverse)
    // and enters the initial states. Call once, on the processing thread.
    void start();

    // Thread-safe. Queues the event; false when the machine has finished or the
    // queue is full (the event is then released at once).
    bool postEvent(std::shared_ptr<const Event> event);

    // Processing, on one thread only.
    // Processes queued events until the machine reaches a top-level final state
    // or requestStop() is called.
    void run();
    // Processes the events queued now and any they cause; returns how many.
    std::size_t processPending();
    // Waits up to timeout for one event and processes it; false when none came.
    bool processOne(std::chrono::milliseconds timeout);

    // Thread-safe: makes run() return after the event in progress.
    void requestStop();

    // Leaves every active state (activities stopped, onexit run), innermost
    // first; queued events are released unprocessed. Processing thread only.
    void shutdown();

    // Thread-safe. The active state path, outermost first, joined by
    // Helper::COMP_STATE_SEPARATOR: "On/NotOperational/Ready". Empty before start.
    std::string getState() const;
    bool isFinished() const;
    bool isStarted() const;

    // Maximum number of queued events (default 10000).
    void setQueueLimit(std::size_t limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tessel
