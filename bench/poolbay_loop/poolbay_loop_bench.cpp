// Wake-up lateness of memcontrol_loop on a TAI grid, next to a plain absolute
// clock_nanosleep on the same grid, with and without real-time priority.
//
//   poolbay_loop_bench [seconds-per-case]   (default 1.5)
//
// Lateness = TAI time read right after waking minus the grid point the wake
// belongs to. Each case runs on a thread pinned to the highest allowed CPU;
// the real-time cases take SCHED_FIFO priority 80 when the host permits it.
// The first 5 wakes of every case are warm-up and not counted.
#include "poolbay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kWarmUp = 5;

int64_t taiNow()
{
    timespec ts;
    memtime_tai_timespec(&ts);
    return memtime_timespec_to_nano(ts);
}

struct Samples {
    int64_t interval = 0;
    size_t wanted = 0;
    int64_t lastEnd = 0;  // TAI ns when the previous pass ended
    std::vector<int64_t> lateness;
};

// The grid point a wait that began at t aims for: the next multiple of the
// interval strictly after t. (The loop adds its lead, at most 1/30 of the
// interval, which moves the target only when t lies that close to a point.)
int64_t nextGridPoint(int64_t t, int64_t interval)
{
    const int64_t q = t + 1;
    return q + interval - memtime_remint64(q, interval);
}

int recordWake(void *ctx)
{
    auto *s = static_cast<Samples *>(ctx);
    const int64_t now = taiNow();
    s->lateness.push_back(now - nextGridPoint(s->lastEnd, s->interval));
    s->lastEnd = taiNow();
    return s->lateness.size() >= s->wanted ? 1 : 0;
}

// The same grid by hand: absolute sleep on the TAI clock until the next
// multiple of the interval, no lead, no spin.
void plainSleepLoop(Samples &s)
{
    const int clk = memtime_tai_clock_gettime_clkid();
    const int64_t offset = memtime_tai_clock_gettime_offset_nano();
    while (s.lateness.size() < s.wanted) {
        const int64_t p = nextGridPoint(taiNow(), s.interval);
        timespec ts;
        memtime_nano_to_timespec(p - offset, &ts);
        while (clock_nanosleep(clk, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        s.lateness.push_back(taiNow() - p);
    }
}

enum class Mode { PlainSleep, Loop, LoopPrecise };

const char *modeName(Mode m)
{
    switch (m) {
    case Mode::PlainSleep: return "clock_nanosleep";
    case Mode::Loop: return "memcontrol_loop";
    case Mode::LoopPrecise: return "memcontrol_loop precise";
    }
    return "?";
}

struct Figures {
    bool ran = false;
    size_t n = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;  // microseconds
};

Figures runCase(int64_t interval, double seconds, Mode mode, bool realtime, bool &rtRefused)
{
    Figures f;
    std::thread t([&] {
        if (poolbay_affinity_init(-1, realtime ? 80 : 0) != 0) {
            rtRefused = true;
            return;
        }
        Samples s;
        s.interval = interval;
        s.wanted = kWarmUp + std::max<size_t>(10, static_cast<size_t>(seconds * 1e9 / interval));
        s.lateness.reserve(s.wanted);
        if (mode == Mode::PlainSleep)
            plainSleepLoop(s);
        else {
            s.lastEnd = taiNow();
            memcontrol_loop(interval, 0, mode == Mode::LoopPrecise, &s, nullptr, recordWake, nullptr);
        }
        // The first passes are warm-up (the precise loop's lead adapts there);
        // every mode drops the same number.
        s.lateness.erase(s.lateness.begin(), s.lateness.begin() + kWarmUp);
        std::sort(s.lateness.begin(), s.lateness.end());
        auto pct = [&](double q) {
            size_t i = static_cast<size_t>(q * (s.lateness.size() - 1) + 0.5);
            return s.lateness[i] / 1e3;
        };
        f.ran = true;
        f.n = s.lateness.size();
        f.p50 = pct(0.50);
        f.p90 = pct(0.90);
        f.p99 = pct(0.99);
        f.max = s.lateness.back() / 1e3;
    });
    t.join();
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: %s [seconds-per-case]\n", argv[0]);
        return 1;
    }
    memtime_tai_sec();  // probe the clock before measuring

    std::printf("%-8s %-4s %-24s %6s %9s %9s %9s %9s %12s\n", "period", "rt", "mode", "n",
                "p50 us", "p90 us", "p99 us", "max us", "p99-base us");
    bool anyRtRefused = false;
    for (int64_t interval : {1000000LL, 50000000LL}) {
        for (bool rt : {false, true}) {
            Figures base;
            for (Mode mode : {Mode::PlainSleep, Mode::Loop, Mode::LoopPrecise}) {
                bool refused = false;
                Figures f = runCase(interval, seconds, mode, rt, refused);
                if (!f.ran) {
                    anyRtRefused |= refused;
                    continue;
                }
                if (mode == Mode::PlainSleep)
                    base = f;
                std::printf("%-8s %-4s %-24s %6zu %9.1f %9.1f %9.1f %9.1f %12.1f\n",
                            interval == 1000000 ? "1 ms" : "50 ms", rt ? "yes" : "no",
                            modeName(mode), f.n, f.p50, f.p90, f.p99, f.max, f.p99 - base.p99);
            }
        }
    }
    if (anyRtRefused)
        std::printf("real-time priority refused on this host: real-time cases skipped\n");
    return 0;
}
