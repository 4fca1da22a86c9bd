// A daemon's update cycle of N values, stored and announced, timed from its
// first write until the store has answered everything (each cycle starts
// after a pause, as a daemon's does, with the writer idle), in one run and
// paired per size:
//
//   outbox    this tree's outbox (the daemons' writer)
//   plain     the same outbox on a store that refuses scripts: every round
//             by plain commands (the user's scripting is taken away with an
//             ACL while the outbox learns it, then given back)
//   raw       a raw hiredis pipeline of the same commands, one round trip of
//             HSET and PUBLISH per value: the floor
//   baseline  the write-behind store of an earlier build, given with
//             --baseline PROGRAM: this file built against that tree (with
//             QE_RIMO_BENCH_WRITE_BEHIND defined), run as a child that
//             serves the same cycles ("--serve")
//
// Each round runs every variant once per size, in a shuffled order, and
// takes each variant's median cycle; the ratios are taken within a round
// (paired), and their median and range over the rounds is printed, so a
// slow spell of a shared machine falls on the pairs it touched only.
//
//   rimo_cycle_bench [--baseline PROGRAM] [--rounds R] [--sizes 8,32,100,1000]
//
// The server: QE_REDIS_HOST / QE_REDIS_PORT (default 127.0.0.1:6379); the
// plain variant needs the right to change the default user's ACL.
//
// Where the threads run decides much of a cycle's time (a wake-up of an idle
// core costs about as much as a round trip on loopback), and the scheduler
// places them afresh in each run. For figures that repeat, give the server a
// core of its own (taskset) and place the threads with QE_BENCH_PIN=A,B: the
// caller on core A, the store's writer thread on core B (the baseline's too),
// e.g. A,B on two cores (a daemon on an idle machine) and A,A on one.
//
// To build the baseline of commit 69a5e01: a worktree of that commit, this
// file copied to its bench/rimo/, and there
//   add_executable(rimo_cycle_bench rimo_cycle_bench.cpp)
//   target_compile_definitions(rimo_cycle_bench PRIVATE QE_RIMO_BENCH_WRITE_BEHIND=1)
//   target_include_directories(rimo_cycle_bench PRIVATE ${QE_BENCH_HIREDIS_INCLUDE_DIRS})
//   target_link_libraries(rimo_cycle_bench PRIVATE kor_rimo kor_config_redis hiredis)
// with pkg_check_modules(QE_BENCH_HIREDIS REQUIRED hiredis) before it.
#include <hiredis/hiredis.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kor/config/redis/RedisConfigService.hpp>
#include <kor/rimo/redisStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <tixRimo.hpp>
#ifndef QE_RIMO_BENCH_WRITE_BEHIND
#include <qe/outbox/Outbox.hpp>
#include <redisServer.hpp>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The pause before each cycle: the writer has gone to sleep, as between a
// daemon's cycles.
constexpr auto kPause = std::chrono::milliseconds(2);

const std::string& Server() { return qe::bench::RedisServer(); }

std::shared_ptr<kor::rimo::redis::RedisClient> Client() {
  return std::make_shared<kor::rimo::redis::RedisClient>(kor::rimo::redis::ParseAddress(Server()));
}

void Setup() {
  log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
  kor::config::redis::UseRedisConfigService(Server());
}

using Points = std::vector<std::shared_ptr<kor::rimo::TixRimoDataPoint<double>>>;

// The handles of n points below `prefix`, made through the store installed
// now (once, as a daemon's first cycle would), with their caches filled.
Points MakePoints(const std::string& prefix, std::size_t n) {
  kor::rimo::TixRimo rimo;
  Points points;
  for (std::size_t i = 0; i < n; ++i) {
    const kor::vux::Uri uri("/bench/rimo/cycle/" + prefix + "/n" + std::to_string(n) + "/p" + std::to_string(i));
    if (!rimo.DataPointExists(uri)) rimo.CreateDataPointByValue<double>(uri, 0.0, kor::rimo::TixRimoDpQuality(0));
    points.push_back(rimo.GetDataPoint<double>(uri));
  }
  return points;
}

