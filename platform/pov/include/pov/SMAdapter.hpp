#pragma once
// The daemon's state machine as the rest of the program sees it: events are
// posted from any thread and processed one at a time on the thread that runs
// the application (pov::Application::Run). An event that no transition of
// the active states takes is refused: a request event (a command) is first
// handed to the program's refusal record (SetRefusalRecord below: the
// command, its arguments and the state); then the reject handler registered
// for its id is called with the event and the current state's name; without
// one the event is dropped, which breaks a request's reply promise (the
// client gets an error reply).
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

// A command that was refused: by the state machine (a guard through it),
// by the decoding of the standard command service, or because its service
// is not served.
struct RefusedCommand {
  std::string command;    // "Preset"
  std::string arguments;  // in qeCmd's form, as the client sent them: outside text
  std::string state;      // "On/Operational/Idle"
  std::string reason;     // the error reply's text, or the cause the program gave an event it
                          // posted itself; empty for the state machine's refusal of a client's event
};

// What a program does with a refused command, on `logger` (the record
// logger, SMAdapter::RecordLogger), on the thread that refused it, before
// the reply leaves: the operator's record of it. Process-wide; none
// installed (an empty function): refusals are recorded nowhere, and the
// first Init of an application in the process says so at WARN on the
// module logger (as it does for its other hooks, pov/Application.hpp).
using RefusalRecord = std::function<void(const log4cplus::Logger& logger, const RefusedCommand& refusal)>;
void SetRefusalRecord(RefusalRecord record);
bool HasRefusalRecord();
// Hands `refusal` to the installed record (any thread).
void RecordRefusal(const log4cplus::Logger& logger, const RefusedCommand& refusal);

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
