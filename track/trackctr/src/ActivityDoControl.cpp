#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

#include <log4cplus/loggingmacros.h>

#include <QE_GAN_Interface.h>
#include <kor/vux/Uri.hpp>
#include <nilo/fyr/Sidereal.hpp>
#include <poolbay.h>
#include <pov/EventRecord.hpp>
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

// What one run of the loop holds, from its set-up to its release.
struct ActivityDoControl::Loop {
  explicit Loop(const nilo::fyr::PositionOnEarth& site) : chain(site) {}
  std::int64_t period = 0;  // ns
  CoordPointing chain;
  nilo::fyr::HorizonPositionVam newPosition{};
  nilo::fyr::HorizonPositionVam previousPosition{};
  poolbay_id* segment = nullptr;
  void* base = nullptr;
  std::uint32_t publisherId = 0;
  void* scratch = nullptr;
  bool openFailed = false;
  // The last publish returned Retry: the next one's line goes on the spell
  // of the first, which began it (written every time).
  bool retrying = false;
  AzAlt_Command telegram{};
  std::unique_ptr<TargetPublisher> target;
  std::int64_t tick = 0;
  std::int64_t previousTargetTime = 0;
  // The preset arguments whose target parameters the chain holds: a new
  // preset (a new stored clone) sets them again, whatever the started flag.
  std::shared_ptr<const qeif::PresetArgs> applied;
};

ActivityDoControl::ActivityDoControl(const std::string& id, gan::app::Application& app, DataContext& data)
    : gan::frame::WorkerActivity<Program, DataContext>(id, "ActivityDoControl", app, data) {
  QE_FRAME_TRACE(ActivityLogger());
}

ActivityDoControl::~ActivityDoControl() {
  QE_FRAME_TRACE(ActivityLogger());
  // The thread uses this object: it ends before the object goes.
  StopAndJoin();
}

bool ActivityDoControl::SetUp() {
  log4cplus::Logger& logger = ActivityLogger();
  if (PeriodMs() <= 0) {
    // No grid without a period: nothing is opened, nothing is sent.
    POV_LOG_EVENT_ERROR(logger, "Bad control period " << PeriodMs() << " ms: it must be greater than 0. Exiting "
                                                      << getId() << " activity.");
    PostError("Bad control period " + std::to_string(PeriodMs()) + " ms");
    return false;
  }
  DataContext& data = Data();
  m_loop = std::make_unique<Loop>(data.GetSitePosition());
  Loop& loop = *m_loop;
  loop.period = PeriodMsToNs(PeriodMs());
  // The padding goes to shared memory too.
  std::memset(&loop.telegram, 0, sizeof loop.telegram);
  loop.newPosition = data.GetAltAz();
  loop.previousPosition = loop.newPosition;

  const pov::Config& config = data.GetConfig();
  // Read one after the other, in the order they are handed over (altitude
  // upper, altitude lower, azimuth upper, azimuth lower).
  const double altUpperFct = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_FCT);
  const double altLowerFct = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_FCT);
  const double azUpperFct = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_FCT);
  const double azLowerFct = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_FCT);
  loop.chain.SetLimits(altUpperFct, altLowerFct, azUpperFct, azLowerFct);
  const double altUpperOp = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_OP);
  const double altLowerOp = config.GetParam<double>(KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_OP);
  const double azUpperOp = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_OP);
  const double azLowerOp = config.GetParam<double>(KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_OP);
  loop.chain.SetTrackingLimits(altUpperOp, altLowerOp, azUpperOp, azLowerOp);

  loop.segment = poolbay_memopen(SEGMENT_AZALT_CMD.c_str(), ringcast_buffersize(1, sizeof(AzAlt_Command)));
  if (loop.segment == nullptr) {
    POV_LOG_EVENT_ERROR(logger, "Bad AzAlt poolbay_memopen");
    loop.openFailed = true;
  } else {
    loop.base = poolbay_membase(loop.segment);
    ringcast_pubinit(loop.base, &loop.publisherId);
  }

  const std::string qosPrefix = config.GetParam<std::string>(KEY_CONFIG_DDS_QOS_PREFIX);
  std::map<std::string, std::string> properties = {
      {"dds.qos.profile.name.publisher", qosPrefix + "_Publisher"},
      {"dds.qos.profile.name.writer", qosPrefix + "_Writer"},
      {"dds.qos.profile.name.topic", qosPrefix + "_Topic"},
  };
  loop.target = std::make_unique<TargetPublisher>(
      kor::vux::Uri(config.GetParam<std::string>(KEY_CONFIG_PUB_ENDPOINT_TRACK_TARGET)), std::move(properties));
  if (!loop.target->sample) throw std::runtime_error("Instance publisher cannot create topic");
  if (loop.openFailed) {
    // No cycle runs without the segment.
    EndWithError("poolbay_memopen " + SEGMENT_AZALT_CMD + " failed");
    return false;
  }
  loop.tick = FirstTick(nilo::TaiClock::nowNs(), loop.period);
  loop.previousTargetTime = loop.tick + loop.period;
  return true;
}

