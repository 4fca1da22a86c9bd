// qeTestD driven as a real process: commands over its request port (a free
// port of its own), its state names, its worker started and stopped by its
// state, refused and failing requests, bad frames, signals and exit codes.
#include <atomic>
#include <functional>

#include <qe/testsupport/env.hpp>

#include "daemon_test_support.hpp"

namespace {

using namespace qe_testd_support;

int RunQeCmd(const std::string& uri, const std::string& service, const std::string& op, std::string* out) {
  Process cmd({BinDir() + "/qeCmd", uri, service, op});
  const int status = cmd.Wait(15s);
  if (out != nullptr) *out = cmd.Output();
  return status;
}

TEST(DaemonRuntime, CommandsStatesActivityRefusalsFailuresAndSigterm) {
  TestDaemon d;
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  EXPECT_EQ(d.Std("GetState"), "On/NotOperational/NotReady");

  // Refused outside Operational, with the state's name.
  Reply ping = d.Call("TestCmds", "Ping", {1.5});
  EXPECT_EQ(ping.status, Reply::Status::Ok);
  EXPECT_EQ(ping.text, "Request rejected in state On/NotOperational/NotReady");

  // Init and Enable through the command-line client.
  std::string out;
  EXPECT_EQ(RunQeCmd(d.Uri(), "StdCmds", "Init", &out), 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
  EXPECT_EQ(d.Std("GetState"), "On/NotOperational/Ready");
  EXPECT_EQ(d.Field("running"), 0);
  EXPECT_EQ(RunQeCmd(d.Uri(), "StdCmds", "Enable", &out), 0) << out;
  EXPECT_EQ(d.Std("GetState"), "On/Operational/Idle");

  // The worker runs while Operational.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (d.Field("cycles") < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.Field("running"), 1);
  EXPECT_GE(d.Field("cycles"), 3);
  EXPECT_FALSE(d.Proc().WaitFor("ActivityWork started\\.").empty());

  ping = d.Call("TestCmds", "Ping", {2.0});
  EXPECT_EQ(ping.text, "OK");
  EXPECT_EQ(d.Std("GetState"), "On/Operational/Busy");
  EXPECT_EQ(d.Std("Init"), "Request rejected in state On/Operational/Busy");
  EXPECT_EQ(d.Std("GetStatus"), "State=On/Operational/Busy; WukHealth=NotMonitored");
  EXPECT_EQ(d.Std("GetVersion"), "qeTestD 0.4.0-pre1");
  EXPECT_EQ(d.Call("StdCmds", "SetLogLevel", {std::string("testd=INFO")}).text, "OK");
  EXPECT_EQ(d.Call("StdCmds", "SetLogLevel", {std::string("testd=DEBUG")}).text, "OK");

  // An action that throws: the request is dropped (an error reply), the
  // failure is logged on the state-machine logger and the daemon goes on.
  const Reply fail = d.Call("TestCmds", "Fail");
  EXPECT_EQ(fail.status, Reply::Status::Error);
  EXPECT_FALSE(d.Proc().WaitFor(R"(ERROR, pov\.sm/.*ActionsControl\.Fail.*Fail action failed on purpose)").empty())
      << d.Proc().Output();
  EXPECT_EQ(d.Std("GetState"), "On/Operational/Busy");

  // Leaving Operational stops the worker (flag, then join).
  EXPECT_EQ(d.Std("Disable"), "OK");
  EXPECT_EQ(d.Std("GetState"), "On/NotOperational/Ready");
  EXPECT_EQ(d.Field("running"), 0);
  const long cycles = d.Field("cycles");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d.Field("cycles"), cycles);
  EXPECT_FALSE(d.Proc().WaitFor("ActivityWork has terminated\\.").empty());

  // Enabled again, then SIGTERM: a clean end through Exit, worker stopped.
  EXPECT_EQ(d.Std("Enable"), "OK");
  EXPECT_TRUE(d.WaitState("On/Operational/Idle"));
  d.Proc().Signal(SIGTERM);
  EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
  const std::string output = d.Proc().Output();
  const auto started = output.rfind("ActivityWork started.");
  const auto terminated = output.rfind("ActivityWork has terminated.");
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(terminated, std::string::npos);
  EXPECT_GT(terminated, started) << output;
}

TEST(DaemonRuntime, FailedActivityReportsErrorAndStartsAgain) {
  TestDaemon d;
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  EXPECT_EQ(d.Std("Init"), "OK");
  EXPECT_EQ(d.Std("Enable"), "OK");
  ASSERT_TRUE(d.WaitState("On/Operational/Idle"));
  EXPECT_EQ(d.Call("TestCmds", "Crash").text, "OK");
  EXPECT_TRUE(d.WaitState("On/NotOperational/Error")) << d.Proc().Output();
  EXPECT_FALSE(d.Proc().WaitFor("std::exception: crash requested\\. Exiting ActivityWork activity\\.").empty());
  EXPECT_EQ(d.Field("running"), 0);

  // Init reloads the configuration (mirror again) and the worker restarts.
  const long mirrored = d.FieldAtLeast("updatedb", 1);
  EXPECT_EQ(d.Std("Init"), "OK");
  EXPECT_EQ(d.Field("updatedb"), mirrored + 1);
  EXPECT_EQ(d.Std("Enable"), "OK");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (d.Field("running") != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.Field("running"), 1);
  EXPECT_EQ(d.Field("starts"), 2);

  EXPECT_EQ(d.Std("Exit"), "OK");
  EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
}

// The lines of the module logger in `output` whose message matches
// `message` (a regular expression), as "LEVEL message", in order.
std::vector<std::string> ModuleLines(const std::string& output, const std::string& message) {
  std::vector<std::string> lines;
  const std::regex line(R"(, (\w+), testd/[^,]*, ()" + message + R"() \n)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    lines.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return lines;
}

// The state lines ("LEVEL State ...") of `output`, in order, summaries of
// repeats included.
std::vector<std::string> StateLines(const std::string& output) { return ModuleLines(output, "State .*"); }

// The operator's record of a session: one INFO line on the module logger
// for each change of state, with the state before, the state after and
// what caused it; the entry into Error names the failure on that line.
TEST(DaemonRuntime, EveryStateChangeIsOneInfoLineWithItsCause) {
  TestDaemon d;
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  EXPECT_EQ(d.Std("Init"), "OK");
  EXPECT_EQ(d.Std("Enable"), "OK");
  EXPECT_EQ(d.Call("TestCmds", "Ping", {1.0}).text, "OK");
  EXPECT_EQ(d.Call("TestCmds", "Ping", {2.0}).text, "OK");  // stays in Busy: no line
  EXPECT_EQ(d.Std("GetState"), "On/Operational/Busy");
  EXPECT_EQ(d.Call("TestCmds", "Crash").text, "OK");
  ASSERT_TRUE(d.WaitState("On/NotOperational/Error")) << d.Proc().Output();
  EXPECT_EQ(d.Std("Init"), "OK");
  EXPECT_EQ(d.Std("Reset"), "OK");
  EXPECT_EQ(d.Std("Exit"), "OK");
  ASSERT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();

  const std::string output = d.Proc().Output();
  EXPECT_EQ(StateLines(output), (std::vector<std::string>{
                         "INFO State On/NotOperational/NotReady (start)",
                         "INFO State On/NotOperational/NotReady -> On/NotOperational/Ready (StdEvents.Init)",
                         "INFO State On/NotOperational/Ready -> On/Operational/Idle (StdEvents.Enable)",
                         "INFO State On/Operational/Idle -> On/Operational/Busy (TestEvents.Ping)",
                         "INFO State On/Operational/Busy -> On/NotOperational/Error (EventsApp.Error: ActivityWork: "
                         "std::exception: crash requested)",
                         "INFO State On/NotOperational/Error -> On/NotOperational/Ready (StdEvents.Init)",
                         "INFO State On/NotOperational/Ready -> On/NotOperational/NotReady (StdEvents.Reset)",
                         "INFO State On/NotOperational/NotReady -> Off (StdEvents.Exit)",
                     }))
      << output;
}

// Changes that repeat within the summing-up window (six Init and Reset in
// well under its 10 s) are events: each one is one INFO line, written at
// once and in order, none summed up, so the log's last state line is the
// daemon's state.
TEST(DaemonRuntime, ChangesThatRepeatAreEachOneLineWrittenAtOnceInOrder) {
  TestDaemon d;
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  std::vector<std::string> expected = {"INFO State On/NotOperational/NotReady (start)"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.Std("Init"), "OK");
    EXPECT_EQ(d.Std("Reset"), "OK");
    expected.push_back("INFO State On/NotOperational/NotReady -> On/NotOperational/Ready (StdEvents.Init)");
    expected.push_back("INFO State On/NotOperational/Ready -> On/NotOperational/NotReady (StdEvents.Reset)");
  }
  // At once: well before a summary of the window could say them.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (StateLines(d.Proc().Output()) != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(StateLines(d.Proc().Output()), expected) << d.Proc().Output();
  EXPECT_EQ(d.Std("GetState"), "On/NotOperational/NotReady");

  EXPECT_EQ(d.Std("Exit"), "OK");
  ASSERT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
  expected.push_back("INFO State On/NotOperational/NotReady -> Off (StdEvents.Exit)");
  EXPECT_EQ(StateLines(d.Proc().Output()), expected) << "nothing summed up, not even at the end";
}

// The refusal lines of `output` ("LEVEL <command> refused in state ..."),
// in order, and every line that sums one up (its time given as "S s").
std::vector<std::string> RefusalLines(const std::string& output) {
  std::vector<std::string> lines = ModuleLines(output, R"(\S+ refused in state .*)");
  const std::regex period(R"( in [0-9.]+ s\)$)");
  for (auto& line : lines) line = std::regex_replace(line, period, " in S s)");
  return lines;
}

// Every refused command is one WARN line on the module logger, written
// before its reply (so at once), naming the command, its arguments (escaped
// and capped) and the state: by the state chart, by an argument check, by
// the decoding, a request to a service that is not served. The same refusal
// again in a row (a client that loops) is counted, not written: its count
// comes once another line of the logger comes (here the next refusal).
// The replies stay as they were.
TEST(DaemonRuntime, EveryRefusedCommandIsOneWarnLineNamingItWrittenAtOnce) {
  TestDaemon d;
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  const std::string notReady = "On/NotOperational/NotReady";
  const std::string ready = "On/NotOperational/Ready";
  const std::string longText = std::string(3000, 'x');
  struct Case {
    std::string what;
    std::function<std::string()> call;
    std::string reply;
    std::vector<std::string> lines;  // written by the time of the reply
  };
  const std::vector<Case> cases = {
      {"Enable refused by the state chart", [&] { return d.Std("Enable"); }, "Request rejected in state " + notReady,
       {"WARN Enable refused in state " + notReady}},
      {"the same again: counted", [&] { return d.Std("Enable"); }, "Request rejected in state " + notReady, {}},
      {"a command with its argument, after the count of the one before",
       [&] { return d.Call("TestCmds", "Ping", {1.5}).text; }, "Request rejected in state " + notReady,
       {"INFO Enable refused in state " + notReady + " (stopped after repeating 1 time in S s)",
        "WARN Ping refused in state " + notReady + ": 1.5"}},
      {"an accepted command between", [&] { return d.Std("Init"); }, "OK", {}},
      {"refused again after it", [&] { return d.Std("Disable"); }, "Request rejected in state " + ready,
       {"WARN Disable refused in state " + ready}},
      {"refused again after it, once more: counted", [&] { return d.Std("Disable"); },
       "Request rejected in state " + ready, {}},
      {"an argument check", [&] { return d.Call("StdCmds", "SetLogLevel", {std::string("LOUD")}).text; },
       "argument 1: expected LEVEL or LOGGER=LEVEL (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF)",
       {"INFO Disable refused in state " + ready + " (stopped after repeating 1 time in S s)",
        "WARN SetLogLevel refused in state " + ready +
            ": LOUD (argument 1: expected LEVEL or LOGGER=LEVEL (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF))"}},
      {"the decoding, an argument that could forge a line",
       [&] { return d.Call("TestCmds", "Ping", {std::string("fast\nFATAL")}).text; },
       "argument 1: expected number, got text",
       {"WARN Ping refused in state " + ready + ": fast\\nFATAL (argument 1: expected number, got text)"}},
      {"an unknown operation, its long argument capped", [&] { return d.Call("TestCmds", "Launch", {longText}).text; },
       "unknown operation \"Launch\"",
       {"WARN Launch refused in state " + ready + ": " + std::string(1024, 'x') +
        "...[truncated 1976 bytes] (unknown operation \"Launch\")"}},
      {"a service that is not served", [&] { return d.Call("testcmds", "Ping", {2.5}).text; },
       "unknown service \"testcmds\"",
       {"WARN Ping refused in state " + ready + ": 2.5 (unknown service \"testcmds\")"}},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.reply);
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // Written before the reply left: there now, without waiting.
    EXPECT_EQ(RefusalLines(d.Proc().Output()), expected) << d.Proc().Output();
  }
  EXPECT_EQ(d.Std("Exit"), "OK");
  ASSERT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
  const std::string output = d.Proc().Output();
  EXPECT_EQ(RefusalLines(output), expected) << "a refusal that came once has no count";
  EXPECT_EQ(output.find("(repeated"), std::string::npos) << output;
}

