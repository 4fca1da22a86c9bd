#pragma once
// The generic measurement estimator's implementation. Included only by the
// library's instantiation files, one per build: the middleware's headers stay
// here.
#include <cmath>
#include <map>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include <log4cplus/loggingmacros.h>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxException.hpp>
#include <kor/vux/rr/da/DataAccessSync.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>
#include <pov/EventRecord.hpp>
#include <pov/Exception.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <pov/vux/publisher.hpp>
#include <qe/logtext/LogText.hpp>

#include <measest/Estimator.hpp>

namespace qe::measest {

namespace detail {
inline const char* const kTryLater = "Cannot write to RIMO, try later.";
inline const char* const kSkip = "Cannot write to RIMO, skip.";
}  // namespace detail

// ---- Program -------------------------------------------------------------------

template <class T>
log4cplus::Logger& Program<T>::Logger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance(Table().shared.modname);
  return logger;
}

// ---- RimoInterface -------------------------------------------------------------

template <class T>
RimoInterface<T>::RimoInterface(const std::string& prefix) : gan::frame::ProgramRimoInterface<Program<T>>(prefix) {
  QE_FRAME_TRACE(Program<T>::Logger());
}

template <class T>
RimoInterface<T>::~RimoInterface() {
  QE_FRAME_TRACE(Program<T>::Logger());
}

template <class T>
void RimoInterface<T>::SetConfig(const gan::app::Config& config) {
  QE_FRAME_TRACE(Program<T>::Logger());
  gan::app::RimoInterface::SetConfig(config);
  const UnitTable& table = Program<T>::Table();
  if (!gan::frame::MirrorConfigKeys(this->GetRimoAdapter(), this->m_prefix, config, table.keysConfigStr,
                                    table.ownParams) ||
      !gan::frame::MirrorConfigKeys(this->GetRimoAdapter(), this->m_prefix, config, table.keysConfigInt,
                                    table.ownParams)) {
    LOG4CPLUS_WARN(Program<T>::Logger(), detail::kSkip);
  }
}

template <class T>
void RimoInterface<T>::SetSv(const OpStateVar& sv) {
  QE_FRAME_TRACE(Program<T>::Logger());
  const UnitTable& table = Program<T>::Table();
  if (!table.switches.mirrorStateVariable) return;
  pov::tix::RimoAdapter& adapter = this->GetRimoAdapter();
  // Each write only after the one before it succeeded: the next cycle starts
  // again with the state.
  bool written = adapter.template TrySet<std::string>(this->m_prefix + table.monSvState, sv.state,
                                                      gan::frame::RimoNow());
  written = written && adapter.template TrySet<bool>(this->m_prefix + table.monSvQuality, sv.quality,
                                                     gan::frame::RimoNow());
  written = written &&
            adapter.template TrySet<double>(this->m_prefix + table.monSvAge, sv.age, gan::frame::RimoNow());
  if (!written) LOG4CPLUS_WARN(Program<T>::Logger(), detail::kTryLater);
}

template <class T>
void RimoInterface<T>::SetMeasurements(std::shared_ptr<Meas> sample) {
  QE_FRAME_TRACE(Program<T>::Logger());
  const UnitTable& table = Program<T>::Table();
  if (!sample || table.switches.measurementMirror == MeasurementMirror::None) return;
  const std::int64_t timestamp = gan::frame::RimoNow();
  const std::string key = this->m_prefix + table.MeasurementKey();
  const double value = sample->getValue();
  bool written = false;
  if (table.switches.measurementMirror == MeasurementMirror::AsBool) {
    // 0.0 and -0.0 are false; anything else, NaN included, is true.
    written = this->GetRimoAdapter().template TrySet<bool>(key, value != 0.0, timestamp);
  } else {
    written = this->GetRimoAdapter().template TrySet<double>(key, value, timestamp);
  }
  if (!written) LOG4CPLUS_WARN(Program<T>::Logger(), detail::kTryLater);
}

template <class T>
void RimoInterface<T>::SetStats(const Stats& stats) {
  QE_FRAME_TRACE(Program<T>::Logger());
  const std::int64_t timestamp = gan::frame::RimoNow();
  if (!this->GetRimoAdapter().template TrySet<double>(this->m_prefix + Program<T>::Table().monStatsCycleTime,
                                                      stats.cycle_time, timestamp)) {
    LOG4CPLUS_WARN(Program<T>::Logger(), detail::kTryLater);
  }
}