// QE_BENCH_PIN=A,B: the calling thread on core A, the writer thread of the
// store on core B, so that every variant runs with the same placement.
void Pin() {
  const char* pin = std::getenv("QE_BENCH_PIN");
  if (pin == nullptr) return;
  int a = -1, b = -1;
  if (std::sscanf(pin, "%d,%d", &a, &b) != 2) return;
  const auto set = [](pid_t tid, int cpu) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    ::sched_setaffinity(tid, sizeof cpus, &cpus);
  };
  set(0, a);
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "RimoOutbox" || name == "RimoWriteBehind") set(std::atoi(e->d_name), b);
    }
    ::closedir(dir);
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One way of writing a cycle: k cycles of n values, each cycle's time (s).
class Variant {
 public:
  virtual ~Variant() = default;
  virtual std::vector<double> Cycles(std::size_t n, std::size_t k) = 0;
};

// Cycles through a store that writes behind its callers: the points are
// made once per size, then each cycle writes every point and waits until
// the store has sent them all.
class StoreVariant : public Variant {
 public:
  using Flush = std::function<bool()>;
  StoreVariant(std::shared_ptr<kor::rimo::RimoStore> store, std::string prefix, Flush flush)
      : store_(std::move(store)), prefix_(std::move(prefix)), flush_(std::move(flush)) {}

  std::vector<double> Cycles(std::size_t n, std::size_t k) override {
    kor::rimo::InstallStore(store_);
    Pin();
    auto& points = points_[n];
    if (points.empty()) {
      points = MakePoints(prefix_, n);
      flush_();
    }
    std::vector<double> times;
    for (std::size_t c = 0; c < k; ++c) {
      std::this_thread::sleep_for(kPause);
      const auto start = Clock::now();
      for (const auto& point : points) {
        point->WriteValue(static_cast<double>(v_), 1700000000000000000LL + v_, kor::rimo::TixRimoDpQuality(0), false);
        ++v_;
      }
      if (!flush_()) throw std::runtime_error("the cycle was not sent");
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return times;
  }

 private:
  std::shared_ptr<kor::rimo::RimoStore> store_;
  std::string prefix_;
  Flush flush_;
  std::map<std::size_t, Points> points_;
  long v_ = 0;
};

#ifdef QE_RIMO_BENCH_WRITE_BEHIND

std::unique_ptr<Variant> WriterOfThisBuild(std::shared_ptr<kor::rimo::RimoStore>& keep) {
  auto store = std::make_shared<kor::rimo::RedisStore>(Client(), true);
  keep = store;
  return std::make_unique<StoreVariant>(
      store, "base", [store] { return store->Flush(Clock::now() + std::chrono::seconds(30)); });
}

#else

std::unique_ptr<Variant> OutboxVariant(std::shared_ptr<qe::outbox::Outbox> outbox, const std::string& prefix) {
  return std::make_unique<StoreVariant>(
      outbox, prefix, [outbox] { return outbox->Flush(Clock::now() + std::chrono::seconds(30)); });
}

std::unique_ptr<Variant> WriterOfThisBuild(std::shared_ptr<kor::rimo::RimoStore>& keep) {
  auto outbox = std::make_shared<qe::outbox::Outbox>(std::make_shared<kor::rimo::RedisStore>(Client()));
  keep = outbox;
  return OutboxVariant(outbox, "outbox");
}

// An outbox whose connection has learned that the store refuses scripts
// (the ACL is given back once it has: the connection keeps to plain
// commands until it is made again).
std::unique_ptr<Variant> PlainVariant(std::shared_ptr<qe::outbox::Outbox>& keep) {
  auto admin = Client();
  admin->Checked({"ACL", "SETUSER", "default", "-@scripting"});
  auto outbox = std::make_shared<qe::outbox::Outbox>(std::make_shared<kor::rimo::RedisStore>(Client()));
  keep = outbox;
  auto variant = OutboxVariant(outbox, "plain");
  variant->Cycles(8, 3);
  admin->Checked({"ACL", "SETUSER", "default", "+@all"});
  if (outbox->counts().scriptRefusals == 0) throw std::runtime_error("the plain variant's store ran the script");
  return variant;
}

// One round trip of HSET and PUBLISH per value, as a daemon's store at
// 69a5e01 sent them (without waiting for the store before announcing).
class RawVariant : public Variant {
 public:
  RawVariant() {
    const auto address = kor::rimo::redis::ParseAddress(Server());
    raw_ = redisConnect(address.host.c_str(), address.port);
    if (raw_ == nullptr || raw_->err) throw std::runtime_error("no Redis server at " + Server());
  }
  ~RawVariant() override { redisFree(raw_); }

