#pragma once
// Framework events. A program's event is a pov::AnyEvent with an id text
// ("TrackCtrEvents.Preset"); the state machine carries it inside a
// pov::SMEvent, whose engine name is that id, so the SCXML documents name
// events by id.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tessel/event.hpp>

namespace pov {

class AnyEvent {
 public:
  // `cause`: what made the program post the event, when the program itself
  // did (a failure, a limit reached); empty for an event a client asked for.
  explicit AnyEvent(std::string id, std::string cause = std::string()) : id_(std::move(id)), cause_(std::move(cause)) {}
  virtual ~AnyEvent() = default;

  const std::string& GetId() const noexcept { return id_; }

  // The log line of the state change the event makes carries it after the
  // id ("EventsApp.Error: ActivityDoControl: ...").
  const std::string& GetCause() const noexcept { return cause_; }

  // A new event of the same class and id; a request event's clone shares the
  // request (argument and reply promise) with the original.
  virtual std::shared_ptr<AnyEvent> Clone() const = 0;

  // A request event (a command): its argument as the log shows it (empty
  // for a command without one; pov/tix/request.hpp ArgumentText). Any other
  // event (a topic sample, an error): none.
  virtual std::optional<std::string> RequestArguments() const { return std::nullopt; }

 protected:
  AnyEvent(const AnyEvent&) = default;
  AnyEvent& operator=(const AnyEvent&) = default;

 private:
  std::string id_;
  std::string cause_;
};

// The engine's view of a framework event.
class SMEvent : public tessel::Event {
 public:
  explicit SMEvent(std::shared_ptr<const AnyEvent> event)
      : tessel::Event(event->GetId()), event_(std::move(event)) {}
  ~SMEvent() override = default;

  // The framework event carried (never null).
  const AnyEvent& GetEv() const noexcept { return *event_; }
  const std::shared_ptr<const AnyEvent>& GetEvPtr() const noexcept { return event_; }

 private:
  std::shared_ptr<const AnyEvent> event_;
};

}  // namespace pov

namespace EventsApp {

// Posted by an activity that ended on an unexpected failure. The cause
// names what failed, where and how ("ActivityDoControl: ringcast_publish_copy
// on AzAlt_Cmd: <the text it returned>"); the log line of the state change
// the event makes carries it.
class Error : public pov::AnyEvent {
 public:
  static inline const std::string ID = "EventsApp.Error";
  explicit Error(std::string cause = std::string()) : pov::AnyEvent(ID, std::move(cause)) {}
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<Error>(*this); }
};

}  // namespace EventsApp
