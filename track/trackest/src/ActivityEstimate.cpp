/*
 * Runs the estimator's periodic activity. SetUp subscribes to the AzAlt_Stat segment, builds the
 * track state variable publisher from the configured endpoint and QoS prefix, and creates the
 * estimator with its thresholds. Each Cycle reads a telegram, decides the track state, publishes
 * the state variable and hands stats, variable and telegram to the data context. Release undoes
 * SetUp. The read-failure flag and text are kept so logging starts one warning spell per run of
 * failures and the error state can name its cause.
 */
#include <map>

#include <log4cplus/loggingmacros.h>

#include <kor/vux/Uri.hpp>
#include <kor/vux/VuxException.hpp>
#include <pov/EventRecord.hpp>
#include <pov/vux/publisher.hpp>
#include <qe/logtext/LogText.hpp>
#include <qeif/TrackSv.hpp>

#include "Activities.hpp"

namespace qe::trackest {

// The publisher of the track state variable with its one sample; kept out of
// the header so the middleware's headers stay here.
class TrackSvPublisher {
 public:
  // sample is created from publisher, so publisher must be declared first; member order sets the
  // order of initialisation.
  TrackSvPublisher(const kor::vux::Uri& endpoint, std::map<std::string, std::string> properties)
      : publisher(endpoint, std::move(properties)), sample(publisher.CreateTopic()) {}
  pov::tix::Publisher<qeif::TrackSv> publisher;
  std::shared_ptr<qeif::TrackSv> sample;
};

ActivityEstimate::ActivityEstimate(const std::string& id, gan::app::Application& app, DataContext& data)
    : gan::frame::WorkerActivity<Program, DataContext>(id, "ActivityEstimate", app, data) {
  QE_FRAME_TRACE(ActivityLogger());
}

ActivityEstimate::~ActivityEstimate() {
  QE_FRAME_TRACE(ActivityLogger());
  StopAndJoin();
}

bool ActivityEstimate::Subscribe(const std::string& segment) {
  QE_FRAME_TRACE(ActivityLogger());
  // Each subscribe result becomes true or a recorded reason; the final return false covers any
  // value outside the three listed.
  switch (m_subscriber.Subscribe(segment)) {
    case AxisStatusSubscriber::SubscribeResult::Subscribed:
      return true;
    case AxisStatusSubscriber::SubscribeResult::OpenFailed:
      LOG4CPLUS_DEBUG(ActivityLogger(), getId() << " Failed to poolbay_memopen " << segment);
      m_subscribeFailure = "poolbay_memopen " + segment + " failed";
      return false;
    case AxisStatusSubscriber::SubscribeResult::InUse:
      LOG4CPLUS_DEBUG(ActivityLogger(), getId() << " " << segment << " is in use by another subscriber");
      m_subscribeFailure = segment + " is in use by another subscriber";
      return false;
  }
  return false;
}

bool ActivityEstimate::ReadFieldBus() {
  QE_FRAME_TRACE(ActivityLogger());
  try {
    const char* result = m_subscriber.Read(m_telegram);
    if (result != nullptr) {
      // The first failure in a row starts a warning spell, and later ones log plain warnings until
      // a successful read clears m_readFailing.
      if (m_readFailing) {
        LOG4CPLUS_WARN(ActivityLogger(), getId() << " Failed to ringcast_consume_copy " << result);
      } else {
        POV_LOG_SPELL_START_WARN(ActivityLogger(), getId() << " Failed to ringcast_consume_copy " << result);
      }
      m_readFailing = true;
      m_readFailure = "ringcast_consume_copy on " + SEGMENT_AZALT_STAT + ": " + result;
      return false;
    }
    LOG4CPLUS_TRACE(ActivityLogger(), Print("Alt:", m_telegram.Alt));
    LOG4CPLUS_TRACE(ActivityLogger(), Print("Az :", m_telegram.Az));
    m_readFailing = false;
    return true;
  } catch (const kor::vux::VuxException& e) {
    if (m_readFailing) {
      LOG4CPLUS_WARN(ActivityLogger(), "Skipping sample, VUX error while reading: " << qe::logtext::LogText(e.what()));
    } else {
      POV_LOG_SPELL_START_WARN(ActivityLogger(),
                               "Skipping sample, VUX error while reading: " << qe::logtext::LogText(e.what()));
    }
    m_readFailing = true;
    m_readFailure = std::string("VUX error while reading: ") + e.what();
    return false;
  }
}

// Logs only on a change. A run's first decision logs just the state; later ones log "old -> new".
// Only the NotOperational error state carries the last read failure in parentheses.
void ActivityEstimate::NoteTrackState(const std::string& state) {
  if (state == m_trackState) return;
  const std::string cause = state == NOT_OPERATIONAL_ERROR ? " (" + m_readFailure + ")" : std::string();
  POV_LOG_EVENT_INFO(GetLogger(), "Track state " << (m_trackState.empty() ? std::string() : m_trackState + " -> ")
                                                 << state << qe::logtext::LogText(cause));
  m_trackState = state;
}

void ActivityEstimate::Unsubscribe() {
  QE_FRAME_TRACE(ActivityLogger());
  m_subscriber.Unsubscribe();
}

std::string ActivityEstimate::Print(const std::string& label, const s_Axis_Status_Measurement& axis) {
  QE_FRAME_TRACE(ActivityLogger());
  return PrintAxis(label, axis);
}

bool ActivityEstimate::SetUp() {
  // Reset at each start, so a new run logs its first decision and its first read failure starts a
  // new spell.
  m_trackState.clear();
  m_readFailing = false;
  if (!Subscribe(SEGMENT_AZALT_STAT)) {
    POV_LOG_EVENT_ERROR(GetLogger(), "Cannot subscribe to trajectory shared memory");
    // Nothing else exists yet at this point, so returning false needs no cleanup.
    PostError("Cannot subscribe to trajectory shared memory: " + m_subscribeFailure);
    return false;
  }
  // From here on every failure goes through Release, which unsubscribes.
  const pov::Config& config = Data().GetConfig();
  // All three profile names come from the one prefix: a prefix X gives X_Publisher, X_Writer and
  // X_Topic.
  const std::map<std::string, std::string> properties = {
      {"dds.qos.profile.name.publisher", config.GetParam<std::string>(KEY_CONFIG_DDS_QOS_PREFIX) + "_Publisher"},
      {"dds.qos.profile.name.writer", config.GetParam<std::string>(KEY_CONFIG_DDS_QOS_PREFIX) + "_Writer"},
      {"dds.qos.profile.name.topic", config.GetParam<std::string>(KEY_CONFIG_DDS_QOS_PREFIX) + "_Topic"},
  };
  const kor::vux::Uri endpoint(config.GetParam<std::string>(KEY_CONFIG_PUB_ENDPOINT_TRACK_SV));
  m_publisher = std::make_unique<TrackSvPublisher>(endpoint, properties);
  const double velThreshold = config.GetParam<double>(KEY_CONFIG_ESTIMATE_VEL_ERR_THRESHOLD);
  const double posThreshold = config.GetParam<double>(KEY_CONFIG_ESTIMATE_POS_ERR_THRESHOLD);
  // The constructor takes the position threshold first and the velocity threshold second, the
  // reverse of the order they are read.
  m_estimation = std::make_unique<StateEstimation>(posThreshold, velThreshold);
  return true;
}

void ActivityEstimate::Cycle() {
  // The pause of this cycle came before: its start is the time stamp.
  const double t0 = CycleStart();
  const bool ok = ReadFieldBus();
  std::string state;
  // Estimate gets the read result as well, so a failed read still produces a state, which is
  // logged and published.
  m_estimation->Estimate(ok, m_telegram, state);
  NoteTrackState(state);
  const TrackSv sv = MakeTrackSv(t0, ok, state, m_telegram);

  // A null sample means the topic could not be created; the activity ends with an error and
  // nothing is published.
  if (!m_publisher->sample) {
    POV_LOG_EVENT_ERROR(GetLogger(), "Instance publisher cannot create topic");
    EndWithError("Instance publisher cannot create topic qeif::TrackSv");
    return;
  }
  FillTopic(*m_publisher->sample, sv);
  m_publisher->publisher.Publish(*m_publisher->sample);

  gan::app::Stats stats;
  // Cycle time is wall-clock seconds from the cycle start to after publishing.
  stats.cycle_time = gan::frame::WallClockSeconds() - t0;
  LOG4CPLUS_TRACE(ActivityLogger(), "cycle time: " << stats.cycle_time);
  Data().SetTrackInfo(stats, sv, m_telegram);
}

// Also works after a partial SetUp, because resetting an empty unique_ptr does nothing.
void ActivityEstimate::Release() {
  m_estimation.reset();
  m_publisher.reset();
  Unsubscribe();
}

}  // namespace qe::trackest