// ---- DataContext ---------------------------------------------------------------

template <class T>
DataContext<T>::DataContext() {
  QE_FRAME_TRACE(Program<T>::Logger());
}

template <class T>
DataContext<T>::~DataContext() {
  QE_FRAME_TRACE(Program<T>::Logger());
}

template <class T>
void DataContext<T>::SetInfo(const Stats& stats, const OpStateVar& sv, std::shared_ptr<Meas> sample) {
  QE_FRAME_TRACE(Program<T>::Logger());
  std::shared_ptr<Meas> previous;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats = stats;
    m_opStateVar = sv;
    previous = std::exchange(m_sample, std::move(sample));
  }
  // The previous sample goes outside the lock.
}

template <class T>
void DataContext<T>::GetInfo(Stats& stats, OpStateVar& sv, std::shared_ptr<Meas>& sample) {
  QE_FRAME_TRACE(Program<T>::Logger());
  std::lock_guard<std::mutex> lock(m_mutex);
  stats = m_stats;
  sv = m_opStateVar;
  sample = m_sample ? std::shared_ptr<Meas>(m_sample->clone()) : std::shared_ptr<Meas>();
}

template <class T>
std::unique_ptr<RimoInterface<T>> DataContext<T>::CreateRimoInterface(const std::string& prefix) {
  return std::make_unique<RimoInterface<T>>(prefix);
}

// ---- StateEstimation -----------------------------------------------------------

template <class T>
StateEstimation<T>::StateEstimation() {
  QE_FRAME_TRACE(Program<T>::Logger());
}

template <class T>
StateEstimation<T>::~StateEstimation() {
  QE_FRAME_TRACE(Program<T>::Logger());
}

template <class T>
void StateEstimation<T>::Estimate(bool readOk, bool, bool, bool, bool, bool, std::string& state, bool& quality) {
  QE_FRAME_TRACE(Program<T>::Logger());
  state = NOT_OPERATIONAL_ERROR;
  quality = readOk;
}

// ---- ActivityEstimate ----------------------------------------------------------

template <class T>
struct EstimateRun {
  using Meas = typename T::Meas;
  using Sv = typename T::Sv;

  // In the order of their creation; released in reverse.
  kor::vux::Uri address;
  std::vector<kor::vux::rr::qos::ReplyTime> qos;
  std::unique_ptr<kor::vux::rr::da::DataAccessSync> client;
  std::shared_ptr<Meas> record;  // every read fills it
  std::unique_ptr<pov::tix::Publisher<Meas>> measPublisher;
  std::shared_ptr<Meas> measSample;
  std::unique_ptr<pov::tix::Publisher<Sv>> svPublisher;
  std::shared_ptr<Sv> svSample;
  std::unique_ptr<StateEstimation<T>> estimation;
  OpStateVar opStateVar;
  // s since the epoch; in the no-pause loop it keeps the last successful
  // read's time across failed reads.
  double readTime = 0.0;
  // The last read failed: the next failure goes on the spell it began.
  bool readFailing = false;
};

template <class T>
ActivityEstimate<T>::ActivityEstimate(const std::string& id, gan::app::Application& app, DataContext<T>& data)
    : gan::frame::WorkerActivity<Program<T>, DataContext<T>>(id, "ActivityEstimate", app, data) {
  QE_FRAME_TRACE(this->ActivityLogger());
}

template <class T>
ActivityEstimate<T>::~ActivityEstimate() {
  QE_FRAME_TRACE(this->ActivityLogger());
  this->StopAndJoin();
}

template <class T>
std::string ActivityEstimate<T>::Print(std::shared_ptr<Meas> sample) {
  QE_FRAME_TRACE(this->ActivityLogger());
  const DebugText& text = Program<T>::Table().debugText;
  return text.label + FormatFixed(sample->getValue()) + text.suffix;
}

template <class T>
void ActivityEstimate<T>::Pause(int periodMs) {
  // The no-pause builds read again at once, whatever the period says.
  if (Program<T>::Table().switches.pauseBeforeRead) gan::frame::SleepPeriodMs(periodMs);
}