void ActivityDoControl::Pause(int /*periodMs*/) { WaitUntilTai(m_loop->tick); }

void ActivityDoControl::Cycle() {
  log4cplus::Logger& logger = ActivityLogger();
  DataContext& data = Data();
  gan::app::Application& app = App();
  Loop& loop = *m_loop;
  qeif::TrackTarget& sample = *loop.target->sample;
  const std::int64_t targetTime = loop.tick + 2 * loop.period;
  const nilo::TaiClock::time_point targetPoint = TimePoint(targetTime);

  bool commanded = false;
  bool publish = true;
  double sampleRa = kNaN, sampleDec = kNaN, sampleAlt = kNaN, sampleAz = kNaN;

  if (data.IsTargetRaDecValid()) {
    // One read of both: a preset accepted between two reads would pair the
    // previous target with the new preset's azimuth preference.
    const auto [args, started] = data.GetPresetArgsAndStarted();
    if (!args) {
      POV_LOG_EVENT_ERROR(logger, "Bad target structure");
      PostError("Bad target structure: an equatorial target without preset arguments");
      publish = false;
    } else {
      if (args != loop.applied) {
        loop.chain.SetTargetParams(nilo::fyr::Arcsecs(args->getPmRa()), nilo::fyr::Arcsecs(args->getPmDec()),
                                   nilo::fyr::Arcsecs(args->getParallax()), args->getRv(), args->getEpoch());
        loop.applied = args;
      }
      loop.chain.SetAmbientData(data.GetAmbientData());
      const nilo::fyr::EquatorialPosition mean(args->getRa(), args->getDec());
      const nilo::fyr::EquatorialPosition apparent = loop.chain.MeanToApparent(mean, data.GetSkyOffset(), targetPoint);
      data.SetTargetRaDecApparent(apparent);
      const nilo::fyr::LocalEquatorialPosition observed =
          loop.chain.ApparentToOserved(apparent, data.GetWavelength(), targetPoint);
      // The first cycle of a preset takes the azimuth turn as the guard did;
      // every later one stays within half a turn of the azimuth commanded
      // last, so a tracked azimuth never jumps by a turn.
      const nilo::fyr::HorizonPositionVam altAz = started
                                                      ? loop.chain.ObservedToAltAz(observed, data.GetAltAz(), false)
                                                      : StartPosition(loop.chain, observed, data.GetAltAz());
      LOG4CPLUS_TRACE(logger, "Alt/Az " << altAz << " time " << targetPoint);
      if (loop.chain.IsWithinTrackingLimits(altAz)) {
        loop.newPosition = altAz;
        data.SetAltAz(altAz, targetPoint);
      } else {
        LOG4CPLUS_WARN(logger, "Alt/Az out of limits " << altAz);
        LOG4CPLUS_WARN(logger, "Mean " << mean << " observed " << observed);
        std::ostringstream cause;
        cause << getId() << ": the target left the tracking limits at Alt/Az " << altAz;
        app.PostEvent(std::make_shared<TrackCtrEvents::Stop>(cause.str()));
      }
      data.SetPresetStartedFor(args);
      sampleAlt = loop.newPosition.GetAlt();
      sampleAz = loop.newPosition.GetAz();
      sampleRa = apparent.GetRa();
      sampleDec = apparent.GetDec();
      commanded = true;
    }
  } else if (data.IsTargetAltAzValid()) {
    const nilo::fyr::HorizonPositionVam fixed = data.GetTargetAltAz();
    if (loop.chain.IsWithinLimits(fixed)) {
      loop.newPosition = fixed;
      loop.previousPosition = fixed;
      data.SetAltAz(fixed, targetPoint);
    } else {
      LOG4CPLUS_WARN(logger, "Alt/Az out of limits " << fixed);
      std::ostringstream cause;
      cause << getId() << ": the alt/az target lies outside the limits at Alt/Az " << fixed;
      app.PostEvent(std::make_shared<TrackCtrEvents::Stop>(cause.str()));
    }
    sampleAlt = fixed.GetAlt();
    sampleAz = fixed.GetAz();
    commanded = true;
  }

  FillTelegram(loop.telegram, commanded, loop.previousTargetTime, loop.previousPosition.GetAlt(),
               loop.previousPosition.GetAz(), targetTime, loop.newPosition.GetAlt(), loop.newPosition.GetAz());

  if (publish && !IsStopRequested()) {
    LOG4CPLUS_TRACE(logger, "ringcast" << " alt " << loop.telegram.Alt.RefPos1 << " az " << loop.telegram.Az.RefPos1
                                       << " t " << loop.telegram.Alt.RefTime1);
    const char* result = ringcast_publish_copy(loop.base, &loop.publisherId, &loop.scratch, &loop.telegram);
    if (result == ringcast_retry) {
      if (loop.retrying) {
        LOG4CPLUS_WARN(logger, "ringcast_publish_copy returned Retry");
      } else {
        POV_LOG_SPELL_START_WARN(logger, "ringcast_publish_copy returned Retry");
      }
    } else if (result != nullptr) {
      POV_LOG_EVENT_ERROR(logger, "Error while ringcast_publish_copy");
      PostError("ringcast_publish_copy on " + SEGMENT_AZALT_CMD + ": " + result);
    }
    loop.retrying = result == ringcast_retry;
    const auto common = sample.getCommonSvParameters();
    common->setTimestamp(static_cast<double>(targetTime));
    common->setValid(true);
    // The current state's name, as the state-machine adapter gives it (not
    // the application's longer status line of the GetStatus command).
    common->setDisplayValue(app.pov::SMAdapter::GetStatus());
    sample.setRa(sampleRa);
    sample.setDec(sampleDec);
    sample.setAlt(sampleAlt);
    sample.setAz(sampleAz);
    loop.target->publisher.Publish(sample);
  }

  // The sidereal time of the tick (not of the target time).
  const AmbientData ambient = data.GetAmbientData();
  const date::utc_time<std::chrono::nanoseconds> tickUtc{std::chrono::nanoseconds(loop.tick) - std::chrono::seconds(10)};
  data.SetLst(nilo::fyr::ToLocalSidereal(tickUtc, ambient.dut1, data.GetSitePosition()));

  loop.previousTargetTime = targetTime;
  loop.previousPosition = loop.newPosition;
  loop.tick += loop.period;
}

void ActivityDoControl::Release() {
  if (!m_loop) return;
  Loop& loop = *m_loop;
  // The axes get one last telegram without the command flags, and the
  // subscriber one period to take it before the publisher leaves.
  loop.target.reset();
  if (loop.segment != nullptr) {
    loop.telegram.Az.Axis_Command_DummyA = false;
    loop.telegram.Alt.Axis_Command_DummyA = false;
    ringcast_publish_copy(loop.base, &loop.publisherId, &loop.scratch, &loop.telegram);
    SleepNs(loop.period);
    ringcast_pubexit(loop.base, &loop.publisherId);
    poolbay_memclose(loop.segment);
  }
  if (loop.openFailed) {
    POV_LOG_EVENT_ERROR(ActivityLogger(), "Activity DoControl ended due to error condition");
  } else {
    LOG4CPLUS_DEBUG(ActivityLogger(), "Activity DoControl ended.");
  }
  m_loop.reset();
}

}  // namespace qe::trackctr
