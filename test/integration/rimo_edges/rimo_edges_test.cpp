// Daemons as processes at the live-value database's edges, each against a
// Redis server of the test's own (or a peer that stands in for one):
//
//   - A peer that accepts every connection and drops it (a load balancer in
//     front of a stopped server, a fixture that writes Redis's "max number
//     of clients reached" first, Redis itself at its client limit) is tried
//     again with the back-off of a store that does not answer: a few
//     connections a second, not hundreds; where the peer said why, its own
//     text is in the log, once as a WARN or an ERROR.
//   - A server that does not let an unauthenticated client in (the default
//     user switched off, no QE_REDIS_USER) is a refused authentication: one
//     ERROR with Redis's NOAUTH that names QE_REDIS_USER and
//     QE_REDIS_PASSWORD, no store said gone and back; once the default user
//     is switched on, one INFO, and the daemon's state is stored.
//   - On an empty store whose replies come 0.5 s and 1 s late, the track
//     pair, the power estimator and the altitude controller, started
//     together, have every point made and their states stored within 15
//     round trips of their start.
//   - A store restarted empty behind 1 s replies gets every value,
//     description and metadata instance of the four back within 15 round
//     trips, and each daemon says the loss, then that the store answers
//     again and that it is slow, before its write-back.
//   - While the store refuses a point's making (a key of another type where
//     the point goes, a user without EXISTS), a backlog is said once and its
//     end once, after the refusal; the keeper writes nothing back for a
//     refused look-up.
//
// QE_RIMO_EDGES_MEASURE=1 follows the starts and the restart for 60 s and
// the peers for 10 s, for figures by hand; the bounds stay as they are.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>
#include <qe/testsupport/closingPeer.hpp>
#include <qe/testsupport/delayProxy.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/fixedSegments.hpp>
#include <qe/testsupport/opcuaServer.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using qe::testsupport::envOr;
using qe::testsupport::freePort;
using qe::testsupport::loopbackEndpoint;
using qe::testsupport::PrivateRedis;
using qe::testsupport::Process;
using qe::testsupport::waitFor;
namespace rr = kor::rimo::redis;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Figures by hand: the starts and the restart followed for 60 s, the peers
// watched for 10 s.
bool Measuring() { return !envOr("QE_RIMO_EDGES_MEASURE").empty(); }

std::string Figure(const std::optional<double>& s) {
  char text[32];
  if (s) {
    std::snprintf(text, sizeof text, "%.1f s", *s);
  } else {
    std::snprintf(text, sizeof text, "never");
  }
  return text;
}

// The lines of `log` from offset `from` on that hold `part` (and, given a
// level, are of that level: "WARN", "INFO", ...), with the offset of each.
struct Line {
  std::size_t at;
  std::string text;
};
std::vector<Line> LinesWith(const std::string& log, const std::string& part, const char* level = nullptr,
                            std::size_t from = 0) {
  std::vector<Line> out;
  for (std::size_t at = from; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.find(part) != std::string::npos &&
        (level == nullptr || line.find(std::string(", ") + level + ", ") != std::string::npos)) {
      out.push_back({at, line});
    }
    at = end + 1;
  }
  return out;
}
std::size_t CountLines(const std::string& log, const std::string& part, const char* level = nullptr,
                       std::size_t from = 0) {
  return LinesWith(log, part, level, from).size();
}

// ---------------------------------------------------------------- daemons

enum class Needs { Nothing, OpcUa, Simulator };

struct DaemonSpec {
  std::string program;
  std::string module;  // "altctr"
  std::string word;    // the unit word of its endpoint keys
  Needs needs;
  std::string operational;  // its state after Enable
  bool hasUpdatePeriod;     // registers "cfg/updaterimo/period_ms"
};

const DaemonSpec kTrackEst{"qeTrackEst", "trackest", "track", Needs::Simulator, "On/Operational", true};
const DaemonSpec kTrackCtr{"qeTrackCtr", "trackctr", "track", Needs::Nothing, "On/Operational/Idle", true};
const DaemonSpec kPowerEst{"qePowerEst", "powerest", "power", Needs::OpcUa, "On/Operational", true};
const DaemonSpec kAltCtr{"qeAltCtr", "altctr", "alt", Needs::Nothing, "On/Operational", false};

// Every line reaches the file when it is written, whatever the daemon's
// default.
const char* const kLogProperties =
    "log4cplus.rootLogger=INFO, console\n"
    "log4cplus.logger.pov=ERROR\n"
    "log4cplus.logger.pov.sm=ERROR\n"
    "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
    "log4cplus.appender.console.ImmediateFlush=true\n"
    "log4cplus.appender.console.layout=log4cplus::PatternLayout\n"
    "log4cplus.appender.console.layout.ConversionPattern=%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n\n";

