/*
 * Wraps the tessel state machine: an AnyEvent passed to PostEvent is wrapped in an SMEvent and
 * queued, and an event the machine refuses comes back through OnReject. There a refused request
 * first goes to the process-wide refusal record installed with SetRefusalRecord, and then to the
 * reject handler registered for its id, if any. A mutex guards both the record and the handler
 * table; each is copied out before the call, so no lock is held while it runs.
 */
#include <pov/SMAdapter.hpp>

#include <log4cplus/loggingmacros.h>
#include <qe/logtext/LogText.hpp>
#include <tessel/statemachine.hpp>

#include <pov/Logger.hpp>

namespace pov {

namespace {

// Guards the record returned by InstalledRefusalRecord, a function-local static built on first
// use.
std::mutex g_refusalRecordMutex;

RefusalRecord& InstalledRefusalRecord() {
  static RefusalRecord record;
  return record;
}

// The command an event id names: the part after its last point
// ("TrackCtrEvents.Preset" gives "Preset").
std::string CommandOfEventId(const std::string& id) {
  const auto point = id.rfind('.');
  // An id without a point is its own command.
  return point == std::string::npos ? id : id.substr(point + 1);
}

}  // namespace

void SetRefusalRecord(RefusalRecord record) {
  std::lock_guard<std::mutex> lock(g_refusalRecordMutex);
  InstalledRefusalRecord() = std::move(record);
}

bool HasRefusalRecord() {
  std::lock_guard<std::mutex> lock(g_refusalRecordMutex);
  return static_cast<bool>(InstalledRefusalRecord());
}

void RecordRefusal(const log4cplus::Logger& logger, const RefusedCommand& refusal) {
  RefusalRecord record;
  {
    std::lock_guard<std::mutex> lock(g_refusalRecordMutex);
    record = InstalledRefusalRecord();
  }
  // Called outside the lock, so a record may itself call SetRefusalRecord or HasRefusalRecord
  // without deadlock.
  if (record) record(logger, refusal);
}

SMAdapter::SMAdapter() : machine_(std::make_unique<tessel::StateMachine>()) {
  machine_->setRejectHandler([this](const tessel::Event& event, const std::string& state) { OnReject(event, state); });
  // An action's or a guard's exception text may quote a request.
  machine_->setErrorHandler(
      [](const std::string& message) { LOG4CPLUS_ERROR(GetSmLogger(), qe::logtext::LogText(message)); });
}

SMAdapter::~SMAdapter() = default;

bool SMAdapter::PostEvent(std::shared_ptr<const AnyEvent> event) {
  if (!event) {
    return false;
  }
  // Copied before event is moved into the SMEvent, for the log line.
  const std::string id = event->GetId();
  if (!machine_->postEvent(std::make_shared<SMEvent>(std::move(event)))) {
    LOG4CPLUS_DEBUG(GetSmLogger(), "Event " << id << " not queued: the state machine has ended or its queue is full");
    return false;
  }
  return true;
}

void SMAdapter::RegisterRejectHandler(const std::string& eventId, RejectHandler handler) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  // One handler per id: registering again replaces the earlier one.
  rejectHandlers_[eventId] = std::move(handler);
}

void SMAdapter::OnReject(const tessel::Event& event, const std::string& state) {
  const auto* smEvent = dynamic_cast<const SMEvent*>(&event);
  // An event posted straight to the machine, not through PostEvent, is only logged.
  if (smEvent == nullptr) {
    LOG4CPLUS_DEBUG(GetSmLogger(), "Event " << event.getName() << " refused in state " << qe::logtext::LogText(state));
    return;
  }
  const AnyEvent& refused = smEvent->GetEv();
  if (const auto arguments = refused.RequestArguments()) {
    // A command the program posted itself carries why; a client's none.
    RecordRefusal(RecordLogger(), RefusedCommand{CommandOfEventId(refused.GetId()), *arguments, state, refused.GetCause()});
  }
  RejectHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    const auto found = rejectHandlers_.find(smEvent->GetEv().GetId());
    if (found != rejectHandlers_.end()) {
      handler = found->second;
    }
  }
  if (!handler) {
    // Dropped: a request's promise breaks when the event is released.
    LOG4CPLUS_DEBUG(GetSmLogger(), "Event " << event.getName() << " refused in state " << qe::logtext::LogText(state)
                                            << " (no reject handler)");
    return;
  }
  // Called outside handlersMutex_, so a handler may register other handlers.
  handler(smEvent->GetEv(), state);
}

std::string SMAdapter::GetState() const { return machine_->getState(); }

std::string SMAdapter::GetStatus() const { return GetState(); }

log4cplus::Logger SMAdapter::RecordLogger() const { return GetSmLogger(); }

}  // namespace pov
