#pragma once
// The measurement estimator, written once over a build's topic types T
// (Topics<Meas, Sv>) and driven by the build's row of the unit table:
// configuration, data context, live-value database interface, the estimate
// and database activities, the action manager. The library instantiates it
// for the seven builds; a unit's header gives the classes their names in
// its namespace.
//
// The estimate activity (its own thread) reads the unit's attributes from the
// local control system, publishes a measurement and a state variable and
// hands its results to the data context; the database activity (its own
// thread) takes copies of them once per period and mirrors them. The two
// meet only in SetInfo / GetInfo, under the data context's mutex.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/logger.h>

#include <gan/app/Stats.hpp>
#include <gan/frame/ModuleLogger.hpp>
#include <gan/frame/ProgramActionMgr.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <gan/frame/ProgramDataContext.hpp>
#include <gan/frame/ProgramRimoInterface.hpp>
#include <gan/frame/WorkerActivity.hpp>
#include <measest/UnitTable.hpp>

namespace qe::measest {

// The frame's description of a build.
template <class T>
struct Program {
  static const UnitTable& Table() { return TableOf<T>(); }
  static const std::string& LoggerName() { return Table().shared.modname; }
  // The module logger, named after the module.
  static log4cplus::Logger& Logger();
  static gan::frame::SharedDefaults Defaults() { return Table().shared; }
  static const std::vector<gan::frame::ParamSpec>& OwnParams() { return Table().ownParams; }
};

// Duration of the last estimate cycle (s); -1.0 before the first.
using Stats = gan::app::Stats;

// The estimated state variable of the last cycle.
struct OpStateVar {
  std::string state = NOT_OPERATIONAL_ERROR;
  bool quality = false;
  double age = -1.0;  // s
};

template <class T>
using Config = gan::frame::ProgramConfig<Program<T>>;

// Writes under its key prefix: the monitoring values (the database
// activity's instance, prefix "<cfg/rimo_uri_prefix><cfg/modname>/") and the
// configuration mirror (the data context's instance, empty prefix).
template <class T>
class RimoInterface : public gan::frame::ProgramRimoInterface<Program<T>> {
 public:
  using Meas = typename T::Meas;

  explicit RimoInterface(const std::string& prefix);
  ~RimoInterface() override;

  // The family's keys, then the text keys, then the int keys of the unit's
  // mirror lists; the first failed write ends it (WARN "Cannot write to
  // RIMO, skip."). A failed parameter read throws pov::Exception.
  using gan::app::RimoInterface::SetConfig;
  void SetConfig(const gan::app::Config& config) override;

  // State, quality, age, each only after the one before was written; the
  // first failure logs WARN "Cannot write to RIMO, try later.". Builds that
  // do not mirror the state variable write nothing.
  void SetSv(const OpStateVar& sv);
  // The sample's value under the measurement key, as the build mirrors it
  // (double, bool or not at all); nothing for an empty pointer.
  void SetMeasurements(std::shared_ptr<Meas> sample);
  // The cycle time (s).
  void SetStats(const Stats& stats);
};

template <class T>
class DataContext : public gan::frame::ProgramDataContext<Program<T>, Config<T>, RimoInterface<T>> {
 public:
  using Topics = T;
  using Meas = typename T::Meas;

  DataContext();
  ~DataContext() override;

  // The estimate activity stores one cycle's results; the sample replaces
  // (and releases) the one stored before.
  void SetInfo(const Stats& stats, const OpStateVar& sv, std::shared_ptr<Meas> sample);
  // The database activity copies them out; the sample as a clone of its
  // own, or empty before the first cycle.
  void GetInfo(Stats& stats, OpStateVar& sv, std::shared_ptr<Meas>& sample);

  // The database activity's interface for one run.
  virtual std::unique_ptr<RimoInterface<T>> CreateRimoInterface(const std::string& prefix);

 private:
  std::mutex m_mutex;  // guards the three members below
  Stats m_stats;
  OpStateVar m_opStateVar;
  std::shared_ptr<Meas> m_sample;
};

// The state of a unit as far as this system knows it: always
// "NotOperational::Error"; the quality says whether the read succeeded.
template <class T>
class StateEstimation {
 public:
  StateEstimation();
  virtual ~StateEstimation();
  // Only the first input counts; the other five are kept for the estimates
  // to come and change nothing.
  void Estimate(bool readOk, bool, bool, bool, bool, bool, std::string& state, bool& quality);
};

// What one run of the estimate activity holds (client, record, publishers).
template <class T>
struct EstimateRun;

template <class T>
class ActivityEstimate : public gan::frame::WorkerActivity<Program<T>, DataContext<T>> {
 public:
  using Meas = typename T::Meas;
  static inline const std::string ID = "ActivityEstimate";