// One line of a daemon's log: when it was written (ms of the day) and its
// message.
struct LogLine {
  long atMs;
  std::string message;
};

// The lines of `output` whose message starts with `text`, in order.
std::vector<LogLine> LinesOf(const std::string& output, const std::string& text) {
  std::vector<LogLine> lines;
  const std::regex line(R"([0-9-]*T(\d\d):(\d\d):(\d\d)\.(\d\d\d)[^,]*, \w+, [^,]*, (.*) )");
  std::istringstream in(output);
  for (std::string text_line; std::getline(in, text_line);) {
    std::smatch match;
    if (!std::regex_match(text_line, match, line) || match[5].str().rfind(text, 0) != 0) continue;
    const long ms = ((std::stol(match[1]) * 60 + std::stol(match[2])) * 60 + std::stol(match[3])) * 1000 +
                    std::stol(match[4]);
    lines.push_back({ms, match[5].str()});
  }
  return lines;
}

// What `lines` (a condition's first lines and ends, in order) say: how
// often the condition came in all, and for each spell how long after its
// first line its end was written (ms) less the spell's own length.
struct Spells {
  long said = 0;
  std::vector<long> endLateMs;
  int counts = 0;  // "(repeated ...)" lines
};
Spells ReadSpells(const std::vector<LogLine>& lines, const std::string& text) {
  Spells spells;
  const std::regex end(R"( \(stopped after repeating (\d+) times? in ([0-9.]+) s\)$)");
  long firstAt = 0;
  for (const LogLine& line : lines) {
    std::smatch match;
    const std::string rest = line.message.substr(text.size());
    if (rest.empty()) {
      ++spells.said;
      firstAt = line.atMs;
    } else if (std::regex_match(rest, match, end)) {
      spells.said += std::stol(match[1]);
      spells.endLateMs.push_back(line.atMs - firstAt - static_cast<long>(std::stod(match[2]) * 1000));
    } else {
      ++spells.counts;
    }
  }
  return spells;
}

