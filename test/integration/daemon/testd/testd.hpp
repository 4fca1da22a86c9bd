#pragma once
// qeTestD: a small daemon built only from the framework runtime, for the
// integration tests. It has the per-program frame (Config, DataContext,
// ActionMgr, RimoInterface), one worker activity that runs while the state
// machine is in Operational, an action that throws, and a command service
// "TestCmds":
//   Ping(number)  accepted only in Operational ("OK"), refused elsewhere
//   Fail()        its action throws: the request is dropped, the daemon goes on
//   Crash()       the worker's next cycle throws (EventsApp.Error)
//   Cycles()      "running=R cycles=N starts=S updatedb=U said=C" of the worker, at once
//   Condition(n)  the worker logs WARN "Test condition: said once a cycle" on
//                 the module logger in each of its next n cycles (a
//                 condition that repeats); C counts the lines it said
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/logger.h>

#include <gan/app/ActionGroup.hpp>
#include <gan/app/ActionMgr.hpp>
#include <gan/app/Activity.hpp>
#include <gan/app/Application.hpp>
#include <gan/app/Config.hpp>
#include <gan/app/DataContext.hpp>
#include <gan/app/RimoInterface.hpp>
#include <gan/app/Stats.hpp>
#include <gan/app/constants.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/rr/RrEntity.hpp>
#include <pov/Events.hpp>
#include <pov/programDefaults.hpp>
#include <pov/tix/request.hpp>

namespace qe::testd {

QE_PROGRAM_DEFAULTS("testd", "qeTestD", "12089");
inline const std::string KEY_CONFIG_WORK_PERIOD_MS = "cfg/job/period_ms";

log4cplus::Logger& GetLogger();

class Config : public gan::app::Config {
 public:
  Config();
  ~Config() override;
};

class RimoInterface : public gan::app::RimoInterface {
 public:
  explicit RimoInterface(const std::string& prefix);
  ~RimoInterface() override;
  void SetConfig(const gan::app::Config& config) override;
};

class DataContext : public gan::app::DataContext {
 public:
  DataContext();
  ~DataContext() override;

  void ReloadConfig() override;
  Config& GetConfig() override { return m_config; }
  void UpdateDb() override;
  RimoInterface& GetRimoInterface() override { return m_rimo; }

  // Worker bookkeeping (any thread).
  std::atomic<bool> workerRunning{false};
  std::atomic<long> workerCycles{0};
  std::atomic<long> workerStarts{0};
  std::atomic<bool> crashRequested{false};
  std::atomic<long> updateDbCalls{0};
  // A condition the worker says, one line a cycle, this many times more.
  std::atomic<long> conditionLeft{0};
  std::atomic<long> conditionSaid{0};

 private:
  Config m_config;
  RimoInterface m_rimo;
};

class ActivityWork : public gan::app::Activity {
 public:
  ActivityWork(const std::string& id, gan::app::Application& app, DataContext& dc);
  ~ActivityWork() override;
  void Run() override;
  void Initialize() override {}
  void Configure(const std::vector<std::string>& /*args*/) override {}

 private:
  log4cplus::Logger m_logger;
  gan::app::Application& m_app;
  DataContext& m_dc;
};

}  // namespace qe::testd

namespace TestEvents {

class Ping : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, double>;
  static inline const std::string ID = "TestEvents.Ping";
  explicit Ping(double value) : pov::AnyEvent(ID), m_payload(value) {}
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<Ping>(*this); }
  std::optional<std::string> RequestArguments() const override { return m_payload.ArgumentText(); }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

class Fail : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, void>;
  static inline const std::string ID = "TestEvents.Fail";
  Fail() : pov::AnyEvent(ID) {}
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<Fail>(*this); }
  std::optional<std::string> RequestArguments() const override { return m_payload.ArgumentText(); }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

}  // namespace TestEvents

namespace qe::testd {

class ActionsControl : public gan::app::ActionGroup {
 public:
  ActionsControl(gan::app::Application& app, DataContext& dc);
  ~ActionsControl() override;
  void Ping(tessel::Context* ctx);
  void Fail(tessel::Context* ctx);

 private:
  gan::app::Application& m_app;
  DataContext& m_dc;
};

class ActionMgr : public gan::app::ActionMgr {
 public:
  explicit ActionMgr(DataContext& dc);
  ~ActionMgr() override;
  void CreateActions(pov::Application& app) override;
  void CreateActivities(pov::Application& app) override;

 private:
  DataContext& m_dc;
};

class TestCmdsImpl : public virtual kor::vux::rr::RrEntity {
 public:
  explicit TestCmdsImpl(pov::SMAdapter& sm);
  ~TestCmdsImpl() override;
  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override;

 private:
  pov::SMAdapter& m_sm;
  DataContext& m_dc;
};

}  // namespace qe::testd

template <>
struct kor::vux::VuxTypeTraits<qe::testd::TestCmdsImpl, false> {
  static constexpr const char* name = "qe::testd::TestCmds";
  static constexpr const char* libraryName = "qeTestD";
};
