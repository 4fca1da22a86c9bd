// A daemon's cycle of N values (N distinct points, each written every cycle)
// at a steady rate through a store whose replies come late: the outbox of
// this tree in-process, in front of a Redis server reached through the
// tests' delaying proxy (a pipelined batch of replies costs one delay, as on
// a distant or busy server). Whether the outbox keeps up: per delay and
// size,
//
//   accepted  values the cycles wrote (the outbox's count)
//   stored    values the store took during the run, and after it once
//             everything waiting was sent
//   dropped   values dropped: older values of a point past the bound
//             (Counts::coalesced)
//   age       how old the oldest of a few points' stored values was (its
//             `ts` against this host's clock, read every 200 ms on a
//             connection of its own straight to the server): at the end of
//             the run, and at most during it
//
// and, for each size, the ratios of its age and of its stored share to the
// baseline, a cycle of 32 values (the largest round that leaves as one
// script call) through the same delay in the same run.
//
//   rimo_backlog_bench [--delays 200,1000] [--sizes 32,40,100] [--seconds 20] [--hz 20]
//
// The server: QE_REDIS_HOST / QE_REDIS_PORT (default 127.0.0.1:6379). The
// points go below "/bench/rimo/backlog/" and stay there.
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kor/config/redis/RedisConfigService.hpp>
#include <kor/rimo/redisStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <qe/outbox/Outbox.hpp>
#include <redisServer.hpp>
#include <qe/testsupport/delayProxy.hpp>
#include <tixRimo.hpp>

namespace {

using Clock = std::chrono::steady_clock;
namespace rr = kor::rimo::redis;

const std::string& Server() { return qe::bench::RedisServer(); }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using Points = std::vector<std::shared_ptr<kor::rimo::TixRimoDataPoint<double>>>;

// The handles of n points made through the store installed now.
Points MakePoints(std::size_t n, std::vector<std::string>& keys) {
  kor::rimo::TixRimo rimo;
  Points points;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = "/bench/rimo/backlog/n" + std::to_string(n) + "/p" + std::to_string(i);
    const kor::vux::Uri uri(path);
    if (!rimo.DataPointExists(uri)) rimo.CreateDataPointByValue<double>(uri, 0.0, kor::rimo::TixRimoDpQuality(0));
    points.push_back(rimo.GetDataPoint<double>(uri));
    keys.push_back("rimo:val:" + path);
  }
  return points;
}

struct Result {
  std::size_t n = 0;
  std::chrono::milliseconds delay{0};
  std::uint64_t accepted = 0;
  std::uint64_t storedInRun = 0;
  std::uint64_t storedAfter = 0;
  std::uint64_t dropped = 0;
  std::uint64_t exchanges = 0;
  double ageAtEnd = 0;  // s; -1 when a sampled point was never stored
  double ageMax = 0;
  double drain = 0;  // s from the end of the run until everything was sent
};

// The oldest stored value among `sample` (s), from a connection straight to
// the server; -1 when it cannot be read.
double OldestAge(rr::RedisClient& direct, const std::vector<std::string>& sample) {
  std::vector<rr::Argv> commands;
  for (const auto& key : sample) commands.push_back({"HGET", key, "ts"});
  try {
    auto replies = direct.Pipeline(commands);
    const std::int64_t now = NowNs();
    std::int64_t oldest = now;
    for (const auto& r : replies) {
      if (!r.isString()) return -1;
      oldest = std::min(oldest, static_cast<std::int64_t>(std::stoll(r.str())));
    }
    return static_cast<double>(now - oldest) / 1e9;
  } catch (const std::exception&) {
    return -1;
  }
}