const std::string kCondition = "Test condition: said once a cycle";

// A condition that lasts about a second (200 cycles of 5 ms): written once,
// then its end, with the count, within the quiet time (2 s) of its last
// line, not after the 10 s window; no count before it.
TEST(DaemonRuntime, ASpellsEndIsWrittenWithinTheQuietTimeOfItsLastLine) {
  TestDaemon d({"-a"});
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  ASSERT_TRUE(d.WaitState("On/Operational/Idle"));
  EXPECT_EQ(d.Call("TestCmds", "Condition", {200.0}).text, "OK");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ReadSpells(LinesOf(d.Proc().Output(), kCondition), kCondition).said < 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const Spells spells = ReadSpells(LinesOf(d.Proc().Output(), kCondition), kCondition);
  EXPECT_EQ(spells.said, 200) << d.Proc().Output();
  EXPECT_EQ(spells.counts, 0) << "a spell shorter than the window has no count";
  ASSERT_FALSE(spells.endLateMs.empty()) << d.Proc().Output();
  for (const long late : spells.endLateMs) {
    // The quiet time is 2 s; 3 s more for a busy machine, still well within
    // the window of 10 s.
    EXPECT_LE(late, 5000) << d.Proc().Output();
  }
  EXPECT_EQ(d.Std("Exit"), "OK");
  EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
}

