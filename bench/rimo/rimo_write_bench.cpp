// Writes per second to an existing live-value database point through its
// handle, next to raw SET round trips to the same Redis server in the same
// run; then the same writes on a store that writes behind (as a daemon's
// does), counted until the store has sent them all. Server: QE_REDIS_HOST /
// QE_REDIS_PORT (default 127.0.0.1:6379).
//
//   rimo_write_bench [seconds per round, default 2]

#include <hiredis/hiredis.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <kor/config/redis/RedisConfigService.hpp>
#include <kor/rimo/redisStore.hpp>
#include <kor/rimo/rimoBackend.hpp>

#include <tixRimo.hpp>

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

// Runs op repeatedly for `seconds`; returns operations per second.
template <typename F>
double rate(double seconds, F&& op) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long n = 0;
    const auto start = Clock::now();
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) op(n++);
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::string host = env("QE_REDIS_HOST", "127.0.0.1");
    const int port = std::atoi(env("QE_REDIS_PORT", "6379").c_str());
    const std::string server = host + ":" + std::to_string(port);

    kor::rimo::UseRedisServer(server);
    kor::config::redis::UseRedisConfigService(server);
    kor::rimo::TixRimo rimo;
    const kor::vux::Uri uri("/bench/rimo/write");
    if (!rimo.DataPointExists(uri)) rimo.CreateDataPointByValue<double>(uri, 0.0, kor::rimo::TixRimoDpQuality(0));
    auto point = rimo.GetDataPoint<double>(uri);
    point->WriteValue(0.0, 0, kor::rimo::TixRimoDpQuality(0), false);   // fills the caches

    redisContext* raw = redisConnect(host.c_str(), port);
    if (!raw || raw->err) {
        std::fprintf(stderr, "cannot connect to Redis at %s\n", server.c_str());
        return 1;
    }
    const std::string key = "bench:rimo:raw";
    auto rawSet = [&](long i) {
        const std::string value = std::to_string(static_cast<double>(i));
        const char* args[3] = {"SET", key.c_str(), value.c_str()};
        size_t lens[3] = {3, key.size(), value.size()};
        auto* r = static_cast<redisReply*>(redisCommandArgv(raw, 3, args, lens));
        if (!r) std::abort();
        freeReplyObject(r);
    };
    auto handleWrite = [&](long i) {
        point->WriteValue(static_cast<double>(i), i, kor::rimo::TixRimoDpQuality(0), false);
    };

    // Alternate the two, keep the best round of each.
    double bestRaw = 0, bestHandle = 0;
    for (int round = 0; round < 3; ++round) {
        bestRaw = std::max(bestRaw, rate(seconds, rawSet));
        bestHandle = std::max(bestHandle, rate(seconds, handleWrite));
    }
    std::printf("server %s\n", server.c_str());
    std::printf("raw hiredis SET round trips : %10.0f /s\n", bestRaw);
    std::printf("handle WriteValue           : %10.0f /s\n", bestHandle);
    std::printf("ratio handle / raw          : %10.2f\n", bestHandle / bestRaw);

    // The same writes on a store that writes behind: a round's rate counts
    // until the store has sent everything written in it.
    auto behind = std::make_shared<kor::rimo::RedisStore>(
        std::make_shared<kor::rimo::redis::RedisClient>(kor::rimo::redis::ParseAddress(server)), true);
    kor::rimo::InstallStore(behind);
    auto behindPoint = rimo.GetDataPoint<double>(uri);
    behindPoint->WriteValue(0.0, 0, kor::rimo::TixRimoDpQuality(0), false);
    double bestBehind = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        long written = 0;
        rate(seconds, [&](long i) {
            behindPoint->WriteValue(static_cast<double>(i), i, kor::rimo::TixRimoDpQuality(0), false);
            ++written;
        });
        behind->Flush(Clock::now() + std::chrono::seconds(10));
        const double all = written / std::chrono::duration<double>(Clock::now() - start).count();
        bestBehind = std::max(bestBehind, all);
    }
    behind->Shutdown(Clock::now());
    std::printf("write-behind WriteValue     : %10.0f /s (until sent)\n", bestBehind);
    std::printf("ratio write-behind / raw    : %10.2f\n", bestBehind / bestRaw);

    const char* del[2] = {"DEL", key.c_str()};
    size_t dlens[2] = {3, key.size()};
    freeReplyObject(redisCommandArgv(raw, 2, del, dlens));
    redisFree(raw);
    return 0;
}