// The OPC UA test server of the whole binary, started when a daemon first
// needs it.
std::unique_ptr<qe::testsupport::OpcUaServer>& OpcUa() {
  static std::unique_ptr<qe::testsupport::OpcUaServer> server;
  return server;
}
int OpcUaPort() {
  static int port = 0;
  if (!OpcUa()) {
    OpcUa() = std::make_unique<qe::testsupport::OpcUaServer>();
    port = OpcUa()->WaitReady();
  }
  return port;
}

// One daemon started with -a against `rimo`, its points below
// "/it/<tag>/", with `env` added to its environment.
class Daemon {
 public:
  Daemon(const DaemonSpec& spec, const std::string& rimo, const std::string& tag, const std::string& logProperties,
         const std::vector<std::string>& env = {})
      : spec_(spec), port_(freePort()) {
    std::vector<std::string> args = {spec.program, "--rimo", rimo, "-a",
                                     "-s", "cfg/rimo_uri_prefix=tix.rimo:/it/" + tag + "/",
                                     "-s", "cfg/req_endpoint=yrk.rr://127.0.0.1:" + std::to_string(port_) + "/",
                                     "-s", "cfg/log_properties=" + logProperties};
    const auto set = [&](const std::string& key, const std::string& value) {
      args.push_back("-s");
      args.push_back(key + "=" + value);
    };
    if (spec.hasUpdatePeriod) set("cfg/updaterimo/period_ms", "250");
    if (spec.program == "qeTrackEst") {
      set("cfg/pub/endpoint/track_sv", loopbackEndpoint("yrk.ps", "track_sv"));
    } else if (spec.program == "qeTrackCtr") {
      set("cfg/pub/endpoint/track_targ", loopbackEndpoint("yrk.ps", "track_target"));
    } else if (spec.needs == Needs::OpcUa) {
      set("cfg/estimate/opcua/endpoint", "opc.ps://127.0.0.1:" + std::to_string(OpcUaPort()) + "/");
      set("cfg/pub/endpoint/" + spec.word + "_meas", loopbackEndpoint("yrk.ps", spec.word + "_meas"));
      set("cfg/pub/endpoint/" + spec.word + "_sv", loopbackEndpoint("yrk.ps", spec.word + "_sv"));
    } else {
      set("cfg/sub/endpoint/" + spec.word + "_sv", loopbackEndpoint("yrk.ps", spec.word + "_sv"));
    }
    process_ = std::make_unique<Process>(args, env);
    client_ = std::make_unique<kor::vux::rr::Client>("yrk.rr://127.0.0.1:" + std::to_string(port_) + "/",
                                                      kor::vux::rr::qos::ReplyTime(15000));
  }
  ~Daemon() {
    client_.reset();
    if (process_->running()) process_->terminate(15s);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::string Call(const std::string& service, const std::string& op, const kor::vux::rr::Arguments& args = {}) {
    try {
      const auto reply = client_->call(service, op, args, std::chrono::milliseconds(15000));
      return reply.status == kor::vux::rr::Reply::Status::Ok ? reply.text : "ERROR: " + reply.text;
    } catch (const std::exception& e) {
      return std::string("no reply: ") + e.what();
    }
  }
  std::string Std(const std::string& op) { return Call("StdCmds", op); }
  const DaemonSpec& Spec() const { return spec_; }
  Process& Proc() { return *process_; }
  std::string Log() const { return process_->out() + process_->err(); }

 private:
  DaemonSpec spec_;
  int port_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<kor::vux::rr::Client> client_;
};

// CPU seconds the threads of process `pid` named `name` have used so far.
double ThreadCpuSeconds(pid_t pid, const std::string& name) {
  double ticks = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName != name) continue;
    const std::string stat = qe::testsupport::readFile((task.path() / "stat").string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields;  // from the state (field 3) on
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() > 12) ticks += std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------- a peer that accepts and drops

// What a Redis at its client limit writes before it closes.
const std::string kMaxClients = "max number of clients reached";

enum class PeerKind {
  AcceptAndClose,   // a fixture that closes every connection at once
  SaysWhyAndCloses, // a fixture that writes Redis's "-ERR max number of clients reached" first
  RedisAtMaxClients // Redis itself with maxclients 1, the one client the test's own
};

struct PeerCase {
  std::string name;
  PeerKind kind;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }
std::string PeerCaseName(const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; }

class DroppingPeer : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    const PeerCase& c = GetParam();
    if (c.kind == PeerKind::RedisAtMaxClients) {
      redis_ = std::make_unique<PrivateRedis>();
      // The test's connection is the one the server takes: it must not be
      // dropped for a late answer on a busy machine.
      auto address = rr::ParseAddress(redis_->Address());
      address.timeout = 30s;
      db_ = std::make_unique<rr::RedisClient>(address);
      db_->Checked({"CONFIG", "SET", "maxclients", "1"});
      address_ = redis_->Address();
    } else {
      peer_ = std::make_unique<qe::testsupport::ClosingPeer>(
          c.kind == PeerKind::SaysWhyAndCloses ? "-ERR " + kMaxClients + "\r\n" : std::string());
      address_ = peer_->address();
    }
  }
  void TearDown() override {
    daemon_.reset();
    peer_.reset();
    db_.reset();
    redis_.reset();
  }

  // Connections the peer took (or Redis refused) so far.
  std::size_t Connections() {
    if (peer_) return peer_->accepted();
    const long long refused = qe::testsupport::serverInfoNumber(*db_, "rejected_connections");
    return refused < 0 ? 0 : static_cast<std::size_t>(refused);
  }

  std::string address_;
  std::unique_ptr<qe::testsupport::ClosingPeer> peer_;
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<rr::RedisClient> db_;
  qe::testsupport::TempFile logProperties_{kLogProperties, "qe-edges-log"};
  std::string tag_ = "edges-" + qe::testsupport::uniqueTag();
  std::unique_ptr<Daemon> daemon_;
};