Result Run(qe::testsupport::DelayProxy& proxy, std::size_t n, std::chrono::milliseconds delay, double seconds,
           double hz) {
  Result result;
  result.n = n;
  result.delay = delay;
  proxy.setDelay(std::chrono::milliseconds(0));
  auto outbox = std::make_shared<qe::outbox::Outbox>(
      std::make_shared<kor::rimo::RedisStore>(std::make_shared<rr::RedisClient>(rr::ParseAddress(proxy.address()))));
  kor::rimo::InstallStore(outbox);
  std::vector<std::string> keys;
  const Points points = MakePoints(n, keys);
  // Every point fresh before the run.
  for (const auto& point : points) point->WriteValue(0.0, NowNs(), kor::rimo::TixRimoDpQuality(0), false);
  if (!outbox->Flush(Clock::now() + std::chrono::seconds(60))) throw std::runtime_error("the first values were not sent");

  std::vector<std::string> sample;
  for (const std::size_t i : {std::size_t{0}, n / 4, n / 2, 3 * n / 4, n - 1}) sample.push_back(keys[i]);
  rr::RedisClient direct(rr::ParseAddress(Server()));

  proxy.setDelay(delay);
  const auto before = outbox->counts();
  std::atomic<bool> running{true};
  std::mutex mutex;
  double ageMax = 0;
  std::thread sampler([&] {
    while (running) {
      const double age = OldestAge(direct, sample);
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (age >= 0) ageMax = std::max(ageMax, age);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
  const auto cycles = static_cast<std::size_t>(seconds * hz);
  const auto start = Clock::now();
  double v = 0;
  for (std::size_t c = 0; c < cycles; ++c) {
    std::this_thread::sleep_until(start + static_cast<long>(c) * period);
    const std::int64_t stamp = NowNs();
    for (const auto& point : points) point->WriteValue(v++, stamp, kor::rimo::TixRimoDpQuality(0), false);
  }
  std::this_thread::sleep_until(start + static_cast<long>(cycles) * period);
  running = false;
  sampler.join();
  const double ageAtEnd = OldestAge(direct, sample);
  const auto atEnd = outbox->counts();
  const auto ended = Clock::now();
  outbox->Flush(Clock::now() + std::chrono::seconds(300));
  result.drain = std::chrono::duration<double>(Clock::now() - ended).count();
  const auto after = outbox->counts();
  result.accepted = atEnd.accepted - before.accepted;
  result.storedInRun = atEnd.stored - before.stored;
  result.storedAfter = after.stored - before.stored;
  result.dropped = after.coalesced - before.coalesced;
  result.exchanges = atEnd.exchanges - before.exchanges;
  result.ageAtEnd = ageAtEnd;
  {
    std::lock_guard<std::mutex> lock(mutex);
    result.ageMax = std::max(ageMax, ageAtEnd);
  }
  proxy.setDelay(std::chrono::milliseconds(0));
  kor::rimo::InstallStore(nullptr);
  outbox->End(Clock::now() + std::chrono::seconds(5));
  return result;
}

std::vector<long> List(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s, ',');) out.push_back(std::stol(s));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
  std::vector<long> delays = {200, 1000};
  std::vector<long> sizes = {32, 40, 100};
  double seconds = 20, hz = 20;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--delays" && a + 1 < argc) {
      delays = List(argv[++a]);
    } else if (arg == "--sizes" && a + 1 < argc) {
      sizes = List(argv[++a]);
    } else if (arg == "--seconds" && a + 1 < argc) {
      seconds = std::atof(argv[++a]);
    } else if (arg == "--hz" && a + 1 < argc) {
      hz = std::atof(argv[++a]);
    } else {
      std::fprintf(stderr, "usage: %s [--delays MS,...] [--sizes N,...] [--seconds S] [--hz HZ]\n", argv[0]);
      return 2;
    }
  }
  kor::config::redis::UseRedisConfigService(Server());
  const auto address = rr::ParseAddress(Server());
  qe::testsupport::DelayProxy proxy(address.host, address.port);

  std::printf("server %s through a delaying proxy; cycles of N values at %.0f Hz for %.0f s; the baseline N=32\n",
              Server().c_str(), hz, seconds);
  std::printf("%6s %5s %9s %9s %9s %9s %8s %8s %8s %8s %10s %10s\n", "delay", "N", "accepted", "stored", "stored+",
              "dropped", "exch/s", "age end", "age max", "drain", "age/base", "share/base");
  for (const long delay : delays) {
    std::map<std::size_t, Result> results;
    for (const long n : sizes) {
      results[static_cast<std::size_t>(n)] =
          Run(proxy, static_cast<std::size_t>(n), std::chrono::milliseconds(delay), seconds, hz);
    }
    const auto base = results.find(32);
    for (const long n : sizes) {
      const Result& r = results[static_cast<std::size_t>(n)];
      const auto share = [](const Result& x) {
        return x.accepted == 0 ? 0.0 : static_cast<double>(x.storedInRun) / static_cast<double>(x.accepted);
      };
      char ageRatio[16] = "-", shareRatio[16] = "-";
      if (base != results.end() && base->second.ageMax > 0) {
        std::snprintf(ageRatio, sizeof ageRatio, "%.2f", r.ageMax / base->second.ageMax);
      }
      if (base != results.end() && share(base->second) > 0) {
        std::snprintf(shareRatio, sizeof shareRatio, "%.2f", share(r) / share(base->second));
      }
      std::printf("%4ldms %5zu %9llu %9llu %9llu %9llu %8.1f %7.2fs %7.2fs %7.2fs %10s %10s\n", delay, r.n,
                  static_cast<unsigned long long>(r.accepted), static_cast<unsigned long long>(r.storedInRun),
                  static_cast<unsigned long long>(r.storedAfter), static_cast<unsigned long long>(r.dropped),
                  static_cast<double>(r.exchanges) / seconds, r.ageAtEnd, r.ageMax, r.drain, ageRatio, shareRatio);
      std::fflush(stdout);
    }
  }
  std::printf("stored: during the run; stored+: once everything waiting was sent; age: of the oldest of 5 sampled "
              "points, at the end and at most (the ratios: age max and stored share against N=32)\n");
  return 0;
}
