#pragma once
// The track controller's events: one request event per command of the
// service "TrackCmds", and the track state variable's topic event.
//
// A request event carries its request (the command's argument and a fresh
// reply promise); a clone shares both with the event it was made from.
#include <memory>
#include <optional>
#include <string>

#include <pov/Events.hpp>
#include <pov/tix/request.hpp>
#include <qeif/AltAz.hpp>
#include <qeif/ArgumentText.hpp>
#include <qeif/PresetArgs.hpp>
#include <qeif/RaDec.hpp>
#include <qeif/TrackSv.hpp>
#include <qeif/XY.hpp>

namespace TrackCtrEvents {
namespace detail {

// E: the event class itself (its id is E::ID); ARG: the request argument.
template <class E, class ARG>
class RequestEvent : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, ARG>;

  explicit RequestEvent(const ARG& argument) : pov::AnyEvent(E::ID), m_payload(argument) {}
  ~RequestEvent() override = default;

  std::shared_ptr<pov::AnyEvent> Clone() const override {
    return std::make_shared<E>(static_cast<const E&>(*this));
  }
  std::optional<std::string> RequestArguments() const override { return m_payload.ArgumentText(); }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

}  // namespace detail

class Preset final : public detail::RequestEvent<Preset, std::shared_ptr<qeif::PresetArgs>> {
 public:
  static inline const std::string ID = "TrackCtrEvents.Preset";
  using RequestEvent::RequestEvent;
};

class SkyOffset final : public detail::RequestEvent<SkyOffset, std::shared_ptr<qeif::RaDec>> {
 public:
  static inline const std::string ID = "TrackCtrEvents.SkyOffset";
  using RequestEvent::RequestEvent;
};

class VelocityOffset final : public detail::RequestEvent<VelocityOffset, std::shared_ptr<qeif::RaDec>> {
 public:
  static inline const std::string ID = "TrackCtrEvents.VelocityOffset";
  using RequestEvent::RequestEvent;
};

class SetTargetAltAz final : public detail::RequestEvent<SetTargetAltAz, std::shared_ptr<qeif::AltAz>> {
 public:
  static inline const std::string ID = "TrackCtrEvents.SetTargetAltAz";
  using RequestEvent::RequestEvent;
};

class SetPointingPosition final : public detail::RequestEvent<SetPointingPosition, std::shared_ptr<qeif::XY>> {
 public:
  static inline const std::string ID = "TrackCtrEvents.SetPointingPosition";
  using RequestEvent::RequestEvent;
};

class SetPointingOffset final : public detail::RequestEvent<SetPointingOffset, std::shared_ptr<qeif::RaDec>> {
 public:
  static inline const std::string ID = "TrackCtrEvents.SetPointingOffset";
  using RequestEvent::RequestEvent;
};

class SetObservingWavelength final : public detail::RequestEvent<SetObservingWavelength, double> {
 public:
  static inline const std::string ID = "TrackCtrEvents.SetObservingWavelength";
  using RequestEvent::RequestEvent;
};

// Made by the command service (a client's Stop) and by the control loop (a
// target out of its limits: the controller's own stop, with its cause); the
// loop's request has no waiting client.
class Stop final : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, void>;
  static inline const std::string ID = "TrackCtrEvents.Stop";

  Stop() : pov::AnyEvent(ID) {}
  // The controller's own stop: `cause` says why ("ActivityDoControl: the
  // target left the tracking limits at ..."); its log lines say it is the
  // controller's.
  explicit Stop(std::string cause) : pov::AnyEvent(ID, std::move(cause)) {}
  ~Stop() override = default;

  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<Stop>(*this); }
  std::optional<std::string> RequestArguments() const override { return m_payload.ArgumentText(); }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

// A track state variable sample, as a subscriber of qeif::TrackSv would post
// it. The controller subscribes to no topic: it only tests events against
// this class.
class TrackSv final : public pov::AnyEvent {
 public:
  using payload_t = std::shared_ptr<qeif::TrackSv>;
  static inline const std::string ID = "TrackCtrEvents.TrackSv";

  explicit TrackSv(payload_t sample) : pov::AnyEvent(ID), m_payload(std::move(sample)) {}
  ~TrackSv() override = default;

  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<TrackSv>(*this); }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

}  // namespace TrackCtrEvents