template <class T>
bool ActivityEstimate<T>::SetUp() {
  using Meas = typename T::Meas;
  using Sv = typename T::Sv;
  const UnitTable& table = Program<T>::Table();
  const pov::Config& config = this->Data().GetConfig();
  const std::string endpoint = config.template GetParam<std::string>(KEY_CONFIG_ESTIMATE_OPCUA_ENDPOINT);
  const std::string attributes = config.template GetParam<std::string>(KEY_CONFIG_ESTIMATE_OPCUA_ATTRIBUTES);

  m_run = std::make_unique<EstimateRun<T>>();
  EstimateRun<T>& run = *m_run;
  run.address = kor::vux::Uri(endpoint + attributes);
  LOG4CPLUS_DEBUG(this->ActivityLogger(), "LCS PS OPC-UA attributes: " << qe::logtext::LogText(run.address.string()));
  kor::vux::TixFactory& factory = kor::vux::loadVuxForUri(run.address.string(), kor::vux::Properties());
  run.qos.emplace_back(3000);
  using DA = kor::vux::rr::da::DataAccessSync;
  using DaTraits = kor::vux::VuxTypeTraits<DA, false>;
  run.client = factory.getVux(run.address)
                   ->template createClient<DA>(DaTraits::libraryName, DaTraits::name, run.address, run.qos,
                                               kor::vux::Properties());
  if (!run.client) throw kor::vux::VuxException("no data-access client for " + WithoutUserInfo(endpoint));
  using MeasTraits = kor::vux::VuxTypeTraits<Meas, true>;
  run.record = run.client->template createRecord<Meas>(MeasTraits::libraryName, MeasTraits::name);
  if (!run.record) throw kor::vux::VuxException(std::string("no record of ") + MeasTraits::name);

  const std::map<std::string, std::string> properties = {{"yrk.ps.slowJoinerDelayMs", "100"}};
  run.measPublisher = std::make_unique<pov::tix::Publisher<Meas>>(
      kor::vux::Uri(config.template GetParam<std::string>(table.pubMeasKey)), properties);
  run.measSample = run.measPublisher->CreateTopic();
  if (!run.measSample) {
    POV_LOG_EVENT_ERROR(Program<T>::Logger(), "Instance publisher cannot create " << MeasTraits::name << " topic");
    this->EndWithError(std::string("Instance publisher cannot create ") + MeasTraits::name + " topic");
    return false;
  }
  using SvTraits = kor::vux::VuxTypeTraits<Sv, true>;
  run.svPublisher = std::make_unique<pov::tix::Publisher<Sv>>(
      kor::vux::Uri(config.template GetParam<std::string>(table.pubSvKey)), properties);
  run.svSample = run.svPublisher->CreateTopic();
  if (!run.svSample) {
    POV_LOG_EVENT_ERROR(Program<T>::Logger(), "Instance publisher cannot create " << SvTraits::name << " topic");
    this->EndWithError(std::string("Instance publisher cannot create ") + SvTraits::name + " topic");
    return false;
  }
  run.estimation = std::make_unique<StateEstimation<T>>();
  run.readTime = 0.0;
  if (table.switches.pauseBeforeRead) {
    LOG4CPLUS_DEBUG(this->ActivityLogger(), "ActivityEstimate running ... ");
  }
  return true;
}

