#include <pov/Application.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <qe/logtext/LogText.hpp>
#include <tessel/statemachine.hpp>

#include <pov/ActionMgr.hpp>
#include <pov/Activity.hpp>
#include <pov/Config.hpp>
#include <pov/DataContext.hpp>
#include <pov/EventRecord.hpp>
#include <pov/LogSetup.hpp>
#include <pov/Logger.hpp>
#include <pov/ResourcePath.hpp>
#include <pov/RimoInterface.hpp>
#include <pov/StdEvents.hpp>
#include <pov/constants.hpp>
#include <pov/tix/Replier.hpp>
#include <povExceptionHelper.hpp>

#if POV_HAVE_RIMO_ADAPTER
#include <pov/tix/RimoAdapter.hpp>
#endif

namespace pov {

namespace {

// The write end of the signal pipe, for the handler (-1: none).
std::atomic<int> g_signalPipe{-1};

std::mutex g_moduleCheckMutex;

// Whether this process has said that a hook is missing (once each).
std::atomic<bool> g_saidNoModuleCheck{false};
std::atomic<bool> g_saidNoDestinationWrap{false};
std::atomic<bool> g_saidNoRefusalRecord{false};

// A program that starts without a hook runs without what the hook does (its
// module unchecked, its log destinations as they are, its refusals
// unrecorded): said once, at WARN.
void SayMissingHooks(bool haveCheck, const std::string& loggerName, const std::string& module) {
  const auto logger = log4cplus::Logger::getInstance(loggerName);
  if (!haveCheck && !g_saidNoModuleCheck.exchange(true)) {
    LOG4CPLUS_WARN(logger, "No module start check is installed (pov::SetModuleStartCheck): module "
                               << qe::logtext::LogText(module) << " starts unchecked");
  }
  if (!HasDestinationWrap() && !g_saidNoDestinationWrap.exchange(true)) {
    LOG4CPLUS_WARN(logger, "No destination wrap is installed (pov::SetDestinationWrap): "
                           "the log destinations write every line as it comes");
  }
  if (!HasRefusalRecord() && !g_saidNoRefusalRecord.exchange(true)) {
    LOG4CPLUS_WARN(logger, "No refusal record is installed (pov::SetRefusalRecord): "
                           "refused commands are answered and not logged");
  }
}

struct ModuleHooks {
  ModuleStartCheck check;
  ModuleEndNotice ending;
};

ModuleHooks& ModuleCheck() {
  static ModuleHooks hooks;
  return hooks;
}

extern "C" void OnBrokenPipe(int /*signo*/) {}

// A reader of the daemon's output that went away (a pipe into `tee` that
// the same Ctrl-C ended, a closed log viewer) must not end the process: its
// writes fail (EPIPE), the log destinations drop the line and the process
// goes on to its ordered end. For the rest of the process's life, since
// lines are still written after the application is gone (the database
// writer's end, the last counts of the log summary). A handler, not
// SIG_IGN, so that a program this process starts gets the default back; a
// disposition the process started with (ignored, or a handler of its
// starter) is kept.
void SurviveClosedOutput() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = &OnBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
  });
}

extern "C" void OnTerminationSignal(int signo) {
  const int saved = errno;
  const int fd = g_signalPipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

std::string ReadDocument(const std::string& name, const std::string& what) {
  const auto path = resolveResourcePath(name);
  if (!path) {
    POV_THROW(what + " \"" + name + "\" not found on the resource search path");
  }
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    POV_THROW(what + " \"" + *path + "\" cannot be read");
  }
  return text.str();
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

// What caused a change of state, for its log line: the event's id ("start"
// without one), and the cause the program gave it (EventsApp::Error, an
// event the program posted itself) after ": ".
std::string DescribeCause(const tessel::Event* event) {
  if (event == nullptr) {
    return "start";
  }
  const auto* smEvent = dynamic_cast<const SMEvent*>(event);
  if (smEvent == nullptr) {
    return event->getName();
  }
  std::string text = smEvent->GetEv().GetId();
  if (!smEvent->GetEv().GetCause().empty()) {
    text += ": " + smEvent->GetEv().GetCause();
  }
  return text;
}

}  // namespace