// The next other line of the condition's logger (a state change, right
// after the spell) comes after the spell's end, never before its count.
TEST(DaemonRuntime, ASpellsEndComesBeforeTheNextLineOfItsLogger) {
  TestDaemon d({"-a"});
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  ASSERT_TRUE(d.WaitState("On/Operational/Idle"));
  EXPECT_EQ(d.Call("TestCmds", "Condition", {20.0}).text, "OK");
  EXPECT_EQ(d.FieldAtLeast("said", 20), 20);
  EXPECT_EQ(d.Std("Disable"), "OK");
  EXPECT_EQ(d.Std("Exit"), "OK");
  ASSERT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();

  const std::string output = d.Proc().Output();
  const auto disabled = output.find("State On/Operational/Idle -> On/NotOperational/Ready (StdEvents.Disable)");
  ASSERT_NE(disabled, std::string::npos) << output;
  EXPECT_EQ(output.find(kCondition, disabled), std::string::npos) << "nothing of the condition after the newer line";
  const auto last = output.rfind(kCondition, disabled);
  ASSERT_NE(last, std::string::npos) << output;
  EXPECT_EQ(output.compare(last, kCondition.size() + 26, kCondition + " (stopped after repeating "), 0)
      << "the spell's end is the condition's last line: " << output.substr(last, 100);
  const Spells spells = ReadSpells(LinesOf(output, kCondition), kCondition);
  EXPECT_EQ(spells.said, 20) << output;
  EXPECT_EQ(spells.counts, 0) << output;
}