// The writer's back-off (100 ms, doubling to 500 ms) holds whatever failed:
// about two connections a second once it has settled, the same for a
// connection dropped after it opened as for one refused. The window starts
// once the daemon answers (its start-up done) and its first connection was
// made.
TEST_P(DroppingPeer, ConnectsAFewTimesASecondAndSaysThePeersText) {
  const PeerCase& c = GetParam();
  const std::size_t before = Connections();
  daemon_ = std::make_unique<Daemon>(kAltCtr, address_, tag_, logProperties_.path());
  ASSERT_TRUE(waitFor([&] { return Connections() > before; }, 20s)) << daemon_->Log();
  ASSERT_TRUE(waitFor([&] { return daemon_->Std("GetState") == kAltCtr.operational; }, 20s)) << daemon_->Log();

  const auto window = Measuring() ? 10s : 3s;
  const std::size_t from = Connections();
  const double cpuFrom = ThreadCpuSeconds(daemon_->Proc().pid(), "RimoOutbox");
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const std::size_t to = Connections();
  const double cpu = ThreadCpuSeconds(daemon_->Proc().pid(), "RimoOutbox") - cpuFrom;
  const double took = Seconds(Clock::now() - start);
  const double perSecond = static_cast<double>(to - from) / took;
  std::printf("%s: %zu connections in %.1f s (%.1f a second); the writer thread used %.1f %% of a core\n",
              c.name.c_str(), to - from, took, perSecond, 100.0 * cpu / took);
  // About two a second once settled; four on average leaves room for the
  // first, shorter pauses and a busy machine. Reconnecting at once makes
  // hundreds.
  EXPECT_LE(perSecond, 4.0) << daemon_->Log();

  if (c.kind != PeerKind::AcceptAndClose) {
    // The peer's own words, said once.
    EXPECT_TRUE(waitFor([&] { return daemon_->Log().find(kMaxClients) != std::string::npos; }, 5s))
        << daemon_->Log();
    const std::string log = daemon_->Log();
    EXPECT_LE(CountLines(log, kMaxClients, "WARN") + CountLines(log, kMaxClients, "ERROR"), 1u) << log;
  }
  EXPECT_EQ(daemon_->Std("Exit"), "OK");
  EXPECT_TRUE(daemon_->Proc().waitExit(10s)) << daemon_->Log();
}

INSTANTIATE_TEST_SUITE_P(Peers, DroppingPeer,
                         ::testing::Values(PeerCase{"AcceptAndClose", PeerKind::AcceptAndClose},
                                           PeerCase{"SaysWhyAndCloses", PeerKind::SaysWhyAndCloses},
                                           PeerCase{"RedisAtMaxClients", PeerKind::RedisAtMaxClients}),
                         PeerCaseName);

// ---------------------------------------------------------------- a server that does not let the client in