void SetModuleStartCheck(ModuleStartCheck check, ModuleEndNotice ending) {
  std::lock_guard<std::mutex> lock(g_moduleCheckMutex);
  ModuleCheck() = ModuleHooks{std::move(check), std::move(ending)};
}

// Turns SIGINT, SIGTERM and SIGHUP (the terminal closed) into the standard
// Exit, so that each ends the daemon in order ("Off" stored). A signal that
// was ignored when the process started (nohup, a supervisor that ignores
// SIGHUP, a shell's background job without job control for SIGINT) stays
// ignored: the daemon outlives its terminal as its starter asked. The
// handler only writes the signal number into a pipe (safe in any thread, at
// any time); this watcher's thread reads it and posts the event. A second
// signal, or an Exit that has not ended the machine within a few seconds (a
// state that refuses it), makes Run return at once.
class Application::SignalWatcher {
 public:
  explicit SignalWatcher(Application& app) : app_(app) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      POV_THROW(std::string("Cannot create the signal pipe"));
    }
    g_signalPipe.store(fds_[1], std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    InstallUnlessIgnored(SIGINT, action, oldInt_);
    InstallUnlessIgnored(SIGTERM, action, oldTerm_);
    InstallUnlessIgnored(SIGHUP, action, oldHup_);
    thread_ = std::thread([this] { Loop(); });
  }

  ~SignalWatcher() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGHUP, &oldHup_, nullptr);
    g_signalPipe.store(-1, std::memory_order_relaxed);
    const unsigned char quit = 0;
    [[maybe_unused]] const ssize_t written = ::write(fds_[1], &quit, 1);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  // Installs `action` for `signo` unless the signal is ignored now; `old`
  // gets the disposition to restore.
  static void InstallUnlessIgnored(int signo, const struct sigaction& action, struct sigaction& old) {
    sigaction(signo, nullptr, &old);
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) return;
    sigaction(signo, &action, &old);
  }

  void Loop() {
    int received = 0;
    std::chrono::steady_clock::time_point forceAt{};
    for (;;) {
      pollfd item{fds_[0], POLLIN, 0};
      const int timeout = received > 0 ? 200 : -1;
      const int ready = ::poll(&item, 1, timeout);
      if (ready < 0 && errno != EINTR) {
        return;
      }
      if (received > 0 && std::chrono::steady_clock::now() >= forceAt) {
        POV_LOG_EVENT_WARN(GetLogger(), "Exit did not end the state machine; stopping");
        app_.RequestStop();
        received = 0;
      }
      if (ready <= 0) {
        continue;
      }
      unsigned char byte = 0;
      while (::read(fds_[0], &byte, 1) == 1) {
        if (byte == 0) {
          return;
        }
        ++received;
        if (received == 1) {
          app_.NoteEnd();
          // On the module logger: the cause of the state change to Off.
          POV_LOG_EVENT_INFO(log4cplus::Logger::getInstance(app_.GetDataContext().GetConfig().GetLoggerName()),
                             "Signal " << static_cast<int>(byte) << " (" << SignalName(byte) << ") received: exiting");
          forceAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          app_.PostEvent(std::make_shared<StdEvents::Exit>());
        } else {
          app_.RequestStop();
        }
      }
    }
  }

  Application& app_;
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  std::thread thread_;
};

Application::Application(const std::string& name, DataContext& dc) : m_name(name), m_dataContext(dc) {}

Application::~Application() {
  // Stop serving first: no request may reach a state machine that is going.
  m_replier.reset();
  m_signals.reset();
}