template <class T>
void ActivityEstimate<T>::Cycle() {
  const UnitTable& table = Program<T>::Table();
  EstimateRun<T>& run = *m_run;
  // The cycle began before the pause: its time includes it.
  const double t0 = this->CycleStart();

  bool ok = false;
  try {
    kor::vux::Properties aux;
    run.client->read(*run.record, aux);
    const bool logText = this->ActivityLogger().isEnabledFor(table.debugText.level);
    if (logText && table.debugText.beforeReadTime) {
      this->ActivityLogger().log(table.debugText.level, Print(run.record), __FILE__, __LINE__);
    }
    run.readTime = gan::frame::WallClockSeconds();
    if (logText && !table.debugText.beforeReadTime) {
      this->ActivityLogger().log(table.debugText.level, Print(run.record), __FILE__, __LINE__);
    }
    ok = true;
  } catch (const kor::vux::VuxException& e) {
    // The text may quote the peer's own reason for an error. The first
    // failure after a good read begins a spell: written every time, so a
    // second outage close after the first is never hidden in its count.
    if (run.readFailing) {
      LOG4CPLUS_WARN(this->ActivityLogger(),
                     "Skipping sample, VUX error while reading: " << qe::logtext::LogText(e.what()));
    } else {
      POV_LOG_SPELL_START_WARN(this->ActivityLogger(),
                               "Skipping sample, VUX error while reading: " << qe::logtext::LogText(e.what()));
    }
    // With a pause the age says how old this cycle's read is; without, how
    // old the last successful one is.
    if (table.switches.pauseBeforeRead) run.readTime = 0.0;
  }
  run.readFailing = !ok;

  run.estimation->Estimate(ok, false, false, false, false, false, run.opStateVar.state, run.opStateVar.quality);
  run.opStateVar.age = gan::frame::WallClockSeconds() - run.readTime;

  run.measSample->setValue(table.switches.publishValueRead ? run.record->getValue() : 0.0);
  run.measPublisher->Publish(*run.measSample);

  run.svSample->setState(run.opStateVar.state);
  run.svSample->setQuality(run.opStateVar.quality);
  run.svSample->setAge(run.opStateVar.age);
  run.svSample->setMessage("OK");
  run.svPublisher->Publish(*run.svSample);

  Stats stats;
  stats.cycle_time = gan::frame::WallClockSeconds() - t0;
  LOG4CPLUS_DEBUG(this->ActivityLogger(), "cycle time: " << stats.cycle_time);
  this->Data().SetInfo(stats, run.opStateVar, std::shared_ptr<Meas>(run.record->clone()));
}

template <class T>
void ActivityEstimate<T>::Release() {
  m_run.reset();
}

// ---- ActivityUpdateRimo --------------------------------------------------------

template <class T>
ActivityUpdateRimo<T>::ActivityUpdateRimo(const std::string& id, gan::app::Application& app, DataContext<T>& data)
    : gan::frame::WorkerActivity<Program<T>, DataContext<T>>(id, "ActivityUpdateRimo", app, data) {
  QE_FRAME_TRACE(this->ActivityLogger());
}

template <class T>
ActivityUpdateRimo<T>::~ActivityUpdateRimo() {
  QE_FRAME_TRACE(this->ActivityLogger());
  this->StopAndJoin();
}

template <class T>
bool ActivityUpdateRimo<T>::SetUp() {
  const pov::Config& config = this->Data().GetConfig();
  const std::string prefix = config.template GetParam<std::string>(gan::app::KEY_CONFIG_RIMO_URI_PREFIX) +
                             config.template GetParam<std::string>(gan::app::KEY_CONFIG_MODNAME) + "/";
  m_rimo = this->Data().CreateRimoInterface(prefix);
  // This run's own adapter connects to the daemon's database like the data
  // context's one.
  m_rimo->GetRimoAdapter().Configure(config);
  LOG4CPLUS_TRACE(this->ActivityLogger(), "ActivityUpdateRimo running ... ");
  return true;
}

template <class T>
void ActivityUpdateRimo<T>::Cycle() {
  try {
    Stats stats;
    OpStateVar sv;
    std::shared_ptr<Meas> sample;
    this->Data().GetInfo(stats, sv, sample);
    m_rimo->SetSv(sv);
    if (sample) m_rimo->SetMeasurements(sample);
    m_rimo->SetStats(stats);
  } catch (const pov::Exception& e) {
    LOG4CPLUS_DEBUG(this->ActivityLogger(),
                    "Lost connection with TIX RIMO ... (" << qe::logtext::LogText(e.what()) << ")");
  }
}

template <class T>
void ActivityUpdateRimo<T>::Release() {
  m_rimo.reset();
}

// ---- ActionMgr -----------------------------------------------------------------

template <class T>
ActionMgr<T>::ActionMgr(DataContext<T>& dc) : Base(dc) {}

template <class T>
ActionMgr<T>::~ActionMgr() = default;

template <class T>
void ActionMgr<T>::CreateActions(pov::Application& app) {
  QE_FRAME_TRACE(Program<T>::Logger());
  auto& ganApp = dynamic_cast<gan::app::Application&>(app);
  this->CreateActionsForStdEvents(app, this->DataContextRef());
  this->CreateActionsForAppEvents(app, this->DataContextRef());
  this->CreateActionsForGanEvents(ganApp, this->DataContextRef());
}

}  // namespace qe::measest