// The default user switched off (as the client's README recommends) and the
// daemon started without QE_REDIS_USER: Redis answers every command NOAUTH.
// That is a refused authentication, said as one: one ERROR with Redis's
// text that names the settings to give, and nothing about a store that
// does not answer; once the default user is on again, one INFO, and the
// daemon's state reaches the store.
class NotLetIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon inherits the test's environment: no credentials in it.
    ::unsetenv("QE_REDIS_USER");
    ::unsetenv("QE_REDIS_PASSWORD");
    redis_ = std::make_unique<PrivateRedis>();
    {
      rr::RedisClient setup(rr::ParseAddress(redis_->Address()));
      setup.Checked({"ACL", "SETUSER", "qe-tester", "reset", "on", ">" + kTesterPassword, "~*", "&*", "+@all"});
      setup.Checked({"ACL", "SETUSER", "default", "off"});
    }
    rr::ServerAddress tester = rr::ParseAddress(redis_->Address());
    tester.user = "qe-tester";
    tester.password = kTesterPassword;
    tester.timeout = 30s;
    db_ = std::make_unique<rr::RedisClient>(tester);
  }
  void TearDown() override {
    daemon_.reset();
    db_.reset();
    redis_.reset();
  }
  std::optional<std::string> Text(const std::string& key) {
    try {
      auto r = db_->Command({"HGET", "rimo:val:/it/" + tag_ + "/altctr/" + key, "text"});
      if (r.isNil() || r.isError()) return std::nullopt;
      return r.str();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  const std::string kTesterPassword = "Tester-Pass-4471";
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<rr::RedisClient> db_;
  qe::testsupport::TempFile logProperties_{kLogProperties, "qe-edges-log"};
  std::string tag_ = "noauth-" + qe::testsupport::uniqueTag();
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(NotLetIn, NoauthIsOneRefusedAuthenticationAndItsEndOneInfo) {
  daemon_ = std::make_unique<Daemon>(kAltCtr, redis_->Address(), tag_, logProperties_.path());
  ASSERT_TRUE(waitFor([&] { return daemon_->Log().find("NOAUTH") != std::string::npos; }, 20s)) << daemon_->Log();
  // Refused for a while: the daemon tries again (twice a second) meanwhile.
  std::this_thread::sleep_for(3s);
  const std::string refused = daemon_->Log();
  const auto noauth = LinesWith(refused, "NOAUTH");
  ASSERT_EQ(noauth.size(), 1u) << refused;
  EXPECT_NE(noauth[0].text.find(", ERROR, "), std::string::npos) << "not an ERROR: " << noauth[0].text;
  EXPECT_NE(noauth[0].text.find("QE_REDIS_USER"), std::string::npos) << "QE_REDIS_USER not named: " << noauth[0].text;
  EXPECT_NE(noauth[0].text.find("QE_REDIS_PASSWORD"), std::string::npos)
      << "QE_REDIS_PASSWORD not named: " << noauth[0].text;
  EXPECT_EQ(CountLines(refused, "does not answer"), 0u) << refused;
  EXPECT_EQ(CountLines(refused, "answers in time again"), 0u) << refused;
  EXPECT_EQ(daemon_->Std("GetState"), kAltCtr.operational) << "commands do not wait for the store";

  db_->Checked({"ACL", "SETUSER", "default", "on"});
  const std::string accepted = "accepts the default user again";
  EXPECT_TRUE(waitFor([&] { return Text("mon/state") == kAltCtr.operational; }, 20s)) << daemon_->Log();
  EXPECT_TRUE(waitFor([&] { return CountLines(daemon_->Log(), accepted) >= 1; }, 10s)) << daemon_->Log();
  const std::string log = daemon_->Log();
  EXPECT_EQ(CountLines(log, accepted), 1u) << log;
  EXPECT_EQ(CountLines(log, accepted, "INFO"), 1u) << log;
  EXPECT_EQ(daemon_->Std("Exit"), "OK");
  EXPECT_TRUE(daemon_->Proc().waitExit(10s)) << daemon_->Log();
}

// ---------------------------------------------------------------- an empty store that answers late

// The track pair (the controller given a Preset), the power estimator and
// the altitude controller, each with -a, against a Redis server of the
// test's own behind the tests' delaying proxy (a pipelined batch of replies
// costs one delay).
class FourDaemons : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { OpcUa().reset(); }

  void SetUp() override {
    qe::testsupport::unlinkFixedSegments();
    redis_ = std::make_unique<PrivateRedis>();
    auto address = rr::ParseAddress(redis_->Address());
    address.timeout = 30s;
    db_ = std::make_unique<rr::RedisClient>(address);
    proxy_ = std::make_unique<qe::testsupport::DelayProxy>(address.host, address.port);
    simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
    ASSERT_TRUE(waitFor([] { return qe::testsupport::segmentExists("AzAlt_Cmd"); }, 10s)) << simulator_->err();
    ASSERT_GT(OpcUaPort(), 0) << "the OPC UA test server did not start";
  }
  void TearDown() override {
    Stop();
    simulator_.reset();
    proxy_.reset();
    db_.reset();
    redis_.reset();
    qe::testsupport::unlinkFixedSegments();
  }

  // Starts the four through the proxy, all at once, then gives the track
  // controller its Preset (commands do not wait for the store).
  void Start(const std::string& tag) {
    for (const DaemonSpec* spec : {&kTrackEst, &kTrackCtr, &kPowerEst, &kAltCtr}) {
      daemons_.push_back(std::make_unique<Daemon>(*spec, proxy_->address(), tag, logProperties_.path()));
    }
    Daemon& controller = *daemons_[1];
    ASSERT_TRUE(waitFor([&] { return controller.Std("GetState") == kTrackCtr.operational; }, 30s)) << Logs();
    // A star near the south pole, always about 25 degrees high at the site.
    ASSERT_EQ(controller.Call("TrackCmds", "Preset",
                              kor::vux::rr::Arguments{kor::vux::rr::Record{
                                  {"ra", 0.0}, {"dec", -1.55}, {"epoch", std::string("J2000")}}}),
              "OK")
        << Logs();
  }
  void Stop() { daemons_.clear(); }

  std::string Logs() const {
    std::string out;
    for (const auto& d : daemons_) out += "--- " + d->Spec().program + "\n" + d->Log();
    return out;
  }

  // The keys that match `pattern`, with `prefix` cut off.
  std::set<std::string> Keys(const std::string& pattern, const std::string& prefix = std::string()) {
    std::set<std::string> out;
    try {
      auto keys = db_->Checked({"KEYS", pattern});
      for (std::size_t i = 0; i < keys.size(); ++i) out.insert(rr::Reply::str(keys.element(i)).substr(prefix.size()));
    } catch (const std::exception&) {
    }
    return out;
  }
  // The points stored under `tag`, by module and key ("trackest/mon/state").
  std::set<std::string> Points(const std::string& tag) {
    const std::string prefix = "rimo:val:/it/" + tag + "/";
    return Keys(prefix + "*", prefix);
  }
  static std::size_t Found(const std::set<std::string>& want, const std::set<std::string>& got) {
    return static_cast<std::size_t>(
        std::count_if(want.begin(), want.end(), [&](const std::string& k) { return got.count(k) > 0; }));
  }
  static bool StatesIn(const std::set<std::string>& points) {
    for (const char* module : {"trackest", "trackctr", "powerest", "altctr"}) {
      if (points.count(std::string(module) + "/mon/state") == 0) return false;
    }
    return true;
  }

  // What the four make on a store without delay, once no more points come
  // (taken once per run, on the first test's server, then emptied).
  const std::set<std::string>& Reference() {
    static std::set<std::string> reference;
    if (!reference.empty()) return reference;
    const std::string tag = "reference-" + qe::testsupport::uniqueTag();
    proxy_->setDelay(0ms);
    Start(tag);
    std::set<std::string> last;
    const bool stable = waitFor(
        [&] {
          const auto now = Points(tag);
          const bool same = now.size() > 40 && StatesIn(now) && now == last;
          last = now;
          if (!same) std::this_thread::sleep_for(1500ms);
          return same;
        },
        90s, 0ms);
    Stop();
    db_->Checked({"FLUSHALL"});
    EXPECT_TRUE(stable) << "the points of a start without delay did not settle: " << last.size() << "\n";
    if (stable) reference = last;
    return reference;
  }

  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<rr::RedisClient> db_;
  std::unique_ptr<qe::testsupport::DelayProxy> proxy_;
  std::unique_ptr<Process> simulator_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  qe::testsupport::TempFile logProperties_{kLogProperties, "qe-edges-log"};
  std::string tag_ = "edges-" + qe::testsupport::uniqueTag();
};

class EmptySlowStore : public FourDaemons, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

// Nothing in the store, not even the metadata instances the points'
// descriptions name: the makings of the four go together, a few round
// trips for all of them, so within 15 round trips of the start every point
// that a start without delay makes is there, and every daemon's state.
TEST_P(EmptySlowStore, EveryPointIsMadeWithinFifteenRoundTrips) {
  const auto delay = GetParam();
  const auto& reference = Reference();
  ASSERT_FALSE(reference.empty());
  db_->Checked({"FLUSHALL"});
  proxy_->setDelay(delay);
  // 15 round trips, and 5 s for the start of four processes on a busy
  // machine (the clock runs from before the first is started).
  const auto bound = 15 * delay + 5s;
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Start(tag_));

  std::map<std::string, std::optional<double>> states;
  std::optional<double> complete;
  std::size_t atBound = 0, atEnd = 0;
  const auto follow = Measuring() ? std::max<Clock::duration>(bound, 60s) : Clock::duration(bound);
  for (auto now = Clock::now(); now - start < follow; now = Clock::now()) {
    const double t = Seconds(now - start);
    const auto stored = Points(tag_);
    for (const char* module : {"trackest", "trackctr", "powerest", "altctr"}) {
      if (!states[module] && stored.count(std::string(module) + "/mon/state") > 0) states[module] = t;
    }
    const std::size_t made = Found(reference, stored);
    if (now - start <= bound) atBound = made;
    atEnd = made;
    if (!complete && made == reference.size()) complete = t;
    const bool allStates = std::all_of(states.begin(), states.end(), [](const auto& s) { return s.second.has_value(); });
    if (!Measuring() && complete && states.size() == 4 && allStates) break;
    std::this_thread::sleep_for(100ms);
  }
  std::vector<std::string> missing;
  const auto stored = Points(tag_);
  for (const auto& p : reference) {
    if (stored.count(p) == 0) missing.push_back(p);
  }
  std::printf("empty store, replies %lld ms late: mon/state stored at %s (trackest), %s (trackctr), %s (powerest), "
              "%s (altctr); %zu of %zu points within %.1f s, %zu at +%.0f s, all at %s\n",
              static_cast<long long>(delay.count()), Figure(states["trackest"]).c_str(),
              Figure(states["trackctr"]).c_str(), Figure(states["powerest"]).c_str(), Figure(states["altctr"]).c_str(),
              atBound, reference.size(), Seconds(bound), atEnd, Seconds(Clock::now() - start),
              Figure(complete).c_str());
  const double limit = Seconds(bound);
  for (const char* module : {"trackest", "trackctr", "powerest", "altctr"}) {
    EXPECT_TRUE(states[module] && *states[module] <= limit) << module << "/mon/state stored " << Figure(states[module]);
  }
  EXPECT_TRUE(complete && *complete <= limit)
      << atBound << " of " << reference.size() << " points within " << limit << " s; missing at the end "
      << missing.size() << (missing.empty() ? std::string() : ", the first " + missing.front());
}