bool Application::Init(int argc, char** argv, ActionMgr& actionMgr, const std::vector<std::string>& keysToValidate) {
  m_actionMgr = &actionMgr;
  Config& config = m_dataContext.GetConfig();
  if (!config.ParseOptions(argc, argv)) {
    return false;
  }
  if (!m_signals) {
    SurviveClosedOutput();
    m_signals = std::make_unique<SignalWatcher>(*this);
  }
  config.LoadConfig(config.GetParam<std::string>(KEY_CONFIG_FILENAME));
  config.ApplyCmdLineOptions();
  config.ConfigureLogging(config.GetParam<std::string>(KEY_CONFIG_LOG_PROPERTIES));
  config.ValidateConfig(keysToValidate);
  // Nothing of this process reaches the database or a port before the
  // program's check (one process per module, say) has passed.
  ModuleHooks hooks;
  {
    std::lock_guard<std::mutex> lock(g_moduleCheckMutex);
    hooks = ModuleCheck();
  }
  const std::string module = config.GetParam<std::string>(KEY_CONFIG_MODNAME);
  SayMissingHooks(static_cast<bool>(hooks.check), config.GetLoggerName(), module);
  if (hooks.check) hooks.check(module);
  bool ending = false;
  {
    std::lock_guard<std::mutex> lock(m_endMutex);
    m_module = module;
    m_endNotice = hooks.ending;
    ending = m_endNoted;
  }
  // A signal that came before the check had no module to mark.
  if (ending && hooks.ending) hooks.ending(module);

#if POV_HAVE_RIMO_ADAPTER
  {
    auto& adapter = m_dataContext.GetRimoInterface().GetRimoAdapter();
    adapter.Configure(config);
    try {
      adapter.Connect();
    } catch (const std::exception& e) {
      // Why is the store's to say (its client's and writer's own lines,
      // once each): this line says only what it means for the daemon.
      const log4cplus::Logger logger = log4cplus::Logger::getInstance(config.GetLoggerName());
      POV_LOG_EVENT_WARN(logger, "Live-value database not reachable at the start; writes fail until it is");
      LOG4CPLUS_DEBUG(logger, "Live-value database not reachable: " << qe::logtext::LogText(e.what()));
    }
  }
#endif

  bool healthEnabled = false;
  try {
    healthEnabled = config.GetBoolParam(KEY_CONFIG_WUK_HEALTH_ENABLED);
  } catch (const std::exception&) {
    healthEnabled = false;  // a program without the key: not monitored
  }
  const auto health = healthEnabled ? DataContext::WukHealthState::Unknown : DataContext::WukHealthState::NotMonitored;
  m_dataContext.SetWukHealth(health);
  m_dataContext.GetRimoInterface().SetWukHealth(ToString(health),
                                                healthEnabled ? "no clock-reference source" : "not monitored");

  const std::string endpoint = config.GetParam<std::string>(KEY_CONFIG_REQ_ENDPOINT);
  if (!endpoint.empty()) {
    m_replier = std::make_unique<tix::Replier>(endpoint);
    RegisterDefaultRequestRejectHandler<StdEvents::Init>();
    RegisterDefaultRequestRejectHandler<StdEvents::Enable>();
    RegisterDefaultRequestRejectHandler<StdEvents::Disable>();
    RegisterDefaultRequestRejectHandler<StdEvents::Reset>();
    RegisterDefaultRequestRejectHandler<StdEvents::Exit>();
    RegisterDefaultRequestRejectHandler<StdEvents::GetState>();
    RegisterDefaultRequestRejectHandler<StdEvents::GetStatus>();
    RegisterDefaultRequestRejectHandler<StdEvents::SetLogLevel>();
    RegisterDefaultRequestRejectHandler<StdEvents::GetVersion>();
    m_replier->RegisterService(tix::StdCmdsImpl::SERVICE_NAME, std::make_shared<tix::StdCmdsImpl>(*this));
    // A request to a service this daemon does not serve (a misspelt name,
    // the wrong daemon) is a refused command like an unknown operation.
    m_replier->GetServer()->setUnknownServiceObserver(
        [this](const std::string& /*service*/, const std::string& operation, const kor::vux::rr::Arguments& arguments,
               const std::string& reply) {
          RecordRefusal(RecordLogger(), RefusedCommand{operation, kor::vux::rr::describe(arguments), GetState(), reply});
        });
    POV_LOG_EVENT_INFO(log4cplus::Logger::getInstance(config.GetLoggerName()),
                       "Serving requests on " << m_replier->GetEndpoint());
  }

  if (config.IsAutostart()) {
    PostEvent(std::make_shared<StdEvents::Init>());
    PostEvent(std::make_shared<StdEvents::Enable>());
  }
  return true;
}