// A signal that was ignored when the daemon started (nohup, a supervisor
// that ignores SIGHUP; SIGINT in a shell's background job) stays ignored:
// the daemon runs on and answers; a signal it was not told to ignore still
// ends it in order, with its one line.
TEST(DaemonRuntime, ASignalIgnoredAtStartStaysIgnored) {
  struct Case {
    int ignored;
    std::string ignoredName;
    int ending;
    std::string endingLine;
  };
  const std::vector<Case> cases = {
      {SIGHUP, "SIGHUP", SIGTERM, "Signal 15 (SIGTERM) received: exiting"},
      {SIGINT, "SIGINT", SIGTERM, "Signal 15 (SIGTERM) received: exiting"},
      {SIGTERM, "SIGTERM", SIGHUP, "Signal 1 (SIGHUP) received: exiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignoredName + " ignored");
    TestDaemon d({"-a"}, {c.ignored});
    ASSERT_TRUE(d.Started()) << d.Proc().Output();
    ASSERT_TRUE(d.WaitState("On/Operational/Idle")) << d.Proc().Output();
    d.Proc().Signal(c.ignored);
    EXPECT_EQ(d.Std("GetState"), "On/Operational/Idle");
    // The ignored signal was dropped when it was sent; the next one ends the
    // daemon, and its line is the only signal line.
    d.Proc().Signal(c.ending);
    EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
    const std::string output = d.Proc().Output();
    EXPECT_EQ(output.find("(" + c.ignoredName + ") received"), std::string::npos) << output;
    const auto said = output.find(c.endingLine);
    ASSERT_NE(said, std::string::npos) << output;
    EXPECT_EQ(output.find(c.endingLine, said + 1), std::string::npos) << "said once";
    EXPECT_NE(output.find("State On/Operational/Idle -> Off (StdEvents.Exit)", said), std::string::npos) << output;
  }
}

// One process per module, and its end. A process of the module started
// right after the holder began its end (Exit answered; a signal received),
// while the holder is still in its last cycle (which lasts until the test
// lets it end), waits for that end, says so in one line, and then serves on
// the holder's port; a second process beside a holder that runs on is
// refused at once, without waiting.
TEST(DaemonRuntime, AStartRightAfterTheHolderBeganItsEndWaitsForItAndServes) {
  struct Case {
    std::string how;
    std::function<void(const Process& holder, Client& client)> end;
  };
  const std::vector<Case> cases = {
      {"Exit", [](const Process&, Client& client) { EXPECT_EQ(client.call("StdCmds", "Exit", {}).text, "OK"); }},
      {"SIGTERM",
       [](const Process& holder, Client&) {
         holder.Signal(SIGTERM);
         EXPECT_FALSE(holder.WaitFor("Signal 15 \\(SIGTERM\\) received: exiting").empty()) << holder.Output();
       }},
  };
  const char* dir = std::getenv("QE_LOCK_DIR");
  const std::string lock = std::string(dir != nullptr && *dir != '\0' ? dir : "/run/lock") + "/qe-testd.lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    char pattern[] = "/tmp/qe-testd-end-XXXXXX";
    const std::string work = mkdtemp(pattern);
    const std::string endNow = work + "/end";
    const std::string uri = "yrk.rr://127.0.0.1:" + std::to_string(qe::testsupport::freePort()) + "/";
    const std::vector<std::string> args{BinDir() + "/qeTestD", "-a", "-s", "cfg/req_endpoint=" + uri};
    Process holder(args, {"QE_TESTD_LAST_CYCLE_UNTIL=" + endNow});
    Client client(uri, kor::vux::rr::qos::ReplyTime(5000));
    ASSERT_FALSE(holder.WaitFor("State On/NotOperational/Ready -> On/Operational/Idle").empty()) << holder.Output();

    Process beside(args);
    EXPECT_EQ(beside.Wait(30s), 1) << beside.Output();
    EXPECT_NE(beside.Output().find("Module testd is already running: process " + std::to_string(holder.Pid()) +
                                   " holds " + lock),
              std::string::npos)
        << beside.Output();
    EXPECT_EQ(beside.Output().find("is ending"), std::string::npos) << beside.Output();

    c.end(holder, client);
    Process next(args);
    // It waits, and says so; the holder's last cycle then ends.
    EXPECT_FALSE(next.WaitFor("Module testd is ending", 30s).empty()) << next.Output();
    std::ofstream(endNow).put('\n');
    EXPECT_EQ(holder.Wait(30s), 0) << holder.Output();
    EXPECT_FALSE(next.WaitFor("State On/NotOperational/Ready -> On/Operational/Idle", 30s).empty())
        << next.Output();
    EXPECT_EQ(client.call("StdCmds", "GetState", {}).text, "On/Operational/Idle");
    const std::string output = next.Output();
    EXPECT_EQ(ModuleLines(output, "Module testd is ending .*"),
              std::vector<std::string>{"INFO Module testd is ending in process " + std::to_string(holder.Pid()) +
                                       ", which holds " + lock + ": waiting up to 5 s for its end"})
        << output;
    EXPECT_EQ(output.find("already running"), std::string::npos) << output;
    next.Signal(SIGTERM);
    EXPECT_EQ(next.Wait(), 0) << next.Output();
    fs::remove_all(work);
  }
}

