// A daemon's writes as the live-value database and its subscribers see them:
// the daemon runs with -a against a Redis server of the test's own, from its
// start to SIGTERM, twenty times, each time under a prefix of its own, with
// MONITOR and a subscriber on every channel watching; and a few times more
// against a server that runs no scripts (the user's scripting taken away by
// an ACL, or a server without EVAL), where the same holds.
//
//   - Every state the daemon passes through is stored and announced, in
//     order: the point's default, NotReady, Ready, Operational, Off.
//   - Every value stored is announced, before the point's next value is
//     stored, with the stored value's time stamp and quality; as many
//     announcements as stores.
//   - Per point, the stored time stamps never go back.
//   - A point the daemon creates shows the creation order: its description,
//     the metadata's default value (quality 2), the creation message on
//     channel type 1, then the value written.
//   - A subscriber receives exactly the messages published, in order.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/tixRimoSerializationUtil.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/fixedSegments.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/redis.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using qe::testsupport::loopbackEndpoint;
using qe::testsupport::MonitoredCommand;
using qe::testsupport::Process;
using qe::testsupport::segmentExists;
using qe::testsupport::ServerWithoutEval;
using qe::testsupport::unlinkFixedSegments;
using qe::testsupport::waitFor;
namespace rr = kor::rimo::redis;

// How the server runs scripts.
enum class Scripts { Run, RefusedByAcl, Unknown };

struct DaemonCase {
  std::string program;
  std::string module;
  bool simulator;                  // needs qeProfiSim on the fixed segments
  std::vector<std::string> extra;  // its endpoints, "key=" and a path
  Scripts scripts = Scripts::Run;
  int runs = 20;
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.program; }


// One write of the daemon, as the server ran it.
struct Op {
  enum class Kind { Described, Stored, Announced, Created } kind;
  std::string path;                           // "/it/<tag>/<module>/..."
  std::map<std::string, std::string> fields;  // Stored
  std::string payload;                        // Announced
};