void Application::Run() {
  if (m_actionMgr == nullptr) {
    POV_THROW(std::string("Application::Run called before a successful Init"));
  }
  Config& config = m_dataContext.GetConfig();
  tessel::StateMachine& machine = GetStateMachine();

  const std::string mainName = config.GetParam<std::string>(KEY_CONFIG_SM_SCXML);
  const std::string appendName = config.GetParam<std::string>(KEY_CONFIG_SM_APPEND);
  const std::string mainText = ReadDocument(mainName, "State-machine document");
  const std::string appendText = appendName.empty() ? std::string() : ReadDocument(appendName, "State-machine document");
  try {
    machine.loadFromString(mainText, appendText, mainName, appendName);
  } catch (const std::exception& e) {
    POV_THROW(std::string(e.what()));
  }

  // Whatever happens from here, the activities' threads end with Run.
  struct StopActivities {
    ActionMgr& mgr;
    tessel::StateMachine& machine;
    ~StopActivities() {
      if (machine.isStarted()) {
        machine.shutdown();
      }
      mgr.StopActivities();
    }
  } stopActivities{*m_actionMgr, machine};

  m_actionMgr->CreateActions(*this);
  m_actionMgr->CreateActivities(*this);
  for (const auto& action : m_actionMgr->GetActions()) {
    machine.addAction(action);
  }
  for (const auto& activity : m_actionMgr->GetActivities()) {
    machine.addActivity(activity);
  }
  for (const auto& group : m_actionMgr->GetActionGroups()) {
    group->Initialize();
    group->Configure({});
  }
  for (const auto& activity : m_actionMgr->GetActivities()) {
    if (auto* configurable = dynamic_cast<ConfigurablePthreadActivity*>(activity.get())) {
      configurable->Initialize();
      configurable->Configure({});
    }
  }
  machine.setStateChangeHandler([this](const tessel::StateMachine::StateChange& change) { OnStateChange(change); });
  try {
    machine.start();
  } catch (const tessel::LoadError& e) {
    POV_THROW(std::string(e.what()));
  }
  machine.run();
  NoteEnd();
  machine.shutdown();
  m_actionMgr->StopActivities();
  if (m_replier) {
    // The last replies (Exit's "OK") leave before the replier goes.
    m_replier->Flush(std::chrono::milliseconds(500));
  }
}

void Application::RequestStop() {
  NoteEnd();
  GetStateMachine().requestStop();
}

void Application::NoteEnd() {
  ModuleEndNotice notice;
  std::string module;
  {
    std::lock_guard<std::mutex> lock(m_endMutex);
    if (m_endNoted) return;
    m_endNoted = true;
    notice = m_endNotice;
    module = m_module;
  }
  if (notice) notice(module);
}

std::string Application::GetStatus() const {
  return "State=" + GetState() + "; WukHealth=" + ToString(m_dataContext.GetWukHealth());
}

log4cplus::Logger Application::RecordLogger() const {
  return log4cplus::Logger::getInstance(m_dataContext.GetConfig().GetLoggerName());
}

void Application::OnStateChange(const tessel::StateMachine::StateChange& change) {
  // The operator's record: one line per change, with what caused it. A
  // transition back into the same state is no change to report.
  if (change.from != change.to) {
    const log4cplus::Logger logger = RecordLogger();
    POV_LOG_EVENT_INFO(logger, "State " << (change.from.empty() ? std::string() : change.from + " -> ") << change.to
                                        << " (" << qe::logtext::LogText(DescribeCause(change.event)) << ")");
  }
  m_dataContext.GetRimoInterface().SetControlState(change.to);
}

}  // namespace pov