TEST(DaemonRuntime, AutostartInitialisesAndEnables) {
  TestDaemon d({"-a"});
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  EXPECT_TRUE(d.WaitState("On/Operational/Idle")) << d.Proc().Output();
  d.Proc().Signal(SIGTERM);
  EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
}

// A summing-up window that is no number of seconds: said at WARN once the
// console is up, and the daemon runs with the 10 s.
TEST(DaemonRuntime, ABadSummaryWindowIsSaidAndTheDefaultKept) {
  Process p({BinDir() + "/qeTestD", "-a", "-s", "cfg/req_endpoint="}, {"QE_LOG_SUMMARY_WINDOW=soon"});
  EXPECT_FALSE(p.WaitFor("ActivityWork started\\.").empty()) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_NE(p.Output().find("WARN - QE_LOG_SUMMARY_WINDOW is not a number of seconds above 0 (at most 86400): "
                            "\"soon\"; the window stays 10 s"),
            std::string::npos)
      << p.Output();
}

TEST(DaemonRuntime, RunsWithoutRequestPort) {
  Process p({BinDir() + "/qeTestD", "-a", "-s", "cfg/req_endpoint=", "-s", "cfg/job/period_ms=5"});
  EXPECT_FALSE(p.WaitFor("ActivityWork started\\.").empty()) << p.Output();
  EXPECT_EQ(p.Output().find("Serving requests"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_NE(p.Output().find("ActivityWork has terminated."), std::string::npos) << p.Output();
}

// The standard Init reloads the configuration file; a file that became
// invalid is an error reply, the daemon stays where it was (Enable is
// refused there) and the configuration in force stays.
TEST(DaemonRuntime, InitReportsAFailedReload) {
  char pattern[] = "/tmp/qe-testd-cfg-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string file = dir + "/testd.yaml";
  std::ofstream(file) << "cfg:\n  work:\n    period_ms: 5\n";
  {
    TestDaemon d({"-c", file});
    ASSERT_TRUE(d.Started()) << d.Proc().Output();
    const long mirrored = d.FieldAtLeast("updatedb", 1);
    EXPECT_EQ(d.Std("Init"), "OK");
    EXPECT_EQ(d.Field("updatedb"), mirrored + 1);
    EXPECT_EQ(d.Std("Reset"), "OK");
    EXPECT_EQ(d.Std("GetState"), "On/NotOperational/NotReady");

    const long beforeFailure = d.Field("updatedb");
    std::ofstream(file) << "cfg:\n  rimo_async_period: soon\n";
    const std::string reply = d.Std("Init");
    EXPECT_EQ(reply.rfind("ERROR: Init failed: configuration reload: ", 0), 0u) << reply;
    EXPECT_NE(reply.find("testd.yaml"), std::string::npos) << reply;
    EXPECT_EQ(d.Std("GetState"), "On/NotOperational/NotReady");
    EXPECT_EQ(d.Std("Enable"), "Request rejected in state On/NotOperational/NotReady");
    EXPECT_EQ(d.Std("GetState"), "On/NotOperational/NotReady");
    EXPECT_EQ(d.Field("updatedb"), beforeFailure) << "a failed reload mirrors nothing";

    std::ofstream(file) << "cfg:\n  work:\n    period_ms: 5\n";
    EXPECT_EQ(d.Std("Init"), "OK");
    EXPECT_EQ(d.Std("Enable"), "OK");
    EXPECT_TRUE(d.WaitState("On/Operational/Idle"));
    // The worker runs on the mended configuration.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (d.Field("cycles") < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(d.Field("cycles"), 3);
    EXPECT_EQ(d.Std("Exit"), "OK");
    EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
  }
  fs::remove_all(dir);
}

// Clients on several threads while the state changes under them: every
// request gets its own answer, and the daemon ends cleanly.
TEST(DaemonRuntime, ConcurrentClientsEachGetTheirReply) {
  TestDaemon d;
  ASSERT_TRUE(d.Started()) << d.Proc().Output();
  EXPECT_EQ(d.Std("Init"), "OK");
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      Client client(d.Uri(), kor::vux::rr::qos::ReplyTime(5000));
      for (int i = 0; i < 150; ++i) {
        const Reply r = t % 2 == 0 ? client.call("StdCmds", "GetState") : client.call("TestCmds", "Ping", {1.0});
        const bool known = r.status == Reply::Status::Ok &&
                           (r.text == "OK" || r.text.rfind("On/", 0) == 0 || r.text.rfind("Request rejected in state On/", 0) == 0);
        (known ? answered : wrong).fetch_add(1);
      }
    });
  }
  Client toggler(d.Uri(), kor::vux::rr::qos::ReplyTime(5000));
  for (int i = 0; i < 20; ++i) {
    toggler.call("StdCmds", i % 2 == 0 ? "Enable" : "Disable");
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 6 * 150);
  EXPECT_EQ(wrong.load(), 0);
  d.Proc().Signal(SIGTERM);
  EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string text;  // expected in the output
};