  std::vector<double> Cycles(std::size_t n, std::size_t k) override {
    // The commands a handle's write sends: the value record and a message
    // of the size of a serialized double's announcement.
    std::vector<std::string> keys, channels;
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back("rimo:val:/bench/rimo/cycle/raw/p" + std::to_string(i));
      channels.push_back("rimo:ann:/bench/rimo/cycle/raw/p" + std::to_string(i));
    }
    const std::string message(68, 'm');
    Pin();
    std::vector<double> times;
    for (std::size_t c = 0; c < k; ++c) {
      std::this_thread::sleep_for(kPause);
      const auto start = Clock::now();
      for (std::size_t i = 0; i < n; ++i) {
        const std::string ts = std::to_string(1700000000000000000LL + v_);
        const std::string text = std::to_string(static_cast<double>(v_++));
        const char* hset[] = {"HSET", keys[i].c_str(), "type", "7", "ts", ts.c_str(), "quality", "0", "loc", "0",
                              "trace", "", "slices", "0", "esize", "8", "ecount", "1", "bin", "12345678",
                              "text", text.c_str(), "key", ""};
        std::size_t hsetLengths[24];
        for (int a = 0; a < 24; ++a) hsetLengths[a] = std::char_traits<char>::length(hset[a]);
        redisAppendCommandArgv(raw_, 24, hset, hsetLengths);
        const char* publish[] = {"PUBLISH", channels[i].c_str(), message.c_str()};
        const std::size_t publishLengths[] = {7, channels[i].size(), message.size()};
        redisAppendCommandArgv(raw_, 3, publish, publishLengths);
      }
      for (std::size_t r = 0; r < 2 * n; ++r) {
        void* reply = nullptr;
        if (redisGetReply(raw_, &reply) != REDIS_OK) throw std::runtime_error("the pipeline failed");
        freeReplyObject(reply);
      }
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return times;
  }

