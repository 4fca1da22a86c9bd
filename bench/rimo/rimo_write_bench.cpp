// Writes of a daemon's update cycle to the live-value database, against the
// Redis server of QE_REDIS_HOST / QE_REDIS_PORT (default 127.0.0.1:6379):
//
//   RawPipeline/N    N points as one raw hiredis pipeline of the same
//                    commands (HSET of the value record, PUBLISH of its
//                    announcement), until the last reply: the baseline
//   OutboxCycle/N    N point handles written through an outbox, until the
//                    outbox has sent them all (stored and announced)
//   PlainCycle/N     the same writes on the plain client (each write one
//                    round trip on the writer's thread)
//   LoneWrite/...    one write, from the call until a subscriber has its
//                    announcement: through an outbox, and on the plain client
//
// Compare OutboxCycle with RawPipeline at the same N, and LoneWrite/outbox
// with LoneWrite/plain, within one run; on a shared machine run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving=true
// so that a slow spell does not fall on one benchmark only. OutboxCycle's
// "exchanges" counter is the writer's round trips per cycle.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kor/config/redis/RedisConfigService.hpp>
#include <kor/rimo/redisStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <qe/outbox/Outbox.hpp>
#include <redisServer.hpp>
#include <tixRimo.hpp>

namespace {

using Clock = std::chrono::steady_clock;

const std::string& Server() { return qe::bench::RedisServer(); }

std::shared_ptr<kor::rimo::RedisStore> PlainStore() {
  return std::make_shared<kor::rimo::RedisStore>(
      std::make_shared<kor::rimo::redis::RedisClient>(kor::rimo::redis::ParseAddress(Server())));
}

// The handles of N points of `store` (made once, as a daemon's first cycle
// would), with their caches filled.
std::vector<std::shared_ptr<kor::rimo::TixRimoDataPoint<double>>> Points(std::size_t n) {
  kor::rimo::TixRimo rimo;
  std::vector<std::shared_ptr<kor::rimo::TixRimoDataPoint<double>>> points;
  for (std::size_t i = 0; i < n; ++i) {
    const kor::vux::Uri uri("/bench/rimo/cycle/p" + std::to_string(i));
    if (!rimo.DataPointExists(uri)) rimo.CreateDataPointByValue<double>(uri, 0.0, kor::rimo::TixRimoDpQuality(0));
    points.push_back(rimo.GetDataPoint<double>(uri));
    points.back()->WriteValue(0.0, 0, kor::rimo::TixRimoDpQuality(0), false);
  }
  return points;
}

void Setup() {
  static const bool done = [] {
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    kor::config::redis::UseRedisConfigService(Server());
    return true;
  }();
  (void)done;
}

void BM_RawPipeline(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto address = kor::rimo::redis::ParseAddress(Server());
  redisContext* raw = redisConnect(address.host.c_str(), address.port);
  if (raw == nullptr || raw->err) {
    state.SkipWithError("no Redis server");
    return;
  }
  // The commands a handle's write sends: the value record and a message of
  // the size of a serialized double.
  std::vector<std::string> keys, channels;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back("rimo:val:/bench/rimo/raw/p" + std::to_string(i));
    channels.push_back("rimo:ann:/bench/rimo/raw/p" + std::to_string(i));
  }
  const std::string message(68, 'm');
  long v = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string ts = std::to_string(1700000000000000000LL + v);
      const std::string text = std::to_string(static_cast<double>(v++));
      const char* hset[] = {"HSET", keys[i].c_str(), "type", "7", "ts", ts.c_str(), "quality", "0", "loc", "0",
                            "trace", "", "slices", "0", "esize", "8", "ecount", "1", "bin", "12345678",
                            "text", text.c_str(), "key", ""};
      std::size_t hsetLengths[24];
      for (int k = 0; k < 24; ++k) hsetLengths[k] = std::char_traits<char>::length(hset[k]);
      redisAppendCommandArgv(raw, 24, hset, hsetLengths);
      const char* publish[] = {"PUBLISH", channels[i].c_str(), message.c_str()};
      const std::size_t publishLengths[] = {7, channels[i].size(), message.size()};
      redisAppendCommandArgv(raw, 3, publish, publishLengths);
    }
    for (std::size_t k = 0; k < 2 * n; ++k) {
      void* reply = nullptr;
      if (redisGetReply(raw, &reply) != REDIS_OK) {
        state.SkipWithError("the pipeline failed");
        break;
      }
      freeReplyObject(reply);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  redisFree(raw);
}

