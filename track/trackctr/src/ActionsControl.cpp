/*
 * Handles the command and topic events of the track controller's state machine, and holds the
 * guard that decides whether a new target is taken. ActionMgr creates one ActionsControl,
 * registers each action under "ActionsControl." plus the method name, and adds PresetOkGuard as a
 * guard callback. Command actions read their request from the context's last event. Those whose
 * argument is used check it, write it into the shared DataContext and log the acceptance; an
 * accepted command is answered "OK", and a refused argument gets a logged refusal and an error
 * reply instead. UpdateTrackSv copies each TrackSv sample into the same DataContext, and IdleEntry
 * marks the target invalid there.
 */
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include <log4cplus/loggingmacros.h>

#include <gan/frame/CommandRecord.hpp>
#include <pov/DataContext.hpp>
#include <pov/EventRecord.hpp>
#include <pov/actionRegistration.hpp>
#include <qe/logtext/LogText.hpp>
#include <tessel/context.hpp>

#include "Activities.hpp"
#include "ArgumentChecks.hpp"
#include "Events.hpp"
#include "StartPosition.hpp"

namespace qe::trackctr {
namespace {

// The request of the context's last event when it is exactly of class E;
// otherwise the ERROR "<name> event has no associated request!" and null.
template <class E>
const typename E::payload_t* RequestOf(tessel::Context* ctx, const char* name) {
  // Callers return at once on null, so such an event gets no reply from the action.
  const auto* request = pov::GetLastEventPayloadNothrow<E>(ctx);
  if (request == nullptr) {
    LOG4CPLUS_ERROR(GetLogger(), name << " event has no associated request!");
  }
  return request;
}

// The clock reference counts as good when it is Ok (1) or not monitored (2).
bool HealthOk(const pov::DataContext& data) {
  const int health = static_cast<int>(data.GetWukHealth());
  return health == 2 || health == 1;
}

// The operator's record of an accepted command, its arguments in qeCmd's
// form ("Preset accepted: ra=0 dec=-1.55 ... epoch=J2000"); `note` follows
// "accepted" (" (not used)").
template <class REQUEST>
void LogAccepted(const std::string& command, const REQUEST& request, const char* note = "") {
  // A request with no argument text gives a line that ends after "accepted" and the note, with no
  // colon.
  const std::string arguments = request.ArgumentText();
  POV_LOG_EVENT_INFO(GetLogger(), command << " accepted" << note << (arguments.empty() ? "" : ": ")
                                          << qe::logtext::LogText(arguments));
}

// An argument the action refuses (an event that did not come through the
// command service's own check): the operator's record, then the error
// reply.
template <class REQUEST>
void RefuseArgument(const gan::app::Application& app, const std::string& command, const REQUEST& request,
                    const std::string& error) {
  // The refusal is recorded with the application's current state before the error reply is set.
  gan::frame::LogRefusedCommand(app.RecordLogger(), command, request.ArgumentText(), app.GetState(), error);
  request.SetReplyError(error);
}

// The cause of the context's last event (empty: none, or a client's event).
std::string CauseOfLastEvent(tessel::Context* ctx) {
  // dynamic_cast gives null for any last event that is not a pov::SMEvent, and so does a null
  // context; both yield an empty cause.
  const tessel::Event* last = ctx == nullptr ? nullptr : ctx->getLastEvent();
  const auto* event = dynamic_cast<const pov::SMEvent*>(last);
  return event == nullptr ? std::string() : event->GetEv().GetCause();
}

}  // namespace

// Only references are kept: app and data must outlive the group.
ActionsControl::ActionsControl(gan::app::Application& app, DataContext& data)
    : gan::app::ActionGroup("ActionsControl"), m_app(app), m_data(data) {
  QE_FRAME_TRACE(GetLogger());
}

ActionsControl::~ActionsControl() = default;

void ActionsControl::Initialize() { QE_FRAME_TRACE(GetLogger()); }

void ActionsControl::Configure(const std::vector<std::string>& /*args*/) { QE_FRAME_TRACE(GetLogger()); }

void ActionsControl::IdleEntry(tessel::Context* /*ctx*/) {
  QE_FRAME_TRACE(GetLogger());
  m_data.SetTargetInvalid();
}

// A missing payload, or an empty sample inside it, is logged and skipped. A sample without common
// parameters instead throws std::runtime_error out of the action.
void ActionsControl::UpdateTrackSv(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  const auto* payload = pov::GetLastEventPayloadNothrow<TrackCtrEvents::TrackSv>(ctx);
  if (payload == nullptr || !*payload) {
    LOG4CPLUS_ERROR(GetLogger(), "TrackSv event has no associated payload!");
    return;
  }
  const qeif::TrackSv& sample = **payload;
  const auto common = sample.getCommonSvParameters();
  if (!common) throw std::runtime_error("StateVariable: CommonSvParameters does not exists");
  // The whole record is built first and then assigned at once. The tuple order is state, target
  // alt, target az, current alt, current az.
  DataContext::TrackStateVariable sv;
  sv.timestamp = common->getTimestamp();
  sv.quality = common->getValid();
  sv.displayValue = common->getDisplayValue();
  sv.values = std::make_tuple(sample.getState(), sample.getTargetAlt(), sample.getTargetAz(), sample.getCurrentAlt(),
                              sample.getCurrentAz());
  m_data.TrackSv() = sv;
  LOG4CPLUS_DEBUG(GetLogger(), "Received TrackSv topic: "
                                   << " value = " << qe::logtext::LogText(sv.displayValue)
                                   << " quality = " << (sv.quality ? 1 : 0) << " timestamp = " << sv.timestamp);
}

void ActionsControl::Preset(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  const auto* request = RequestOf<TrackCtrEvents::Preset>(ctx, "Preset");
  if (request == nullptr) return;
  const std::shared_ptr<qeif::PresetArgs> args = request->GetRequestPayload();
  // An error text from CheckArgument refuses the command: DataContext is left unchanged and the
  // reply carries the error instead of "OK".
  if (auto error = CheckArgument("Preset", args.get())) {
    RefuseArgument(m_app, "Preset", *request, *error);
    return;
  }
  // The shared_ptr is stored, so DataContext shares the arguments with the request rather than
  // copying their fields.
  m_data.SetPresetArgs(args);
  LogAccepted("Preset", *request);
  request->SetReplyValue("OK");
}

void ActionsControl::SkyOffset(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  const auto* request = RequestOf<TrackCtrEvents::SkyOffset>(ctx, "SkyOffset");
  if (request == nullptr) return;
  const std::shared_ptr<qeif::RaDec> offset = request->GetRequestPayload();
  if (auto error = CheckArgument("SkyOffset", offset.get())) {
    RefuseArgument(m_app, "SkyOffset", *request, *error);
    return;
  }
  // The offset reaches DataContext as an equatorial position built from its ra and dec.
  m_data.AddSkyOffset(nilo::fyr::EquatorialPosition(offset->getRa(), offset->getDec()));
  LogAccepted("SkyOffset", *request);
  request->SetReplyValue("OK");
}

void ActionsControl::VelocityOffset(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  const auto* request = RequestOf<TrackCtrEvents::VelocityOffset>(ctx, "VelocityOffset");
  // Accepted and answered "OK" without touching DataContext; the "(not used)" note marks this in
  // the log. SetPointingPosition and SetPointingOffset do the same.
  if (request == nullptr) return;
  LogAccepted("VelocityOffset", *request, " (not used)");
  request->SetReplyValue("OK");
}

void ActionsControl::SetTargetAltAz(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  const auto* request = RequestOf<TrackCtrEvents::SetTargetAltAz>(ctx, "SetTargetAltAz");
  if (request == nullptr) return;
  const std::shared_ptr<qeif::AltAz> target = request->GetRequestPayload();
  if (auto error = CheckArgument("SetTargetAltAz", target.get())) {
    RefuseArgument(m_app, "SetTargetAltAz", *request, *error);
    return;
  }
  // The horizon position is built with altitude first, then azimuth.
  m_data.SetTargetAltAz(nilo::fyr::HorizonPositionVam(target->getAlt(), target->getAz()));
  LogAccepted("SetTargetAltAz", *request);
  request->SetReplyValue("OK");
}

void ActionsControl::SetPointingPosition(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  const auto* request = RequestOf<TrackCtrEvents::SetPointingPosition>(ctx, "SetPointingPosition");
  if (request == nullptr) return;
  LogAccepted("SetPointingPosition", *request, " (not used)");
  request->SetReplyValue("OK");
}

void ActionsControl::SetPointingOffset(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  const auto* request = RequestOf<TrackCtrEvents::SetPointingOffset>(ctx, "SetPointingOffset");
  if (request == nullptr) return;
  LogAccepted("SetPointingOffset", *request, " (not used)");
  request->SetReplyValue("OK");
}

void ActionsControl::SetObservingWavelength(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  // The name passed here only appears in the missing-request ERROR, which therefore reads
  // "ObservingWavelength" rather than "SetObservingWavelength".
  const auto* request = RequestOf<TrackCtrEvents::SetObservingWavelength>(ctx, "ObservingWavelength");
  if (request == nullptr) return;
  // This payload is a plain double, not a shared pointer, so it goes through CheckWavelength
  // instead of CheckArgument.
  const double wavelength = request->GetRequestPayload();
  if (auto error = CheckWavelength("SetObservingWavelength", wavelength)) {
    RefuseArgument(m_app, "SetObservingWavelength", *request, *error);
    return;
  }
  m_data.SetWavelength(wavelength);
  LogAccepted("SetObservingWavelength", *request);
  request->SetReplyValue("OK");
}

void ActionsControl::Stop(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  // Any Stop that carries a request is answered "OK"; only the log line depends on the cause.
  const auto* request = RequestOf<TrackCtrEvents::Stop>(ctx, "Stop");
  if (request == nullptr) return;
  // The control loop's own stop is not a client's: its line says whose it
  // is and why.
  if (const std::string cause = CauseOfLastEvent(ctx); !cause.empty()) {
    POV_LOG_EVENT_INFO(GetLogger(), "Stop by the controller itself: " << qe::logtext::LogText(cause));
  } else {
    LogAccepted("Stop", *request);
  }
  request->SetReplyValue("OK");
}

// Every WARN line of the guard gives the reason of a refused command (its
// refusal line follows): written with the refusal, and summed up with it
// when the same refusal comes again and again (gan/frame/CommandRecord.hpp;
// the key of each reason leaves out what moves with the time).
bool ActionsControl::PresetOkGuard(tessel::Context* ctx) {
  QE_FRAME_TRACE(GetLogger());
  const bool healthOk = HealthOk(m_data);
  // For events other than Preset and SetTargetAltAz, the guard's answer is the clock health alone,
  // with no warning.
  bool result = healthOk;
  const bool target = pov::GetLastEventPayloadNothrow<TrackCtrEvents::Preset>(ctx) != nullptr ||
                      pov::GetLastEventPayloadNothrow<TrackCtrEvents::SetTargetAltAz>(ctx) != nullptr;
  // Bad health gives its warning only for target commands. Those are still refused through result,
  // even when their position checks pass.
  if (!healthOk && target) {
    const std::string text = "Clock-reference health " + pov::ToString(m_data.GetWukHealth()) + ": no target is taken";
    QE_LOG_REFUSAL_REASON_WARN(GetLogger(), text, text);
  }
  if (const auto* preset = pov::GetLastEventPayloadNothrow<TrackCtrEvents::Preset>(ctx)) {
    LOG4CPLUS_DEBUG(GetLogger(), "PresetOkGuard <qeif::PresetArgs>");
    const std::shared_ptr<qeif::PresetArgs> args = preset->GetRequestPayload();
    if (auto error = CheckArgument("Preset", args.get())) {
      const std::string text = "Coordinates cannot be computed: " + *error;
      QE_LOG_REFUSAL_REASON_WARN(GetLogger(), text, text);
      result = false;
    } else {
      // A site or limit key that cannot be read leaves the guard as
      // pov::Exception; only the chain's own failures count as a refusal.
      CoordPointing chain(m_data.GetSitePosition());
      // A single instant serves both conversions, so apparent and observed positions refer to the
      // same time.
      const nilo::TaiClock::time_point t = nilo::TaiClock::now();
      std::optional<nilo::fyr::LocalEquatorialPosition> observed;
      try {
        chain.SetTargetParams(nilo::fyr::Arcsecs(args->getPmRa()), nilo::fyr::Arcsecs(args->getPmDec()),
                              nilo::fyr::Arcsecs(args->getParallax()), args->getRv(), args->getEpoch());
        chain.SetAmbientData(m_data.GetAmbientData());
        const nilo::fyr::EquatorialPosition mean(args->getRa(), args->getDec());
        const nilo::fyr::EquatorialPosition apparent =
            chain.MeanToApparent(mean, nilo::fyr::EquatorialPosition(0.0, 0.0), t);
        // observed is set only when the whole chain succeeds. After an exception it stays empty,
        // the limit check is skipped, and result stays false.
        observed = chain.ApparentToOserved(apparent, m_data.GetWavelength(), t);
        LOG4CPLUS_DEBUG(GetLogger(), "Mean " << mean << " observed " << *observed);
      } catch (const std::exception& e) {
        // A target the chain cannot compute (an epoch it does not know) is
        // refused like one out of the limits. The text may quote the
        // client's epoch.
        const std::string text = "Coordinates cannot be computed: " + qe::logtext::LogText(e.what());
        QE_LOG_REFUSAL_REASON_WARN(GetLogger(), text, text);
        result = false;
      }
      if (observed) {
        const pov::Config& config = m_data.GetConfig();
        // Preset uses the _OP keys with the tracking limits, while SetTargetAltAz below uses the
        // _FCT keys with the plain limits.
        const double azLower = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_OP);
        const double azUpper = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_OP);
        const double altLower = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_OP);
        const double altUpper = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_OP);
        // Limits are passed upper before lower, altitude before azimuth, unlike the order in which
        // the keys are read.
        chain.SetTrackingLimits(altUpper, altLower, azUpper, azLower);
        // The azimuth turn the control loop will take on the preset's first
        // cycle, so that an accepted preset starts within the limits.
        const nilo::fyr::HorizonPositionVam position = StartPosition(chain, *observed, m_data.GetAltAz());
        if (chain.IsWithinTrackingLimits(position)) {
          LOG4CPLUS_DEBUG(GetLogger(), "Coordinates yield to position " << position);
          // Inside the limits the answer falls back to the health, so a bad clock reference still
          // refuses with the warning given above.
          result = healthOk;
        } else {
          QE_LOG_REFUSAL_REASON_WARN(GetLogger(), "Coordinates yield to position out of limits",
                                     "Coordinates yield to position out of limits " << position);
          result = false;
        }
      }
    }
  } else if (const auto* altAz = pov::GetLastEventPayloadNothrow<TrackCtrEvents::SetTargetAltAz>(ctx)) {
    LOG4CPLUS_DEBUG(GetLogger(), "PresetOkGuard <qeif::SetTargatAltAz>");
    const std::shared_ptr<qeif::AltAz> target = altAz->GetRequestPayload();
    // A SetTargetAltAz with no position payload is refused here rather than passed to the limit
    // check.
    if (!target) {
      QE_LOG_REFUSAL_REASON_WARN(GetLogger(), "Position out of limits: no position",
                                 "Position out of limits: no position");
      result = false;
    } else {
      CoordPointing chain(m_data.GetSitePosition());
      const nilo::fyr::HorizonPositionVam position(target->getAlt(), target->getAz());
      const pov::Config& config = m_data.GetConfig();
      const double azLower = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_FCT);
      const double azUpper = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_FCT);
      const double altLower = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_FCT);
      const double altUpper = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_FCT);
      // SetLimits and IsWithinLimits check the position as given; unlike the Preset branch, no
      // start position is derived.
      chain.SetLimits(altUpper, altLower, azUpper, azLower);
      if (chain.IsWithinLimits(position)) {
        LOG4CPLUS_DEBUG(GetLogger(), "Position " << position);
        result = healthOk;
      } else {
        QE_LOG_REFUSAL_REASON_WARN(GetLogger(), "Position out of limits", "Position out of limits " << position);
        result = false;
      }
    }
  }
  LOG4CPLUS_DEBUG(GetLogger(), "PresetOkGuard " << (result ? "true" : "false"));
  return result;
}

