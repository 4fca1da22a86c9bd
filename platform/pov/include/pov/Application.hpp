#pragma once
// The daemon's application: command line, configuration, logging, the
// live-value database connection, the request replier with the standard
// command service, and the state machine that Run drives on the calling
// (main) thread until it reaches its final state.
//
// Init (in this order): parses the command line (help and version: false);
// loads "cfg/filename"; applies the command-line overrides; configures
// logging from "cfg/log_properties"; validates the configuration; runs the
// program's module start check with "cfg/modname" (SetModuleStartCheck: an
// exception from it ends this one's start); connects the live-value
// database (a failure is logged, not fatal: writes fail later); sets the
// clock-reference health; binds the replier on
// "cfg/req_endpoint" (unless empty) and serves "StdCmds"; with -a posts the
// standard Init and Enable. Every real failure throws.
//
// Run: builds the state machine from "cfg/sm_scxml" with
// "cfg/sm_scxml_append" merged in (names along the resource search path),
// calls the action manager's CreateActions and CreateActivities, checks
// every name the documents use, and processes events until the final state.
// SIGINT, SIGTERM and SIGHUP (a closed terminal) post the standard Exit (a
// second one forces the end), after one INFO line on the module logger
// ("Signal 15 (SIGTERM) received: exiting"); one that was ignored when the
// process started (nohup, a supervisor) stays ignored. A closed output pipe
// (SIGPIPE) never ends the process: the write fails and the process goes
// on to its ordered end.
//
// The operator's record, on the module logger: each change of state, each
// signal and a reloaded configuration are event records
// (pov/EventRecord.hpp); each refused command (a request to a service that
// is not served too) goes to the program's refusal record
// (pov::SetRefusalRecord, pov/SMAdapter.hpp).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <pov/SMAdapter.hpp>
#include <tessel/statemachine.hpp>

namespace pov {

class ActionMgr;
class DataContext;

// What a program checks before a process of its module may touch anything
// outside it: Init calls it with the module name ("cfg/modname") once the
// configuration is in force and logging set up, before the live-value
// database is connected, the clock-reference health written or a port
// bound; an exception from it ends Init (and reaches the caller of Init
// unchanged). Process-wide; none installed (an empty function): nothing is
// checked, and the first Init of the process says so at WARN on the module
// logger (as it does for a missing destination wrap, pov/LogSetup.hpp, and
// a missing refusal record, pov/SMAdapter.hpp).
//
// Its other half, `ending`, is called once with the module name when the
// process has begun its end (Application::NoteEnd: the standard Exit taken,
// before its reply; a termination signal received; a stop requested; Run
// returning), so that a process of the module started next can tell a
// holder that is ending from one that runs on. Empty: nothing.
using ModuleStartCheck = std::function<void(const std::string& module)>;
using ModuleEndNotice = std::function<void(const std::string& module)>;
void SetModuleStartCheck(ModuleStartCheck check, ModuleEndNotice ending = {});

namespace tix {
class Replier;
}

class Application : public SMAdapter {
 public:
  Application(const std::string& name, DataContext& dc);
  ~Application() override;

  // The steps above. `keysToValidate` must name scalar leaves.
  bool Init(int argc, char** argv, ActionMgr& actionMgr, const std::vector<std::string>& keysToValidate);

  // Blocks until the state machine ends. Throws for a document that cannot
  // be loaded or names an unknown action, guard or activity.
  void Run();

  // The replier, or null when "cfg/req_endpoint" is empty (or before Init).
  tix::Replier* GetReplier() const { return m_replier.get(); }

  const std::string& GetName() const { return m_name; }
  DataContext& GetDataContext() const { return m_dataContext; }

  std::string GetStatus() const override;

  // The module logger ("cfg/modname"'s logger name).
  log4cplus::Logger RecordLogger() const override;

  // Makes Run return after the event in progress (any thread).
  void RequestStop();

  // Any thread: this process has begun its end. The first call hands the
  // module name to the module's end notice (SetModuleStartCheck); the
  // others do nothing.
  void NoteEnd();

  // State-machine thread: a configuration reload that failed during the
  // event in progress, noted for the standard Init's reply.
  void NoteReloadFailure(const std::string& text) { m_reloadFailure = text; }
  std::optional<std::string> TakeReloadFailure() { return std::exchange(m_reloadFailure, std::nullopt); }

 private:
  class SignalWatcher;

  // Logs the change at INFO on the module logger ("State
  // On/NotOperational/Ready -> On/Operational (StdEvents.Enable)") and
  // mirrors the new state.
  void OnStateChange(const tessel::StateMachine::StateChange& change);

  std::string m_name;
  DataContext& m_dataContext;
  ActionMgr* m_actionMgr = nullptr;
  std::unique_ptr<tix::Replier> m_replier;
  std::unique_ptr<SignalWatcher> m_signals;
  std::optional<std::string> m_reloadFailure;
  // The module and its end notice (set by Init), and whether the end began.
  std::mutex m_endMutex;
  std::string m_module;
  ModuleEndNotice m_endNotice;
  bool m_endNoted = false;
};

}  // namespace pov