  ActivityEstimate(const std::string& id, gan::app::Application& app, DataContext<T>& data);
  ~ActivityEstimate() override;

  // The debug text of a sample: the unit's label, the value as "%f", the
  // unit's suffix.
  std::string Print(std::shared_ptr<Meas> sample);

 protected:
  std::string ThreadName() const override { return "Estimate"; }
  std::string PeriodKey() const override { return KEY_CONFIG_ESTIMATE_PERIOD_MS; }
  bool SetUp() override;
  void Cycle() override;
  void Release() override;
  void Pause(int periodMs) override;
  bool HandlesVuxExceptions() const override { return true; }
  // The builds with a pause log their running record once, before the first
  // cycle; the ones without log it every cycle.
  bool TracesEachCycle() const override { return !Program<T>::Table().switches.pauseBeforeRead; }

 private:
  std::unique_ptr<EstimateRun<T>> m_run;
};

template <class T>
class ActivityUpdateRimo : public gan::frame::WorkerActivity<Program<T>, DataContext<T>> {
 public:
  using Meas = typename T::Meas;
  static inline const std::string ID = "ActivityUpdateRimo";

  ActivityUpdateRimo(const std::string& id, gan::app::Application& app, DataContext<T>& data);
  ~ActivityUpdateRimo() override;

 protected:
  std::string ThreadName() const override { return "UpdateRimo"; }
  std::string PeriodKey() const override { return KEY_CONFIG_UPDATERIMO_PERIOD_MS; }
  // The running record is logged once, before the first cycle.
  bool TracesEachCycle() const override { return false; }
  bool SetUp() override;
  void Cycle() override;
  void Release() override;

 private:
  std::unique_ptr<RimoInterface<T>> m_rimo;  // this run's, with the monitoring prefix
};

template <class T>
class ActionMgr
    : public gan::frame::ProgramActionMgr<Program<T>, DataContext<T>, ActivityEstimate<T>, ActivityUpdateRimo<T>> {
 public:
  using Base = gan::frame::ProgramActionMgr<Program<T>, DataContext<T>, ActivityEstimate<T>, ActivityUpdateRimo<T>>;
  explicit ActionMgr(DataContext<T>& dc);
  ~ActionMgr() override;

  // The standard, application and family actions; std::bad_cast before any
  // is registered when the application is not the family's.
  void CreateActions(pov::Application& app) override;
};

// ---- Instantiated once, in the library ---------------------------------------

#define QE_MEASEST_TEMPLATES(PREFIX, T)                                                   \
  PREFIX template struct ::qe::measest::Program<T>;                                       \
  PREFIX template class ::gan::frame::ProgramConfig<::qe::measest::Program<T>>;           \
  PREFIX template class ::gan::frame::ProgramRimoInterface<::qe::measest::Program<T>>;    \
  PREFIX template class ::qe::measest::RimoInterface<T>;                                  \
  PREFIX template class ::gan::frame::ProgramDataContext<::qe::measest::Program<T>,       \
                                                         ::qe::measest::Config<T>,        \
                                                         ::qe::measest::RimoInterface<T>>; \
  PREFIX template class ::qe::measest::DataContext<T>;                                    \
  PREFIX template class ::qe::measest::StateEstimation<T>;                                \
  PREFIX template class ::qe::measest::ActivityEstimate<T>;                               \
  PREFIX template class ::qe::measest::ActivityUpdateRimo<T>;                             \
  PREFIX template class ::qe::measest::ActionMgr<T>

}  // namespace qe::measest

QE_MEASEST_TEMPLATES(extern, qe::measest::PowerTopics);
QE_MEASEST_TEMPLATES(extern, qe::measest::M5PosTopics);
QE_MEASEST_TEMPLATES(extern, qe::measest::AuxTopics);
QE_MEASEST_TEMPLATES(extern, qe::measest::AzTopics);
QE_MEASEST_TEMPLATES(extern, qe::measest::AltTopics);
QE_MEASEST_TEMPLATES(extern, qe::measest::M1crTopics);
QE_MEASEST_TEMPLATES(extern, qe::measest::FlTopics);