// ---- ActionMgr -------------------------------------------------------------

// The frame writes the entry lines of construction and destruction.
ActionMgr::ActionMgr(DataContext& data) : ProgramActionMgr(data) {}

ActionMgr::~ActionMgr() = default;

// The group is created with new and its raw pointer goes both to AddActionGroup and into the
// guard's lambda. Every registered action therefore works on this one instance.
void ActionMgr::CreateProgramActions(gan::app::Application& app) {
  // DataContextRef() is the manager's DataContext, the object every action and the guard read and
  // write.
  auto* group = new ActionsControl(app, DataContextRef());
  AddActionGroup(group);
  RegisterAction("ActionsControl.IdleEntry", &ActionsControl::IdleEntry, group);
  RegisterAction("ActionsControl.UpdateTrackSv", &ActionsControl::UpdateTrackSv, group);
  RegisterAction("ActionsControl.Preset", &ActionsControl::Preset, group);
  RegisterAction("ActionsControl.SkyOffset", &ActionsControl::SkyOffset, group);
  RegisterAction("ActionsControl.VelocityOffset", &ActionsControl::VelocityOffset, group);
  RegisterAction("ActionsControl.SetTargetAltAz", &ActionsControl::SetTargetAltAz, group);
  RegisterAction("ActionsControl.SetPointingPosition", &ActionsControl::SetPointingPosition, group);
  RegisterAction("ActionsControl.SetPointingOffset", &ActionsControl::SetPointingOffset, group);
  RegisterAction("ActionsControl.SetObservingWavelength", &ActionsControl::SetObservingWavelength, group);
  RegisterAction("ActionsControl.Stop", &ActionsControl::Stop, group);
  // The guard returns a bool, so it is added as a GuardCallback wrapping a lambda rather than
  // registered like the actions.
  AddAction(new pov::GuardCallback("ActionsControl.PresetOkGuard",
                                   std::function<bool(tessel::Context*)>(
                                       [group](tessel::Context* ctx) { return group->PresetOkGuard(ctx); })));
}

}  // namespace qe::trackctr