void Cycle(benchmark::State& state, const std::shared_ptr<kor::rimo::RimoStore>& store,
           const std::function<void()>& sent) {
  Setup();
  kor::rimo::InstallStore(store);
  const auto points = Points(static_cast<std::size_t>(state.range(0)));
  sent();
  long v = 0;
  for (auto _ : state) {
    for (const auto& point : points) {
      point->WriteValue(static_cast<double>(v), 1700000000000000000LL + v, kor::rimo::TixRimoDpQuality(0), false);
      ++v;
    }
    sent();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  kor::rimo::InstallStore(nullptr);
}

void BM_OutboxCycle(benchmark::State& state) {
  auto outbox = std::make_shared<qe::outbox::Outbox>(PlainStore());
  std::optional<std::uint64_t> before;
  Cycle(state, outbox, [&] {
    if (!outbox->Flush(Clock::now() + std::chrono::seconds(30))) state.SkipWithError("not sent");
    if (!before) before = outbox->counts().exchanges;
  });
  // The writer's round trips per cycle.
  state.counters["exchanges"] = benchmark::Counter(static_cast<double>(outbox->counts().exchanges - before.value_or(0)),
                                                   benchmark::Counter::kAvgIterations);
  outbox->End(Clock::now() + std::chrono::seconds(5));
}

void BM_PlainCycle(benchmark::State& state) {
  Cycle(state, PlainStore(), [] {});
}

void LoneWrite(benchmark::State& state, const std::shared_ptr<kor::rimo::RimoStore>& store,
               const std::function<void()>& sent) {
  Setup();
  kor::rimo::InstallStore(store);
  const auto point = Points(1).front();
  // The point's first writes are announced before the subscription: the
  // subscriber hears only the writes timed below.
  sent();
  // A generous time-out: on a busy machine the subscription's confirmation
  // may take longer than a command's usual one.
  auto address = kor::rimo::redis::ParseAddress(Server());
  address.timeout = std::chrono::seconds(10);
  kor::rimo::redis::Subscriber subscriber(address,
                                          {kor::rimo::AnnouncementChannelForPath(std::string(point->uri.path()))});
  long v = 0;
  for (auto _ : state) {
    point->WriteValue(static_cast<double>(v), v, kor::rimo::TixRimoDpQuality(0), false);
    ++v;
    if (!subscriber.Next(std::chrono::seconds(10))) {
      state.SkipWithError("no announcement");
      break;
    }
  }
  kor::rimo::InstallStore(nullptr);
}

void BM_LoneWrite_Outbox(benchmark::State& state) {
  auto outbox = std::make_shared<qe::outbox::Outbox>(PlainStore());
  LoneWrite(state, outbox, [&] {
    if (!outbox->Flush(Clock::now() + std::chrono::seconds(30))) state.SkipWithError("not sent");
  });
  outbox->End(Clock::now() + std::chrono::seconds(5));
}

void BM_LoneWrite_Plain(benchmark::State& state) {
  LoneWrite(state, PlainStore(), [] {});
}

}  // namespace

BENCHMARK(BM_RawPipeline)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_OutboxCycle)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PlainCycle)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_LoneWrite_Outbox)->UseRealTime();
BENCHMARK(BM_LoneWrite_Plain)->UseRealTime();

BENCHMARK_MAIN();