INSTANTIATE_TEST_SUITE_P(Delays, EmptySlowStore, ::testing::Values(500ms, 1000ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                           return "Replies" + std::to_string(info.param.count()) + "msLate";
                         });

// The four made on a store without delay, then every reply turns 1 s late
// (each daemon says the store is slow), then the server restarts without
// its data: within 15 round trips every value, description and metadata
// instance is back. Each daemon says the loss first, then, at the first
// answer, that the store answers again and that it is slow, and only then
// what it wrote back.
TEST_F(FourDaemons, AnEmptyRestartBehindASlowStoreIsWrittenBackWithinFifteenRoundTrips) {
  const auto& reference = Reference();
  ASSERT_FALSE(reference.empty());
  ASSERT_NO_FATAL_FAILURE(Start(tag_));
  const std::string values = "rimo:val:/it/" + tag_ + "/";
  const std::string descriptions = "config:redis:/rimo/datapoints/it/" + tag_ + "/";
  const auto owned = [&] {
    std::set<std::string> out = Keys(values + "*");
    for (const auto& k : Keys(descriptions + "*")) out.insert(k);
    for (const auto& k : Keys("metadata:redis:*")) out.insert(k);
    return out;
  };
  // Made, every point of the reference with its description, and settled.
  std::set<std::string> before;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto now = owned();
        const bool same = Found(reference, Points(tag_)) == reference.size() && now == before;
        before = now;
        if (!same) std::this_thread::sleep_for(1500ms);
        return same;
      },
      60s, 0ms))
      << Logs();
  const std::size_t metadata = Keys("metadata:redis:*").size();
  ASSERT_GE(metadata, 2u) << "the text and double types at least";

  proxy_->setDelay(1000ms);
  for (auto& d : daemons_) {
    ASSERT_TRUE(waitFor([&] { return d->Log().find("is slow") != std::string::npos; }, 30s))
        << d->Spec().program << "\n" << d->Log();
  }
  std::vector<std::size_t> from;
  for (auto& d : daemons_) from.push_back(d->Log().size());

  redis_->RestartEmpty();
  const auto start = Clock::now();
  const auto bound = 15 * 1000ms + 5s;  // 15 round trips, 5 s for a busy machine
  const auto follow = Measuring() ? std::max<Clock::duration>(bound, 60s) : Clock::duration(bound);
  std::optional<double> complete;
  std::map<int, std::size_t> at;  // seconds -> records back
  std::size_t back = 0;
  for (auto now = Clock::now(); now - start < follow; now = Clock::now()) {
    back = Found(before, owned());
    for (const int s : {15, 20, 30, 60}) {
      if (now - start <= std::chrono::seconds(s)) at[s] = back;
    }
    if (!complete && back == before.size()) complete = Seconds(now - start);
    if (!Measuring() && complete) break;
    std::this_thread::sleep_for(200ms);
  }
  const auto last = owned();
  const auto count = [&](const std::string& prefix) {
    std::size_t want = 0, got = 0;
    for (const auto& k : before) {
      if (k.rfind(prefix, 0) != 0) continue;
      ++want;
      got += last.count(k);
    }
    return std::to_string(got) + " of " + std::to_string(want);
  };
  std::printf("empty restart, replies 1000 ms late: %zu records (values, descriptions, metadata) before; back %zu at "
              "+15 s, %zu at +20 s, %zu at +30 s, %zu at +60 s, all at %s; at the end values %s, descriptions %s, "
              "metadata %s\n",
              before.size(), at[15], at[20], at[30], at[60], Figure(complete).c_str(), count(values).c_str(),
              count(descriptions).c_str(), count("metadata:redis:").c_str());
  EXPECT_TRUE(complete && *complete <= Seconds(bound))
      << back << " of " << before.size() << " back; values " << count(values) << ", descriptions "
      << count(descriptions) << ", metadata " << count("metadata:redis:");
  for (const char* module : {"trackest", "trackctr", "powerest", "altctr"}) {
    EXPECT_EQ(last.count(values + module + "/mon/state"), 1u) << module;
  }

  // What each daemon said after the restart, in order.
  for (std::size_t i = 0; i < daemons_.size(); ++i) {
    Daemon& d = *daemons_[i];
    SCOPED_TRACE(d.Spec().program);
    const auto said = [&](const std::string& part, std::size_t after) {
      const auto lines = LinesWith(d.Log(), part, nullptr, after);
      return lines.empty() ? std::string::npos : lines.front().at;
    };
    // The lines that say it answers again are other than "does not answer".
    const auto answers = [&](std::size_t after) {
      for (const auto& line : LinesWith(d.Log(), "answers", nullptr, after)) {
        if (line.text.find("does not answer") == std::string::npos) return line.at;
      }
      return std::string::npos;
    };
    EXPECT_TRUE(waitFor([&] { return said("written back", from[i]) != std::string::npos; }, 5s)) << d.Log().substr(from[i]);
    const std::size_t lost = said("does not answer", from[i]);
    ASSERT_NE(lost, std::string::npos) << d.Log().substr(from[i]);
    const std::size_t again = answers(lost);
    const std::size_t slow = said("is slow", lost);
    const std::size_t written = said("written back", from[i]);
    EXPECT_NE(again, std::string::npos) << "no line that it answers again\n" << d.Log().substr(from[i]);
    EXPECT_NE(slow, std::string::npos) << "no line that it is slow\n" << d.Log().substr(from[i]);
    EXPECT_LT(lost, written) << d.Log().substr(from[i]);
    EXPECT_LT(again, written) << d.Log().substr(from[i]);
  }
}

