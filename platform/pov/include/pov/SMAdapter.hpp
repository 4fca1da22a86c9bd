#pragma once
// The daemon's state machine as the rest of the program sees it: events are
// posted from any thread and processed one at a time on the thread that runs
// the application (pov::Application::Run). An event that no transition of
// the active states takes is refused: a request event (a command) is first
// recorded, one WARN line on the record logger naming the command, its
// arguments and the state (pov/CommandRecord.hpp); then the reject handler
// registered for its id is called with the event and the current state's
// name; without one the event is dropped, which breaks a request's reply
// promise (the client gets an error reply).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/logger.h>

#include <pov/Events.hpp>

namespace tessel {
class StateMachine;
}

namespace pov {

class SMAdapter {
 public:
  using RejectHandler = std::function<void(const AnyEvent& event, const std::string& state)>;

  SMAdapter();
  virtual ~SMAdapter();
  SMAdapter(const SMAdapter&) = delete;
  SMAdapter& operator=(const SMAdapter&) = delete;

  // Any thread. Queues the event; events posted before the state machine
  // runs wait for it. Returns false when the event could not be queued (the
  // machine has ended or the queue is full); the event is then released.
  bool PostEvent(std::shared_ptr<const AnyEvent> event);

  // Registers (or replaces) the handler for refused events of id `eventId`.
  void RegisterRejectHandler(const std::string& eventId, RejectHandler handler);

  // Registers pov::DefaultRequestRejectHandler<E> for E's id: a refused
  // request is answered "Request rejected in state " + the state's name.
  template <typename E>
  void RegisterDefaultRequestRejectHandler();

  // Any thread. The active state path, "On/NotOperational/Ready" (empty
  // before the machine runs).
  std::string GetState() const;

  // Any thread. A one-line status text: the state and the clock-reference
  // health.
  virtual std::string GetStatus() const;

  // Any thread. The logger of the operator's record (state changes,
  // commands accepted and refused): the state-machine logger "pov.sm" here,
  // the module logger in an application.
  virtual log4cplus::Logger RecordLogger() const;

 protected:
  tessel::StateMachine& GetStateMachine() { return *machine_; }
  // Called by the engine for a refused event.
  void OnReject(const tessel::Event& event, const std::string& state);

 private:
  std::unique_ptr<tessel::StateMachine> machine_;
  mutable std::mutex handlersMutex_;
  std::map<std::string, RejectHandler> rejectHandlers_;
};

}  // namespace pov

// The bodies of the request-reject templates.
#include <pov/rejectHandler.hpp>
