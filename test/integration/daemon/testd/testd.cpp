/*
 * Builds the qeTestD daemon from the framework's per-program frame: a Config that registers the
 * framework keys plus the worker period, a DataContext that mirrors that configuration through a
 * RimoInterface, a worker activity, an action group and the TestCmds request handler. The
 * DataContext's atomics are the shared state. The worker writes the cycle, start, crash and
 * condition counters, and TestCmdsImpl sets the crash and condition requests and reads every
 * counter back from the request thread. Ping and Fail travel as state-machine events whose reply
 * futures TestCmdsImpl returns. Crash, Cycles and Condition are answered at once. Environment
 * variables switch on test hooks in the configuration and in the worker's last cycle.
 */
#include "testd.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <log4cplus/loggingmacros.h>

#include <pov/Application.hpp>
#include <pov/actionRegistration.hpp>
#include <gan/frame/DaemonMain.hpp>

namespace qe::testd {

// A function-local static, so the logger is fetched once, on first call, and the same one is
// returned afterwards.
log4cplus::Logger& GetLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance(LOGGER_NAME);
  return logger;
}

namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  // Only the exact text "1" turns a hook on; "true", "01" or an empty value leave it off.
  return value != nullptr && std::string(value) == "1";
}

// Test hook: a last cycle that lasts until the test says (the file named by
// QE_TESTD_LAST_CYCLE_UNTIL exists), at most 30 s, so that the daemon's end
// takes as long as the test needs.
void LastCycle() {
  const char* until = std::getenv("QE_TESTD_LAST_CYCLE_UNTIL");
  // An unset or empty variable skips the wait, so the worker ends at once.
  if (until == nullptr || *until == '\0') return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait ends when the file exists or after 30 s, whichever comes first, checking every 10 ms.
  while (::access(until, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Config::Config() : gan::app::Config(LOGGER_NAME) {
  // Test hooks: a registration that the configuration refuses, and a thrown
  // value that is no class type.
  if (EnvSet("QE_TESTD_THROW_INT")) {
    // An int rather than an exception object is thrown out of the constructor.
    throw 42;
  }
  AddParam<std::string>(gan::app::KEY_CONFIG_VERSION, CONFIG_DEFAULT_VERSION);
  AddParam<std::string>(gan::app::KEY_CONFIG_MODNAME, CONFIG_DEFAULT_MODNAME);
  AddParam<std::string>(gan::app::KEY_CONFIG_PROCNAME, CONFIG_DEFAULT_PROCNAME);
  AddParam<std::string>(gan::app::KEY_CONFIG_FILENAME, CONFIG_DEFAULT_FILENAME);
  AddParam<std::string>(gan::app::KEY_CONFIG_LOG_LEVEL, CONFIG_DEFAULT_LOGLEVEL);
  AddParam<std::string>(gan::app::KEY_CONFIG_LOG_PROPERTIES, CONFIG_DEFAULT_LOG_PROPERTIES);
  AddParam<std::string>(gan::app::KEY_CONFIG_SM_SCXML, CONFIG_DEFAULT_SCXML_FILENAME);
  AddParam<std::string>(gan::app::KEY_CONFIG_SM_APPEND, CONFIG_DEFAULT_SCXML_APPEND);
  AddParam<std::string>(gan::app::KEY_CONFIG_REQ_ENDPOINT, CONFIG_DEFAULT_REQ_ENDPOINT);
  AddParam<std::string>(gan::app::KEY_CONFIG_RIMO_URI_PREFIX, CONFIG_DEFAULT_RIMO_URI_PREFIX);
  AddParam<int>(gan::app::KEY_CONFIG_RIMO_CONN_TIMEOUT, CONFIG_DEFAULT_RIMO_CONN_TIMEOUT);
  AddParam<int>(gan::app::KEY_CONFIG_RIMO_ASYNC_PERIOD, CONFIG_DEFAULT_RIMO_ASYNC_PERIOD);
  AddParam<bool>(gan::app::KEY_CONFIG_WUK_HEALTH_ENABLED, false);
  // The default is 20 ms; TestDaemon starts the daemon with 5 ms instead.
  AddParam<int>(KEY_CONFIG_WORK_PERIOD_MS, 20);
  if (EnvSet("QE_TESTD_BAD_REGISTRATION")) {
    AddParam<int>("cfg", 1);
  }
}

Config::~Config() = default;

RimoInterface::RimoInterface(const std::string& prefix) : gan::app::RimoInterface(prefix) {}
RimoInterface::~RimoInterface() = default;

void RimoInterface::SetConfig(const gan::app::Config& config) {
  gan::app::RimoInterface::SetConfig(config);
  // Writes the work period, read as text, next to what the base class mirrors.
  TryWriteText(KEY_CONFIG_WORK_PERIOD_MS, config.GetParam<std::string>(KEY_CONFIG_WORK_PERIOD_MS));
}

DataContext::DataContext() : m_rimo("") {}
DataContext::~DataContext() = default;

void DataContext::ReloadConfig() {
  // Reloads from the file named by the configuration itself, then mirrors it, so each reload
  // raises updatedb by one.
  m_config.LoadConfig(m_config.GetParam<std::string>(gan::app::KEY_CONFIG_FILENAME));
  UpdateDb();
}

void DataContext::UpdateDb() {
  // The count goes up before the log line, so the first call logs "(1)".
  updateDbCalls.fetch_add(1);
  LOG4CPLUS_INFO(GetLogger(), "Configuration mirrored (" << updateDbCalls.load() << ")");
  m_rimo.SetConfig(m_config);
}

ActivityWork::ActivityWork(const std::string& id, gan::app::Application& app, DataContext& dc)
    : gan::app::Activity(id, -1, -1), m_logger(log4cplus::Logger::getInstance(LOGGER_NAME + ".ActivityWork")),
      m_app(app), m_dc(dc) {}

ActivityWork::~ActivityWork() = default;

void ActivityWork::Run() {
  LOG4CPLUS_DEBUG(m_logger, getId() << " started.");
  SetName("Work");
  // Counted on each Run, so a worker restarted after a crash reads starts=2.
  m_dc.workerStarts.fetch_add(1);
  m_dc.workerRunning.store(true);
  try {
    // The period is read once per Run; a reloaded value only takes effect when the worker starts
    // again.
    const int period = m_dc.GetConfig().GetParam<int>(KEY_CONFIG_WORK_PERIOD_MS);
    while (!IsStopRequested()) {
      if (period > 0) {
        // For example, 5 ms gives {0 s, 5000000 ns} and 1500 ms gives {1 s, 500000000 ns}.
        timespec remaining{period / 1000, static_cast<long>(period % 1000) * 1000000L};
        // nanosleep writes the time left back into `remaining`, so an EINTR resumes with the rest
        // instead of the whole period.
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
      }
      // exchange clears the flag as it reads it, so one Crash request causes one throw.
      if (m_dc.crashRequested.exchange(false)) {
        throw std::runtime_error("crash requested");
      }
      // While the count is positive, each cycle says the line once; Condition(3) yields three
      // lines and said rises by 3.
      if (m_dc.conditionLeft.load() > 0) {
        LOG4CPLUS_WARN(GetLogger(), "Test condition: said once a cycle");
        m_dc.conditionLeft.fetch_sub(1);
        m_dc.conditionSaid.fetch_add(1);
      }
      // Counted after the checks, so a cycle that throws is not counted.
      m_dc.workerCycles.fetch_add(1);
    }
    // Reached only on an orderly stop, not after an exception.
    LastCycle();
    LOG4CPLUS_DEBUG(m_logger, getId() << " has terminated.");
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(m_logger, "std::exception: " << e.what() << ". Exiting " << getId() << " activity.");
    // The error goes to the state machine as an event, and the activity then ends.
    m_app.PostEvent(std::make_shared<EventsApp::Error>(getId() + ": std::exception: " + e.what()));
  }
  // Runs after both the orderly and the exception path, so Cycles reads running=0 in either case.
  m_dc.workerRunning.store(false);
}

ActionsControl::ActionsControl(gan::app::Application& app, DataContext& dc)
    : gan::app::ActionGroup("ActionsControl"), m_app(app), m_dc(dc) {}
ActionsControl::~ActionsControl() = default;

void ActionsControl::Ping(tessel::Context* ctx) {
  const auto* request = pov::GetLastEventPayloadNothrow<TestEvents::Ping>(ctx);
  // The no-throw lookup gives null when the last event carries no Ping payload.
  if (request == nullptr) {
    LOG4CPLUS_ERROR(GetLogger(), "Ping event has no associated request!");
    return;
  }
  // Fulfils the future that rrDispatch returned for Ping.
  request->SetReplyValue("OK");
}

void ActionsControl::Fail(tessel::Context* /*ctx*/) { throw std::runtime_error("Fail action failed on purpose"); }

ActionMgr::ActionMgr(DataContext& dc) : m_dc(dc) {}
ActionMgr::~ActionMgr() = default;

void ActionMgr::CreateActions(pov::Application& app) {
  CreateActionsForStdEvents(app, m_dc);
  CreateActionsForAppEvents(app, m_dc);
  // A reference dynamic_cast throws std::bad_cast when the application is not a gan one.
  auto& ganApp = dynamic_cast<gan::app::Application&>(app);
  CreateActionsForGanEvents(ganApp, m_dc);
  auto* group = new ActionsControl(ganApp, m_dc);
  AddActionGroup(group);
  RegisterAction("ActionsControl.Ping", &ActionsControl::Ping, group);
  RegisterAction("ActionsControl.Fail", &ActionsControl::Fail, group);
}

void ActionMgr::CreateActivities(pov::Application& app) {
  auto& ganApp = dynamic_cast<gan::app::Application&>(app);
  AddActivity(new ActivityWork("ActivityWork", ganApp, m_dc));
}

// The SMAdapter must also be the pov::Application whose data context is this DataContext;
// otherwise the casts throw bad_cast.
TestCmdsImpl::TestCmdsImpl(pov::SMAdapter& sm)
    : m_sm(sm), m_dc(dynamic_cast<DataContext&>(dynamic_cast<pov::Application&>(sm).GetDataContext())) {}
TestCmdsImpl::~TestCmdsImpl() = default;

kor::vux::future<std::string> TestCmdsImpl::rrDispatch(const std::string& operation,
                                                       const kor::vux::rr::Arguments& arguments) {
  if (operation == "Ping") {
    // Checks the argument count before number(0) reads the argument.
    arguments.expectCount(1);
    auto event = std::make_shared<TestEvents::Ping>(arguments.number(0));
    // The future is taken before the move, because the event pointer is empty afterwards.
    auto future = event->GetPayload().GetReplyFuture();
    m_sm.PostEvent(std::move(event));
    return future;
  }
  if (operation == "Fail") {
    arguments.expectCount(0);
    auto event = std::make_shared<TestEvents::Fail>();
    auto future = event->GetPayload().GetReplyFuture();
    m_sm.PostEvent(std::move(event));
    return future;
  }
  if (operation == "Crash") {
    arguments.expectCount(0);
    m_dc.crashRequested.store(true);
    // Replies at once; the throw happens later, in the worker's next cycle.
    return kor::vux::rr::readyReply("OK");
  }
  if (operation == "Cycles") {
    arguments.expectCount(0);
    // For example: "running=1 cycles=42 starts=1 updatedb=1 said=0".
    return kor::vux::rr::readyReply("running=" + std::to_string(m_dc.workerRunning.load() ? 1 : 0) +
                                    " cycles=" + std::to_string(m_dc.workerCycles.load()) +
                                    " starts=" + std::to_string(m_dc.workerStarts.load()) +
                                    " updatedb=" + std::to_string(m_dc.updateDbCalls.load()) +
                                    " said=" + std::to_string(m_dc.conditionSaid.load()));
  }
  if (operation == "Condition") {
    arguments.expectCount(1);
    // The cast drops any fraction, so Condition(2.7) stores 2.
    m_dc.conditionLeft.store(static_cast<long>(arguments.number(0)));
    return kor::vux::rr::readyReply("OK");
  }
  throw kor::vux::rr::UnknownOperation(operation);
}

}  // namespace qe::testd

// The template arguments pick the data context, the action manager and a command service that
// carries the Ping and Fail events; "TestCmds" is the service name TestDaemon::Call addresses.
int main(int argc, char** argv) {
  using namespace qe::testd;
  return gan::frame::DaemonMain<DataContext, ActionMgr,
                                gan::frame::CommandService<TestCmdsImpl, TestEvents::Ping, TestEvents::Fail>>(
      argc, argv, CONFIG_DEFAULT_MODNAME, &GetLogger, gan::frame::DaemonOptions{"TestCmds", "", false});
}