 private:
  redisContext* raw_ = nullptr;
  long v_ = 0;
};

// The baseline program as a child: "N K" in, K cycle times out.
class ChildVariant : public Variant {
 public:
  explicit ChildVariant(const std::string& program) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(program.c_str(), program.c_str(), "--serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~ChildVariant() override {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::vector<double> Cycles(std::size_t n, std::size_t k) override {
    std::fprintf(to_, "%zu %zu\n", n, k);
    std::fflush(to_);
    std::vector<double> times;
    char line[1 << 16];
    if (std::fgets(line, sizeof line, from_) == nullptr) throw std::runtime_error("the baseline did not answer");
    std::istringstream in(line);
    for (double t; in >> t;) times.push_back(t);
    if (times.size() != k) throw std::runtime_error(std::string("the baseline failed: ") + line);
    return times;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

#endif

// The cycles a run takes of each size: about the same time per size.
std::size_t CyclesFor(std::size_t n) { return std::max<std::size_t>(10, 2400 / (n + 8)); }

int Serve() {
  std::shared_ptr<kor::rimo::RimoStore> keep;
  auto writer = WriterOfThisBuild(keep);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::size_t n = 0, k = 0;
    if (!(in >> n >> k)) break;
    try {
      std::ostringstream out;
      for (const double t : writer->Cycles(n, k)) out << t << " ";
      std::cout << out.str() << std::endl;
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << std::endl;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Setup();
  std::string baseline;
  int rounds = 15;
  std::vector<std::size_t> sizes = {8, 32, 100, 1000};
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--serve") return Serve();
    if (arg == "--baseline" && a + 1 < argc) {
      baseline = argv[++a];
    } else if (arg == "--rounds" && a + 1 < argc) {
      rounds = std::atoi(argv[++a]);
    } else if (arg == "--sizes" && a + 1 < argc) {
      sizes.clear();
      std::istringstream in(argv[++a]);
      for (std::string s; std::getline(in, s, ',');) sizes.push_back(std::stoul(s));
    } else {
      std::fprintf(stderr, "usage: %s [--baseline PROGRAM] [--rounds R] [--sizes N,N,...]\n", argv[0]);
      return 2;
    }
  }
#ifdef QE_RIMO_BENCH_WRITE_BEHIND
  std::fprintf(stderr, "this build only serves cycles as a baseline (--serve)\n");
  return 2;
#else
  std::shared_ptr<kor::rimo::RimoStore> keepOutbox;
  std::shared_ptr<qe::outbox::Outbox> keepPlain;
  std::map<std::string, std::unique_ptr<Variant>> variants;
  variants["plain"] = PlainVariant(keepPlain);
  variants["outbox"] = WriterOfThisBuild(keepOutbox);
  variants["raw"] = std::make_unique<RawVariant>();
  if (!baseline.empty()) variants["baseline"] = std::make_unique<ChildVariant>(baseline);
  const auto outbox = std::dynamic_pointer_cast<qe::outbox::Outbox>(keepOutbox);

  // Per size and variant: each round's median cycle.
  std::map<std::size_t, std::map<std::string, std::vector<double>>> medians;
  std::map<std::size_t, double> exchanges;
  std::mt19937 shuffle(12345);
  for (int round = 0; round <= rounds; ++round) {
    for (const std::size_t n : sizes) {
      std::vector<std::string> order;
      for (const auto& [name, variant] : variants) order.push_back(name);
      std::shuffle(order.begin(), order.end(), shuffle);
      for (const auto& name : order) {
        const auto before = outbox->counts().exchanges;
        const double m = Median(variants[name]->Cycles(n, CyclesFor(n)));
        // Round 0 warms up (points made, connections opened).
        if (round == 0) continue;
        medians[n][name].push_back(m);
        if (name == "outbox") {
          exchanges[n] += static_cast<double>(outbox->counts().exchanges - before) / CyclesFor(n);
        }
      }
    }
  }
  const auto ratio = [&](std::size_t n, const std::string& a, const std::string& b) {
    std::vector<double> r;
    const auto& x = medians[n][a];
    const auto& y = medians[n][b];
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) r.push_back(x[i] / y[i]);
    std::sort(r.begin(), r.end());
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f (%4.2f-%4.2f)", Median(r), r.front(), r.back());
    return std::string(text);
  };
  std::printf("server %s, %d rounds; per size: median cycle (us), then ratios, median (range) over the rounds\n",
              Server().c_str(), rounds);
  for (const std::size_t n : sizes) {
    std::printf("N=%-5zu", n);
    for (const auto& [name, all] : medians[n]) std::printf("  %s %.0f", name.c_str(), Median(all) * 1e6);
    std::printf("  exchanges/cycle %.2f\n", exchanges[n] / rounds);
    std::printf("         outbox/raw %s  plain/raw %s  outbox/plain %s", ratio(n, "outbox", "raw").c_str(),
                ratio(n, "plain", "raw").c_str(), ratio(n, "outbox", "plain").c_str());
    if (!baseline.empty()) {
      std::printf("  baseline/raw %s  outbox/baseline %s  plain/baseline %s", ratio(n, "baseline", "raw").c_str(),
                  ratio(n, "outbox", "baseline").c_str(), ratio(n, "plain", "baseline").c_str());
    }
    std::printf("\n");
  }
  for (auto& [name, variant] : variants) variant.reset();
  kor::rimo::InstallStore(nullptr);
  return 0;
#endif
}