// ---------------------------------------------------------------- a refused making

enum class Refusal {
  AnotherType,  // a text where the point's hash goes: its creation refused
  NoExists,     // the daemons' user without EXISTS: its look-up refused
};

struct RefusalCase {
  std::string name;
  Refusal refusal;
  std::string said;  // a part of the refusal's line
  std::string ended; // a part of the line that says its end
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
std::string RefusalCaseName(const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; }

// The altitude controller on a Redis server of the test's own (no delay)
// that refuses the making of its "mon/state" (and, without EXISTS, of every
// point) for longer than the backlog age (5 s).
class RefusedMaking : public ::testing::TestWithParam<RefusalCase> {
 protected:
  void SetUp() override {
    redis_ = std::make_unique<PrivateRedis>();
    auto address = rr::ParseAddress(redis_->Address());
    address.timeout = 30s;
    db_ = std::make_unique<rr::RedisClient>(address);
  }
  void TearDown() override {
    daemon_.reset();
    db_.reset();
    redis_.reset();
  }
  std::string State() const { return "rimo:val:/it/" + tag_ + "/altctr/mon/state"; }
  std::optional<std::string> StoredState() {
    try {
      auto r = db_->Command({"HGET", State(), "text"});
      if (r.isNil() || r.isError()) return std::nullopt;
      return r.str();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  const std::string kDaemonsPassword = "Daemons-Pass-5319";
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<rr::RedisClient> db_;
  qe::testsupport::TempFile logProperties_{kLogProperties, "qe-edges-log"};
  std::string tag_ = "refused-" + qe::testsupport::uniqueTag();
  std::unique_ptr<Daemon> daemon_;
};

// A backlog that is the refusal's (its held writes wait as long as it
// lasts) is said once, and its end once, after the refusal has ended:
// never "has caught up" while the same writes still wait. The keeper writes
// nothing back for a refused look-up: nothing was lost.
TEST_P(RefusedMaking, TheBacklogIsSaidOnceAndNothingIsWrittenBack) {
  const RefusalCase& c = GetParam();
  std::vector<std::string> env;
  if (c.refusal == Refusal::AnotherType) {
    db_->Checked({"SET", State(), "a text where a point's hash belongs"});
  } else {
    std::vector<std::string> line = qe::testsupport::readmeAclLine(kDaemonsPassword);
    ASSERT_GE(line.size(), 4u) << "no \"ACL SETUSER\" line in the client README";
    const auto exists = std::find(line.begin(), line.end(), "+exists");
    ASSERT_NE(exists, line.end()) << "the README's ACL line grants no EXISTS";
    line.erase(exists);
    db_->Checked(rr::Argv(line.begin(), line.end()));
    env = {"QE_REDIS_USER=" + line[2], "QE_REDIS_PASSWORD=" + kDaemonsPassword};
  }
  daemon_ = std::make_unique<Daemon>(kAltCtr, redis_->Address(), tag_, logProperties_.path(), env);
  const auto log = [&] { return daemon_->Log(); };
  ASSERT_TRUE(waitFor([&] { return CountLines(log(), c.said) >= 1; }, 20s)) << log();
  // The held writes pass the backlog age (5 s) while the refusal lasts;
  // then it is watched a while longer.
  waitFor([&] { return CountLines(log(), "falls behind") >= 1; }, 10s);
  std::this_thread::sleep_for(4s);
  const std::string refused = log();
  const std::size_t behind = CountLines(refused, "falls behind");
  std::printf("%s, refused: %zu \"falls behind\", %zu \"has caught up\", %zu \"written back\"\n", c.name.c_str(),
              behind, CountLines(refused, "has caught up"), CountLines(refused, "written back"));
  EXPECT_LE(behind, 1u) << refused;
  EXPECT_EQ(CountLines(refused, "has caught up"), 0u) << refused;
  EXPECT_EQ(CountLines(refused, "written back"), 0u) << refused;
  EXPECT_FALSE(StoredState() == kAltCtr.operational) << "the cause refused nothing";

  // Lifted: the point is made, the refusal's end said, the backlog's end
  // once.
  if (c.refusal == Refusal::AnotherType) {
    db_->Checked({"DEL", State()});
  } else {
    db_->Checked({"ACL", "SETUSER", "qe-daemons", "+exists"});
  }
  EXPECT_TRUE(waitFor([&] { return StoredState() == kAltCtr.operational; }, 15s)) << log();
  EXPECT_TRUE(waitFor([&] { return CountLines(log(), c.ended) >= 1; }, 10s)) << log();
  // A backlog said (while refused, or as the held writes left) ends once.
  EXPECT_TRUE(waitFor([&] { return CountLines(log(), "has caught up") >= CountLines(log(), "falls behind"); }, 10s))
      << log();
  // Watched a while longer: no second line.
  std::this_thread::sleep_for(2s);
  const std::string after = log();
  EXPECT_LE(CountLines(after, "falls behind"), 1u) << after;
  EXPECT_EQ(CountLines(after, "has caught up"), CountLines(after, "falls behind")) << after;
  if (c.refusal == Refusal::NoExists) {
    EXPECT_EQ(CountLines(after, "written back"), 0u) << after;
  }
  EXPECT_EQ(daemon_->Std("Exit"), "OK");
  EXPECT_TRUE(daemon_->Proc().waitExit(10s)) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedMaking,
    ::testing::Values(RefusalCase{"AnotherType", Refusal::AnotherType, "Failing to create data point", " at last: "},
                      RefusalCase{"NoExists", Refusal::NoExists, "refused to look up", "stores what it refused again"}),
    RefusalCaseName);

}  // namespace
