/*
 * Turns each track command into a state machine event and returns that event's reply future at
 * once. Every method except Stop first checks its argument. A refused argument is recorded with
 * the current state and answered by a future that already holds the error, and no event is posted.
 * An accepted argument is copied into a new event, posted, and the state machine's handling later
 * fulfils the future.
 */
#include "TrackCmdsImpl.hpp"

#include <stdexcept>

#include <gan/frame/CommandRecord.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/tix/request.hpp>
#include <qeif/ArgumentText.hpp>

#include "ArgumentChecks.hpp"
#include "Events.hpp"
#include "Logger.hpp"

namespace qe::trackctr {
namespace {

// A command refused by its argument check: the operator's record, and a
// future that already holds the error `text` (the client gets an error
// reply with it).
template <class T>
kor::vux::future<std::string> Refuse(pov::SMAdapter& sm, const std::string& command, const T& argument,
                                     const std::string& text) {
  // The record carries the state at the moment of refusal, so the operator sees why the command
  // came too early or was malformed.
  gan::frame::LogRefusedCommand(sm.RecordLogger(), command, pov::tix::ArgumentText(argument), sm.GetState(), text);
  kor::vux::promise<std::string> promise;
  // The client's get() on this future throws a runtime_error whose text is the check's message.
  promise.set_exception(boost::copy_exception(std::runtime_error(text)));
  return promise.get_future();
}

// Copies the argument (the event never refers to the caller's object), posts
// the event E with it and hands back the reply's future.
template <class E, class T>
kor::vux::future<std::string> PostWithCopy(pov::SMAdapter& sm, const std::string& command,
                                           const std::shared_ptr<T>& argument) {
  // A null argument has to be refused here, because the next line dereferences it.
  if (auto error = CheckArgument(command, argument.get())) return Refuse(sm, command, argument, *error);
  // A clone, so changes the caller makes after the call never reach the stored target.
  std::shared_ptr<T> copy(argument->clone());
  auto event = std::make_shared<E>(copy);
  sm.PostEvent(event);
  // The local shared_ptr keeps the event alive even if the state machine has already answered it.
  return event->GetPayload().GetReplyFuture();
}

}  // namespace

// Only a reference is kept, so the adapter must outlive this service.
TrackCmdsImpl::TrackCmdsImpl(pov::SMAdapter& sm) : m_sm(sm) { QE_FRAME_TRACE(GetLogger()); }

TrackCmdsImpl::~TrackCmdsImpl() { QE_FRAME_TRACE(GetLogger()); }

kor::vux::future<std::string> TrackCmdsImpl::Preset(const std::shared_ptr<qeif::PresetArgs>& args) {
  QE_FRAME_TRACE(GetLogger());
  return PostWithCopy<TrackCtrEvents::Preset>(m_sm, "Preset", args);
}

kor::vux::future<std::string> TrackCmdsImpl::SkyOffset(const std::shared_ptr<qeif::RaDec>& offset) {
  QE_FRAME_TRACE(GetLogger());
  return PostWithCopy<TrackCtrEvents::SkyOffset>(m_sm, "SkyOffset", offset);
}

kor::vux::future<std::string> TrackCmdsImpl::VelocityOffset(const std::shared_ptr<qeif::RaDec>& offset) {
  QE_FRAME_TRACE(GetLogger());
  return PostWithCopy<TrackCtrEvents::VelocityOffset>(m_sm, "VelocityOffset", offset);
}

kor::vux::future<std::string> TrackCmdsImpl::SetTargetAltAz(const std::shared_ptr<qeif::AltAz>& target) {
  QE_FRAME_TRACE(GetLogger());
  return PostWithCopy<TrackCtrEvents::SetTargetAltAz>(m_sm, "SetTargetAltAz", target);
}

kor::vux::future<std::string> TrackCmdsImpl::SetPointingPosition(const std::shared_ptr<qeif::XY>& position) {
  QE_FRAME_TRACE(GetLogger());
  return PostWithCopy<TrackCtrEvents::SetPointingPosition>(m_sm, "SetPointingPosition", position);
}

kor::vux::future<std::string> TrackCmdsImpl::SetPointingOffset(const std::shared_ptr<qeif::RaDec>& offset) {
  QE_FRAME_TRACE(GetLogger());
  return PostWithCopy<TrackCtrEvents::SetPointingOffset>(m_sm, "SetPointingOffset", offset);
}

kor::vux::future<std::string> TrackCmdsImpl::SetObservingWavelength(double metres) {
  QE_FRAME_TRACE(GetLogger());
  // The wavelength is a plain double, so it is checked on its own and the event stores the value,
  // with nothing to clone.
  if (auto error = CheckWavelength("SetObservingWavelength", metres)) {
    return Refuse(m_sm, "SetObservingWavelength", metres, *error);
  }
  auto event = std::make_shared<TrackCtrEvents::SetObservingWavelength>(metres);
  m_sm.PostEvent(event);
  return event->GetPayload().GetReplyFuture();
}

kor::vux::future<std::string> TrackCmdsImpl::Stop() {
  QE_FRAME_TRACE(GetLogger());
  auto event = std::make_shared<TrackCtrEvents::Stop>();
  m_sm.PostEvent(event);
  return event->GetPayload().GetReplyFuture();
}

}  // namespace qe::trackctr