TEST(DaemonRuntime, ExitStatusAndReport) {
  char pattern[] = "/tmp/qe-testd-sm-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/parallel.xml") << "<scxml><parallel id=\"P\"/></scxml>\n";
  std::ofstream(dir + "/unknown-action.xml")
      << "<scxml><state id=\"Operational\"><onentry><script src=\"ActionsControl.Nothing\"/></onentry></state></scxml>\n";

  // A port that is taken: the daemon cannot bind it.
  zmq::context_t context;
  zmq::socket_t holder(context, zmq::socket_type::router);
  holder.bind("tcp://127.0.0.1:*");
  const std::string taken = holder.get(zmq::sockopt::last_endpoint);
  const std::string takenPort = taken.substr(taken.rfind(':') + 1);

  const std::vector<ExitCase> cases = {
      {"help prints usage and exits 0", {"--help"}, {}, 0, "Usage: qeTestD"},
      {"version exits 0", {"--version"}, {}, 0, "qeTestD 0.4.0-pre1"},
      // The framework's own record first, then main's on the module logger.
      {"refused registration exits 1 with its text", {}, {"QE_TESTD_BAD_REGISTRATION=1"}, 1,
       "ERROR - Key cfg has no root/leaf node(s).\nERROR - Key cfg has no root/leaf node(s)."},
      {"non-standard exception exits 1 with its type", {}, {"QE_TESTD_THROW_INT=1"}, 1,
       "ERROR - Dynamic exception type: int"},
      {"unknown option exits 1", {"--no-such-option"}, {}, 1, "Invalid command line"},
      {"missing configuration file exits 1", {"-c", "no/such/file.yaml"}, {}, 1, "no/such/file.yaml"},
      {"request port in use exits 1", {"-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + takenPort + "/"}, {}, 1,
       "Cannot serve requests on yrk.rr://127.0.0.1:" + takenPort},
      {"missing state chart exits 1", {"-s", "cfg/req_endpoint=", "-s", "cfg/sm_scxml_append=no/such.xml"}, {}, 1,
       "State-machine document \"no/such.xml\" not found"},
      {"element outside the chart subset exits 1",
       {"-s", "cfg/req_endpoint=", "-s", "cfg/sm_scxml_append=" + dir + "/parallel.xml"}, {}, 1, "parallel"},
      {"unknown action exits 1",
       {"-s", "cfg/req_endpoint=", "-s", "cfg/sm_scxml_append=" + dir + "/unknown-action.xml"}, {}, 1,
       "ActionsControl.Nothing"},
      {"bad override exits 1", {"-s", "cfg/job/period_ms=fast"}, {}, 1, "period_ms"},
      {"a lock directory that cannot be made exits 1 with the reason", {}, {"QE_LOCK_DIR=/proc/qe-no-such-dir"}, 1,
       "Cannot open the module lock /proc/qe-no-such-dir/qe-testd.lock: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{BinDir() + "/qeTestD"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(args, c.env);
    EXPECT_EQ(p.Wait(), c.status) << p.Output();
    EXPECT_NE(p.Output().find(c.text), std::string::npos) << p.Output();
  }
  fs::remove_all(dir);
}

// --help names what a daemon reads from its environment, the stand-in's
// settings and those of this system's rules, and where it serves requests
// by default.
TEST(DaemonRuntime, HelpNamesTheEnvironmentAndTheRequestAddress) {
  Process p({BinDir() + "/qeTestD", "--help"});
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  const std::string output = p.Output();
  const auto environment = output.find("\nEnvironment:\n");
  ASSERT_NE(environment, std::string::npos) << output;
  for (const std::string setting : {"QE_REDIS_HOST, QE_REDIS_PORT", "QE_REDIS_USER, QE_REDIS_PASSWORD",
                                    "QE_RESOURCE_PATH", "QE_DDS_DOMAIN", "QE_LOCK_DIR", "QE_LOG_SUMMARY_WINDOW"}) {
    EXPECT_NE(output.find("\n  " + setting + " ", environment), std::string::npos) << setting << "\n" << output;
  }
  EXPECT_NE(output.find("Requests are served on cfg/req_endpoint, by default yrk.rr://127.0.0.1:"), std::string::npos)
      << output;
}

// Frames straight onto the request port: truncated, oversized, garbage,
// unknown names and wrong arguments give an error reply or are dropped, and
// the daemon answers the next proper request.
TEST(DaemonRuntime, BadInputOnTheRequestPort) {
  TestDaemon d;
  ASSERT_TRUE(d.Started()) << d.Proc().Output();

  struct BadCall {
    const char* name;
    const char* service;
    const char* op;
    Arguments args;
    const char* error;
  };
  const std::vector<BadCall> calls = {
      {"unknown service", "NoSuchCmds", "Init", {}, "unknown service \"NoSuchCmds\""},
      {"unknown operation", "StdCmds", "Launch", {}, "unknown operation \"Launch\""},
      {"unknown operation with arguments", "TestCmds", "Launch", {1.0}, "unknown operation \"Launch\""},
      {"text where a number is expected", "TestCmds", "Ping", {std::string("fast")}, "argument 1: expected number"},
      {"missing argument", "TestCmds", "Ping", {}, "takes 1 argument"},
      {"argument too many", "StdCmds", "Init", {1.0}, "takes 0 argument"},
      {"bad log level", "StdCmds", "SetLogLevel", {std::string("LOUD")}, "expected LEVEL"},
      {"log level of an unknown logger", "StdCmds", "SetLogLevel", {std::string("no.such.logger=DEBUG")},
       "no logger of that name"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const Reply r = d.Call(c.service, c.op, c.args);
    EXPECT_EQ(r.status, Reply::Status::Error) << r.text;
    EXPECT_NE(r.text.find(c.error), std::string::npos) << r.text;
  }

  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::dealer);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, 2000);
  socket.connect("tcp://127.0.0.1:" + d.Uri().substr(d.Uri().rfind(':') + 1, d.Uri().size() - d.Uri().rfind(':') - 2));
  kor::vux::rr::wire::Request request;
  request.id = 7;
  request.service = "StdCmds";
  request.operation = "GetState";
  const std::string whole = kor::vux::rr::wire::encodeRequest(request);

  const std::vector<std::pair<const char*, std::string>> frames = {
      {"truncated request", whole.substr(0, whole.size() / 2)},
      {"garbage", std::string("\xff\xfe\x00\x01garbage", 11)},
      {"empty frame", std::string()},
      {"oversized request", std::string(1024 * 1024 + 1000, 'x')},
  };
  for (const auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    socket.send(zmq::buffer(frame), zmq::send_flags::none);
    zmq::message_t reply;
    const auto got = socket.recv(reply);
    if (got) {
      const auto decoded = kor::vux::rr::wire::decodeReply(reply.data(), reply.size());
      EXPECT_FALSE(decoded.ok) << decoded.text;
    }
  }
  // A frame far beyond the limit: ZeroMQ drops the sender, the daemon stays.
  {
    zmq::socket_t big(context, zmq::socket_type::dealer);
    big.set(zmq::sockopt::linger, 0);
    big.connect("tcp://127.0.0.1:" + d.Uri().substr(d.Uri().rfind(':') + 1, d.Uri().size() - d.Uri().rfind(':') - 2));
    big.send(zmq::buffer(std::string(4 * 1024 * 1024, 'y')), zmq::send_flags::none);
    std::this_thread::sleep_for(200ms);
  }
  // Multi-part messages of an unexpected shape are dropped.
  socket.send(zmq::buffer(std::string("a")), zmq::send_flags::sndmore);
  socket.send(zmq::buffer(std::string("b")), zmq::send_flags::sndmore);
  socket.send(zmq::buffer(whole), zmq::send_flags::none);

  EXPECT_EQ(d.Std("GetState"), "On/NotOperational/NotReady");
  EXPECT_FALSE(d.Proc().Exited());
  EXPECT_EQ(d.Std("Exit"), "OK");
  EXPECT_EQ(d.Proc().Wait(), 0) << d.Proc().Output();
}

}  // namespace
