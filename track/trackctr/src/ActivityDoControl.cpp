#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <log4cplus/loggingmacros.h>

#include <QE_GAN_Interface.h>
#include <gan/frame/LogText.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/VuxException.hpp>
#include <nilo/fyr/Sidereal.hpp>
#include <poolbay.h>
#include <pov/Events.hpp>
#include <pov/vux/publisher.hpp>
#include <qeif/PresetArgs.hpp>
#include <qeif/TrackTarget.hpp>
#include <ringcast.h>

#include "Activities.hpp"
#include "ControlGrid.hpp"
#include "Events.hpp"
#include "StartPosition.hpp"

namespace qe::trackctr {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The track target publisher with its one sample, reused in every cycle.
struct TargetPublisher {
  TargetPublisher(const kor::vux::Uri& endpoint, std::map<std::string, std::string> properties)
      : publisher(endpoint, std::move(properties)), sample(publisher.CreateTopic()) {}
  pov::tix::Publisher<qeif::TrackTarget> publisher;
  std::shared_ptr<qeif::TrackTarget> sample;
};

// Sleeps `ns` nanoseconds (relative); a signal does not shorten the sleep.
void SleepNs(std::int64_t ns) {
  if (ns <= 0) return;
  timespec request{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Waits until the TAI clock reaches `tickNs`; a tick already past gives no
// wait. The clock is read again after every sleep.
void WaitUntilTai(std::int64_t tickNs) {
  for (;;) {
    const std::int64_t now = nilo::TaiClock::nowNs();
    if (now >= tickNs) return;
    SleepNs(tickNs - now);
  }
}

nilo::TaiClock::time_point TimePoint(std::int64_t ns) {
  return nilo::TaiClock::time_point(nilo::TaiClock::duration(ns));
}

}  // namespace

ActivityDoControl::ActivityDoControl(const std::string& id, gan::app::Application& app, DataContext& data)
    : gan::app::Activity(id, -1, -1),
      m_logger(log4cplus::Logger::getInstance(LOGGER_NAME + ".ActivityDoControl")),
      m_app(app),
      m_data(data) {
  QE_FRAME_TRACE(m_logger);
}

ActivityDoControl::~ActivityDoControl() {
  QE_FRAME_TRACE(m_logger);
  // The thread uses this object: it ends before the object goes.
  StopAndJoin();
}

void ActivityDoControl::Initialize() { QE_FRAME_TRACE(m_logger); }

void ActivityDoControl::PostError(const std::string& cause) {
  m_app.PostEvent(std::make_shared<EventsApp::Error>(getId() + ": " + cause));
}

void ActivityDoControl::Configure(const std::vector<std::string>& /*args*/) { QE_FRAME_TRACE(m_logger); }

void ActivityDoControl::Run() {
  QE_FRAME_TRACE(m_logger);
  LOG4CPLUS_DEBUG(m_logger, getId() << " started.");
  SetName("DoControl");
  const int periodMs = m_data.GetConfig().GetParam<int>(KEY_CONFIG_CONTROL_PERIOD_MS);
  if (periodMs <= 0) {
    // No grid without a period: nothing is opened, nothing is sent.
    LOG4CPLUS_ERROR(m_logger, "Bad control period " << periodMs << " ms: it must be greater than 0. Exiting "
                                                    << getId() << " activity.");
    PostError("Bad control period " + std::to_string(periodMs) + " ms");
    return;
  }
  const std::int64_t period = PeriodMsToNs(periodMs);

  poolbay_id* segment = nullptr;
  void* base = nullptr;
  std::uint32_t publisherId = 0;
  void* scratch = nullptr;
  bool openFailed = false;
  AzAlt_Command telegram;
  std::memset(&telegram, 0, sizeof telegram);  // the padding goes to shared memory too
  std::unique_ptr<TargetPublisher> target;

  try {
    nilo::fyr::HorizonPositionVam newPosition = m_data.GetAltAz();
    nilo::fyr::HorizonPositionVam previousPosition = newPosition;

    const pov::Config& config = m_data.GetConfig();
    CoordPointing chain(m_data.GetSitePosition());
    // Read one after the other, in the order they are handed over (altitude
    // upper, altitude lower, azimuth upper, azimuth lower).
    const double altUpperFct = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_FCT);
    const double altLowerFct = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_FCT);
    const double azUpperFct = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_FCT);
    const double azLowerFct = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_FCT);
    chain.SetLimits(altUpperFct, altLowerFct, azUpperFct, azLowerFct);
    const double altUpperOp = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_OP);
    const double altLowerOp = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_OP);
    const double azUpperOp = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_OP);
    const double azLowerOp = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_OP);
    chain.SetTrackingLimits(altUpperOp, altLowerOp, azUpperOp, azLowerOp);

    segment = poolbay_memopen(SEGMENT_AZALT_CMD.c_str(), ringcast_buffersize(1, sizeof(AzAlt_Command)));
    if (segment == nullptr) {
      LOG4CPLUS_ERROR(m_logger, "Bad AzAlt poolbay_memopen");
      openFailed = true;
    } else {
      base = poolbay_membase(segment);
      ringcast_pubinit(base, &publisherId);
    }

    const std::string qosPrefix = config.GetParam<std::string>(KEY_CONFIG_DDS_QOS_PREFIX);
    std::map<std::string, std::string> properties = {
        {"dds.qos.profile.name.publisher", qosPrefix + "_Publisher"},
        {"dds.qos.profile.name.writer", qosPrefix + "_Writer"},
        {"dds.qos.profile.name.topic", qosPrefix + "_Topic"},
    };
    target = std::make_unique<TargetPublisher>(
        kor::vux::Uri(config.GetParam<std::string>(KEY_CONFIG_PUB_ENDPOINT_TRACK_TARGET)), std::move(properties));
    if (!target->sample) throw std::runtime_error("Instance publisher cannot create topic");
    qeif::TrackTarget& sample = *target->sample;

    std::int64_t tick = FirstTick(nilo::TaiClock::nowNs(), period);
    std::int64_t previousTargetTime = tick + period;
    // The preset arguments whose target parameters the chain holds: a new
    // preset (a new stored clone) sets them again, whatever the started flag.
    std::shared_ptr<const qeif::PresetArgs> applied;

    while (!openFailed && !IsStopRequested()) {
      WaitUntilTai(tick);
      const std::int64_t targetTime = tick + 2 * period;
      const nilo::TaiClock::time_point targetPoint = TimePoint(targetTime);

      bool commanded = false;
      bool publish = true;
      double sampleRa = kNaN, sampleDec = kNaN, sampleAlt = kNaN, sampleAz = kNaN;

      if (m_data.IsTargetRaDecValid()) {
        // One read of both: a preset accepted between two reads would pair
        // the previous target with the new preset's azimuth preference.
        const auto [args, started] = m_data.GetPresetArgsAndStarted();
        if (!args) {
          LOG4CPLUS_ERROR(m_logger, "Bad target structure");
          PostError("Bad target structure: an equatorial target without preset arguments");
          publish = false;
        } else {
          if (args != applied) {
            chain.SetTargetParams(nilo::fyr::Arcsecs(args->getPmRa()), nilo::fyr::Arcsecs(args->getPmDec()),
                                  nilo::fyr::Arcsecs(args->getParallax()), args->getRv(), args->getEpoch());
            applied = args;
          }
          chain.SetAmbientData(m_data.GetAmbientData());
          const nilo::fyr::EquatorialPosition mean(args->getRa(), args->getDec());
          const nilo::fyr::EquatorialPosition apparent = chain.MeanToApparent(mean, m_data.GetSkyOffset(), targetPoint);
          m_data.SetTargetRaDecApparent(apparent);
          const nilo::fyr::LocalEquatorialPosition observed =
              chain.ApparentToOserved(apparent, m_data.GetWavelength(), targetPoint);
          // The first cycle of a preset takes the azimuth turn as the guard
          // did; every later one stays within half a turn of the azimuth
          // commanded last, so a tracked azimuth never jumps by a turn.
          const nilo::fyr::HorizonPositionVam altAz = started
                                                          ? chain.ObservedToAltAz(observed, m_data.GetAltAz(), false)
                                                          : StartPosition(chain, observed, m_data.GetAltAz());
          LOG4CPLUS_TRACE(m_logger, "Alt/Az " << altAz << " time " << targetPoint);
          if (chain.IsWithinTrackingLimits(altAz)) {
            newPosition = altAz;
            m_data.SetAltAz(altAz, targetPoint);
          } else {
            LOG4CPLUS_WARN(m_logger, "Alt/Az out of limits " << altAz);
            LOG4CPLUS_WARN(m_logger, "Mean " << mean << " observed " << observed);
            m_app.PostEvent(std::make_shared<TrackCtrEvents::Stop>());
          }
          m_data.SetPresetStartedFor(args);
          sampleAlt = newPosition.GetAlt();
          sampleAz = newPosition.GetAz();
          sampleRa = apparent.GetRa();
          sampleDec = apparent.GetDec();
          commanded = true;
        }
      } else if (m_data.IsTargetAltAzValid()) {
        const nilo::fyr::HorizonPositionVam fixed = m_data.GetTargetAltAz();
        if (chain.IsWithinLimits(fixed)) {
          newPosition = fixed;
          previousPosition = fixed;
          m_data.SetAltAz(fixed, targetPoint);
        } else {
          LOG4CPLUS_WARN(m_logger, "Alt/Az out of limits " << fixed);
          m_app.PostEvent(std::make_shared<TrackCtrEvents::Stop>());
        }
        sampleAlt = fixed.GetAlt();
        sampleAz = fixed.GetAz();
        commanded = true;
      }

      FillTelegram(telegram, commanded, previousTargetTime, previousPosition.GetAlt(), previousPosition.GetAz(),
                   targetTime, newPosition.GetAlt(), newPosition.GetAz());

      if (publish && !IsStopRequested()) {
        LOG4CPLUS_TRACE(m_logger, "ringcast" << " alt " << telegram.Alt.RefPos1 << " az " << telegram.Az.RefPos1
                                             << " t " << telegram.Alt.RefTime1);
        const char* result = ringcast_publish_copy(base, &publisherId, &scratch, &telegram);
        if (result == ringcast_retry) {
          LOG4CPLUS_WARN(m_logger, "ringcast_publish_copy returned Retry");
        } else if (result != nullptr) {
          LOG4CPLUS_ERROR(m_logger, "Error while ringcast_publish_copy");
          PostError("ringcast_publish_copy on " + SEGMENT_AZALT_CMD + ": " + result);
        }
        const auto common = sample.getCommonSvParameters();
        common->setTimestamp(static_cast<double>(targetTime));
        common->setValid(true);
        // The current state's name, as the state-machine adapter gives it
        // (not the application's longer status line of the GetStatus command).
        common->setDisplayValue(m_app.pov::SMAdapter::GetStatus());
        sample.setRa(sampleRa);
        sample.setDec(sampleDec);
        sample.setAlt(sampleAlt);
        sample.setAz(sampleAz);
        target->publisher.Publish(sample);
      }

      // The sidereal time of the tick (not of the target time).
      const AmbientData ambient = m_data.GetAmbientData();
      const date::utc_time<std::chrono::nanoseconds> tickUtc{std::chrono::nanoseconds(tick) - std::chrono::seconds(10)};
      m_data.SetLst(nilo::fyr::ToLocalSidereal(tickUtc, ambient.dut1, m_data.GetSitePosition()));

      previousTargetTime = targetTime;
      previousPosition = newPosition;
      tick += period;
    }
  } catch (const kor::vux::VuxException& e) {
    LOG4CPLUS_ERROR(m_logger,
                    "VUX exception: " << gan::frame::LogText(e.what()) << ". Exiting " << getId() << " activity.");
    PostError(std::string("VUX exception: ") + e.what());
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(m_logger,
                    "std::exception: " << gan::frame::LogText(e.what()) << ". Exiting " << getId() << " activity.");
    PostError(std::string("std::exception: ") + e.what());
  } catch (...) {
    LOG4CPLUS_ERROR(m_logger, "Unknown exception. Exiting " << getId() << " activity.");
    PostError("Unknown exception");
  }

  // End: the axes get one last telegram without the command flags, and the
  // subscriber one period to take it before the publisher leaves.
  target.reset();
  if (segment != nullptr) {
    telegram.Az.Axis_Command_DummyA = false;
    telegram.Alt.Axis_Command_DummyA = false;
    ringcast_publish_copy(base, &publisherId, &scratch, &telegram);
    SleepNs(period);
    ringcast_pubexit(base, &publisherId);
    poolbay_memclose(segment);
  }
  if (openFailed) {
    LOG4CPLUS_ERROR(m_logger, "Activity DoControl ended due to error condition");
    PostError("poolbay_memopen " + SEGMENT_AZALT_CMD + " failed");
  } else {
    LOG4CPLUS_DEBUG(m_logger, "Activity DoControl ended.");
  }
}

}  // namespace qe::trackctr