const char* Name(Op::Kind k) {
  switch (k) {
    case Op::Kind::Described: return "description";
    case Op::Kind::Stored: return "store";
    case Op::Kind::Announced: return "announcement";
    case Op::Kind::Created: return "creation message";
  }
  return "?";
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The daemon's writes below `base` ("/it/<tag>/"), in the server's order.
std::vector<Op> WritesBelow(const std::vector<MonitoredCommand>& commands, const std::string& base) {
  const std::string value = "rimo:val:" + base, announcement = "rimo:ann:" + base,
                    description = "config:redis:/rimo/datapoints" + base;
  std::vector<Op> ops;
  for (const auto& c : commands) {
    if (c.args.size() < 3) continue;
    const std::string& verb = c.args[0];
    const std::string& key = c.args[1];
    if (verb == "HSET" && StartsWith(key, value)) {
      Op op{Op::Kind::Stored, key.substr(9), {}, {}};
      for (std::size_t i = 2; i + 1 < c.args.size(); i += 2) op.fields[c.args[i]] = c.args[i + 1];
      ops.push_back(std::move(op));
    } else if (verb == "PUBLISH" && StartsWith(key, announcement)) {
      ops.push_back(Op{Op::Kind::Announced, key.substr(9), {}, c.args[2]});
    } else if (verb == "PUBLISH" && key == "rimo:ch:1") {
      const auto at = c.args[2].find(" tix.rimo:" + base);
      if (at != std::string::npos) ops.push_back(Op{Op::Kind::Created, c.args[2].substr(at + 10), {}, c.args[2]});
    } else if (verb == "SET" && StartsWith(key, description)) {
      ops.push_back(Op{Op::Kind::Described, key.substr(description.size() - base.size()), {}, {}});
    }
  }
  return ops;
}

// What one run showed, for the summary.
struct RunFigures {
  std::size_t stores = 0, announcements = 0, created = 0, received = 0;
};

class DaemonWrites : public ::testing::TestWithParam<DaemonCase> {
 protected:
  void SetUp() override {
    unlinkFixedSegments();
    if (GetParam().scripts == Scripts::Unknown) {
      withoutEval_ = std::make_unique<ServerWithoutEval>();
      server_ = withoutEval_->Address();
    } else {
      redis_ = std::make_unique<qe::testsupport::PrivateRedis>();
      server_ = redis_->Address();
    }
    db_ = std::make_unique<rr::RedisClient>(rr::ParseAddress(server_));
    if (GetParam().scripts == Scripts::RefusedByAcl) db_->Checked({"ACL", "SETUSER", "default", "-@scripting"});
    if (GetParam().simulator) {
      simulator_ = std::make_unique<Process>(std::vector<std::string>{"qeProfiSim"});
      ASSERT_TRUE(waitFor([] { return segmentExists("AzAlt_Cmd"); }, 5s)) << simulator_->err();
    }
  }
  void TearDown() override {
    simulator_.reset();
    db_.reset();
    redis_.reset();
    withoutEval_.reset();
    unlinkFixedSegments();
  }

  // One run from the start to SIGTERM; the checks of the run's writes.
  void Run(int run, RunFigures& total) {
    const DaemonCase& c = GetParam();
    const std::string tag = "order-" + qe::testsupport::uniqueTag();
    const std::string base = "/it/" + tag + "/";
    SCOPED_TRACE("run " + std::to_string(run) + ", prefix " + base);
    RunFigures figures;

    qe::testsupport::Monitor monitor(server_);
    rr::Subscriber subscriber(rr::ParseAddress(server_), {}, {"rimo:*"});
    std::vector<std::string> args = {c.program, "--rimo", server_, "-a",
                                     "-s", "cfg/rimo_uri_prefix=tix.rimo:" + base,
                                     "-s", "cfg/req_endpoint=" + loopbackEndpoint("yrk.rr", ""),
                                     "-s", "cfg/log_properties=" + logProperties_.path()};
    for (const auto& e : c.extra) {
      args.push_back("-s");
      args.push_back(e.substr(0, e.find('=') + 1) + loopbackEndpoint("yrk.ps", e.substr(e.find('=') + 1)));
    }
    Process daemon(args);
    const std::string state = "rimo:val:" + base + c.module + "/mon/state";
    const bool operational = waitFor(
        [&] {
          const auto r = db_->Command({"HGET", state, "text"});
          return !r.isNil() && !r.isError() && r.str() == "On/Operational";
        },
        30s);
    EXPECT_TRUE(operational) << daemon.out() << daemon.err();
    EXPECT_TRUE(daemon.terminate(10s));
    EXPECT_EQ(daemon.exitStatus(), 0);
    const std::string log = daemon.out() + daemon.err();
    EXPECT_EQ(log.find("were not sent before the end"), std::string::npos) << log;
    EXPECT_EQ(log.find(", ERROR,"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused to store"), std::string::npos) << log;
    // A store without scripts is said once, and takes everything by plain
    // commands.
    const std::size_t scriptRefusals = log.find("refused to run the writer's script") == std::string::npos ? 0 : 1;
    EXPECT_EQ(scriptRefusals, c.scripts == Scripts::Run ? 0u : 1u) << log;

    // Everything the daemon sent was run before a mark the test publishes
    // once it has ended: the server runs commands one after the other.
    const std::string mark = "rimo:order-end:" + tag;
    db_->Checked({"PUBLISH", mark, "end"});
    std::vector<MonitoredCommand> commands;
    const auto seen = [&] {
      return std::any_of(commands.begin(), commands.end(), [&](const MonitoredCommand& m) {
        return m.args.size() >= 2 && m.args[0] == "PUBLISH" && m.args[1] == mark;
      });
    };
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !seen() && std::chrono::steady_clock::now() < until;) {
      const auto more = monitor.Take(20ms);
      commands.insert(commands.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(seen()) << "the server's commands did not reach MONITOR";
    const std::vector<Op> ops = WritesBelow(commands, base);
    std::vector<std::pair<std::string, std::string>> published;  // channel, payload
    for (const Op& op : ops) {
      if (op.kind == Op::Kind::Announced) published.emplace_back("rimo:ann:" + op.path, op.payload);
      if (op.kind == Op::Kind::Created) published.emplace_back("rimo:ch:1", op.payload);
    }

    // The states, in order.
    std::vector<std::string> states;
    for (const Op& op : ops) {
      if (op.kind == Op::Kind::Stored && op.path == base + c.module + "/mon/state") states.push_back(op.fields.at("text"));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"", "On/NotOperational/NotReady", "On/NotOperational/Ready",
                                                "On/Operational", "Off"}));

    // Per point: store, announcement of that store, store, ...; and the
    // creation order for every point (each one is new under this prefix).
    std::map<std::string, std::vector<const Op*>> byPath;
    for (const Op& op : ops) byPath[op.path].push_back(&op);
    for (const auto& [path, sequence] : byPath) {
      SCOPED_TRACE(path);
      std::string shape;
      for (const Op* op : sequence) shape += std::string(shape.empty() ? "" : ", ") + Name(op->kind);
      ASSERT_GE(sequence.size(), 6u) << shape;
      EXPECT_EQ(sequence[0]->kind, Op::Kind::Described) << shape;
      EXPECT_EQ(sequence[1]->kind, Op::Kind::Stored) << shape;
      EXPECT_EQ(sequence[1]->fields.at("quality"), "2") << shape;
      EXPECT_EQ(sequence[2]->kind, Op::Kind::Announced) << shape;
      EXPECT_EQ(sequence[3]->kind, Op::Kind::Created) << shape;
      EXPECT_EQ(sequence[4]->kind, Op::Kind::Stored) << shape;
      EXPECT_EQ(sequence[4]->fields.at("quality"), "0") << shape;
      ++figures.created;
      // The stored time stamps never go back.
      long long last = 0;
      for (const Op* op : sequence) {
        if (op->kind != Op::Kind::Stored) continue;
        const long long ts = std::stoll(op->fields.at("ts"));
        EXPECT_GE(ts, last) << "a stored time stamp went back by " << (last - ts) << " ns: " << shape;
        last = ts;
      }
      const Op* stored = nullptr;
      for (std::size_t i = 1; i < sequence.size(); ++i) {
        const Op& op = *sequence[i];
        if (i == 3) continue;  // the creation message
        if (op.kind == Op::Kind::Stored) {
          EXPECT_EQ(stored, nullptr) << "a store not announced before the next store, at " << i << ": " << shape;
          stored = &op;
          ++figures.stores;
          continue;
        }
        ASSERT_EQ(op.kind, Op::Kind::Announced) << "at " << i << ": " << shape;
        ASSERT_NE(stored, nullptr) << "an announcement without a store, at " << i << ": " << shape;
        ++figures.announcements;
        const auto decoded = kor::rimo::DecodePublishedPoint(op.payload);
        ASSERT_TRUE(decoded.has_value()) << "at " << i;
        EXPECT_EQ(std::to_string(decoded->timestamp), stored->fields.at("ts")) << "at " << i;
        EXPECT_EQ(std::to_string(decoded->quality), stored->fields.at("quality")) << "at " << i;
        // A text point's value is in its announcement unless the
        // announcement is a notification only (message type 4).
        if (decoded->messageType != 4 && stored->fields.at("type") == "11") {
          EXPECT_EQ(decoded->value, stored->fields.at("text")) << "at " << i;
        }
        stored = nullptr;
      }
      EXPECT_EQ(stored, nullptr) << "the last store is not announced: " << shape;
    }
    EXPECT_EQ(figures.stores, figures.announcements);

    // What a subscriber received: exactly what was published, in order.
    std::vector<std::pair<std::string, std::string>> received;
    while (const auto m = subscriber.Next(30s)) {
      if (m->channel == mark) break;
      const bool mine = StartsWith(m->channel, "rimo:ann:" + base) ||
                        (m->channel == "rimo:ch:1" && m->payload.find(" tix.rimo:" + base) != std::string::npos);
      if (mine) received.emplace_back(m->channel, m->payload);
    }
    figures.received = received.size();
    EXPECT_EQ(received.size(), published.size());
    EXPECT_TRUE(received == published) << "the subscriber's messages differ from those published";

    qe::testsupport::deleteTaggedQuietly(db_.get(), tag);
    total.stores += figures.stores;
    total.announcements += figures.announcements;
    total.created += figures.created;
    total.received += figures.received;
  }

  qe::testsupport::TempFile logProperties_{
      "log4cplus.rootLogger=INFO, console\n"
      "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
      "log4cplus.appender.console.ImmediateFlush=true\n"
      "log4cplus.appender.console.layout=log4cplus::PatternLayout\n"
      "log4cplus.appender.console.layout.ConversionPattern=%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n\n",
      "qe-order-log"};
  std::unique_ptr<qe::testsupport::PrivateRedis> redis_;
  std::unique_ptr<ServerWithoutEval> withoutEval_;
  std::string server_;
  std::unique_ptr<rr::RedisClient> db_;
  std::unique_ptr<Process> simulator_;
};

TEST_P(DaemonWrites, AreStoredAndAnnouncedInOrderWithTheCreationOrder) {
  RunFigures total;
  const int runs = GetParam().runs;
  for (int run = 1; run <= runs && !HasFatalFailure(); ++run) Run(run, total);
  std::printf("%s, %d runs: %zu points created, %zu values stored, %zu announced, %zu messages received\n",
              GetParam().program.c_str(), runs, total.created, total.stores, total.announcements, total.received);
}

const DaemonCase kTrackEst{"qeTrackEst", "trackest", true, {"cfg/pub/endpoint/track_sv=track_sv"}};
const DaemonCase kAltCtr{"qeAltCtr", "altctr", false, {"cfg/sub/endpoint/alt_sv=alt_sv"}};

DaemonCase Without(DaemonCase c, Scripts scripts) {
  c.scripts = scripts;
  c.runs = 3;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, DaemonWrites,
    ::testing::Values(kTrackEst, kAltCtr, Without(kTrackEst, Scripts::RefusedByAcl),
                      Without(kAltCtr, Scripts::RefusedByAcl), Without(kTrackEst, Scripts::Unknown),
                      Without(kAltCtr, Scripts::Unknown)),
    [](const ::testing::TestParamInfo<DaemonCase>& info) {
      const char* server = info.param.scripts == Scripts::Run            ? ""
                           : info.param.scripts == Scripts::RefusedByAcl ? "_ScriptingRefused"
                                                                         : "_EvalUnknown";
      return info.param.program + server;
    });

}  // namespace
