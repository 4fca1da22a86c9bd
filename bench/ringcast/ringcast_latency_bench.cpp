// One-way latency publish -> consume between two processes pinned to two
// processors, next to the floor of the machine: two processes bouncing one
// atomic word in shared memory, measured in the same run in alternating blocks.
//
//   ringcast_latency_bench [CPU_A CPU_B [ROUNDS_PER_BLOCK [BLOCKS [RTPRIO]]]]
//
// RTPRIO > 0 runs both processes SCHED_FIFO (if permitted), which keeps other
// work off the two processors on a busy machine; 0 (default) leaves it alone.
//
// Both figures are half a round trip timed on process A with the time-stamp
// counter, so no clock has to agree between processors:
//   floor:    A stores 2i+1 into a shared word, B waits for it and stores 2i+2,
//             A waits for that.
//   ringcast: A publishes telegram i on buffer X, B spins on consume of X and
//             publishes it back on buffer Y, A spins on consume of Y.
// Each side consumes with ringcast_consume_copy and publishes with
// ringcast_publish_copy, exactly as a cyclic program does, only without pause.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "poolbay.h"
#include "ringcast.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
static inline uint64_t ticks() { return __rdtsc(); }
static inline void relax() { _mm_pause(); }
#else
static inline uint64_t ticks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
static inline void relax() {}
#endif

namespace {

constexpr uint32_t kTelegram = 80;  // the axis command telegram
constexpr uint32_t kWarmup = 2000;

struct Telegram {
  uint64_t seq;
  unsigned char payload[kTelegram - 8];
};
static_assert(sizeof(Telegram) == kTelegram);

// Control block shared by the two processes (its own segment).
struct alignas(64) Shared {
  alignas(64) uint64_t pingpong;  // the floor's word
  alignas(64) uint32_t phase;     // A tells B what comes next
  alignas(64) uint32_t ready;     // B tells A it is in place
};

enum Phase : uint32_t { kIdle = 0, kFloor = 1, kRingcast = 2, kDone = 3 };

double nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Nanoseconds per tick, measured against the monotonic clock.
double calibrate() {
  const double n0 = nowNs();
  const uint64_t t0 = ticks();
  while (nowNs() - n0 < 2e8) {
  }
  const double n1 = nowNs();
  const uint64_t t1 = ticks();
  return (n1 - n0) / static_cast<double>(t1 - t0);
}

int rtprio = 0;

bool pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
  if (rtprio > 0) {
    sched_param sp{};
    sp.sched_priority = rtprio;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
      fprintf(stderr, "SCHED_FIFO refused; running without\n");
  }
  return true;
}

struct Segment {
  poolbay_id* id = nullptr;
  void* base = nullptr;
  Segment(const std::string& name, uint32_t size) {
    shm_unlink(name.c_str());
    id = poolbay_memopen(name.c_str(), size);
    // Both processes share the mapping through fork: the name is not needed.
    shm_unlink(name.c_str());
    if (id == nullptr) {
      fprintf(stderr, "cannot open %s\n", name.c_str());
      exit(2);
    }
    base = poolbay_membase(id);
  }
};

uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Spins on consume until the telegram carries seq.
void awaitTelegram(void* buf, uint64_t seq) {
  Telegram t;
  for (;;) {
    if (ringcast_consume_copy(buf, &t) != nullptr) {
      fprintf(stderr, "consume failed\n");
      exit(3);
    }
    if (t.seq == seq) return;
    relax();
  }
}

void send(void* buf, uint32_t* id, void** scratch, uint64_t seq) {
  Telegram t;
  memset(&t, 0, sizeof t);
  t.seq = seq;
  const char* r;
  while ((r = ringcast_publish_copy(buf, id, scratch, &t)) == ringcast_retry) relax();
  if (r != nullptr) {
    fprintf(stderr, "publish failed: %s\n", r);
    exit(3);
  }
}

// Process B: answers whatever A runs, until A says done.
[[noreturn]] void runB(Shared* sh, void* x, void* y, uint32_t rounds) {
  uint32_t pubid = 0;
  void* scratch = nullptr;
  ringcast_pubinit(y, &pubid);
  for (;;) {
    uint32_t phase;
    while ((phase = load(&sh->phase)) == kIdle) relax();
    if (phase == kDone) break;
    store(&sh->ready, phase);
    if (phase == kFloor) {
      for (uint64_t i = 0; i < rounds; ++i) {
        while (__atomic_load_n(&sh->pingpong, __ATOMIC_ACQUIRE) != 2 * i + 1) relax();
        __atomic_store_n(&sh->pingpong, 2 * i + 2, __ATOMIC_RELEASE);
      }
    } else {
      for (uint64_t i = 1; i <= rounds; ++i) {
        awaitTelegram(x, i);
        send(y, &pubid, &scratch, i);
      }
    }
    while (load(&sh->phase) == phase) relax();
  }
  ringcast_pubexit(y, &pubid);
  _exit(0);
}

void startPhase(Shared* sh, uint32_t phase) {
  store(&sh->ready, 0);
  store(&sh->phase, phase);
  while (load(&sh->ready) != phase) relax();
}

void endPhase(Shared* sh) { store(&sh->phase, kIdle); }

struct Stats {
  double p50, p99, max;
};

Stats summarise(std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], ns[ns.size() * 99 / 100], ns.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int cpuA = argc > 2 ? atoi(argv[1]) : 1;
  const int cpuB = argc > 2 ? atoi(argv[2]) : 2;
  const uint32_t rounds = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 20000;
  const uint32_t blocks = argc > 4 ? static_cast<uint32_t>(atoi(argv[4])) : 5;
  rtprio = argc > 5 ? atoi(argv[5]) : 0;
  if (cpuA == cpuB || rounds <= kWarmup || blocks == 0) {
    fprintf(stderr, "usage: %s [CPU_A CPU_B [ROUNDS_PER_BLOCK (> %u) [BLOCKS [RTPRIO]]]]\n",
            argv[0], kWarmup);
    return 1;
  }

  const std::string prefix = "/ringcast_bench_lat_" + std::to_string(getpid());
  Segment ctl(prefix + "_ctl", 4096);
  Segment segX(prefix + "_x", ringcast_buffersize(1, kTelegram));  // A -> B
  Segment segY(prefix + "_y", ringcast_buffersize(1, kTelegram));  // B -> A
  Shared* sh = new (ctl.base) Shared{};
  // Each side is the subscriber of the buffer it reads. The time-out is off:
  // a spinning subscriber makes millions of cycles between two telegrams.
  ringcast_subinit(segX.base, 1, kTelegram, UINT32_MAX);
  ringcast_subinit(segY.base, 1, kTelegram, UINT32_MAX);

  // A spins too; a lost partner must not hang the run forever.
  alarm(300);
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    // B only ever spins: make sure it ends with A, whatever happens to A.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(4);
    if (!pin(cpuB)) _exit(4);
    runB(sh, segX.base, segY.base, rounds);
  }
  if (!pin(cpuA)) {
    fprintf(stderr, "cannot pin to processor %d\n", cpuA);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 4;
  }
  const double nsPerTick = calibrate();

  uint32_t pubid = 0;
  void* scratch = nullptr;
  ringcast_pubinit(segX.base, &pubid);
  std::vector<double> floorNs, ringNs;
  for (uint32_t b = 0; b < blocks; ++b) {
    startPhase(sh, kFloor);
    __atomic_store_n(&sh->pingpong, 0, __ATOMIC_RELEASE);
    for (uint64_t i = 0; i < rounds; ++i) {
      const uint64_t t0 = ticks();
      __atomic_store_n(&sh->pingpong, 2 * i + 1, __ATOMIC_RELEASE);
      while (__atomic_load_n(&sh->pingpong, __ATOMIC_ACQUIRE) != 2 * i + 2) relax();
      const uint64_t t1 = ticks();
      if (i >= kWarmup) floorNs.push_back(static_cast<double>(t1 - t0) * nsPerTick / 2);
    }
    endPhase(sh);

    startPhase(sh, kRingcast);
    for (uint64_t i = 1; i <= rounds; ++i) {
      const uint64_t t0 = ticks();
      send(segX.base, &pubid, &scratch, i);
      awaitTelegram(segY.base, i);
      const uint64_t t1 = ticks();
      if (i > kWarmup) ringNs.push_back(static_cast<double>(t1 - t0) * nsPerTick / 2);
    }
    endPhase(sh);
  }
  store(&sh->phase, kDone);
  int status = 0;
  waitpid(child, &status, 0);
  ringcast_pubexit(segX.base, &pubid);
  ringcast_subexit(segX.base);
  ringcast_subexit(segY.base);
  poolbay_memclose(segX.id);
  poolbay_memclose(segY.id);
  poolbay_memclose(ctl.id);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "process B failed (status %d)\n", status);
    return 3;
  }

  const Stats f = summarise(floorNs), r = summarise(ringNs);
  printf("one-way latency, processors %d -> %d, %zu samples each (half round trips)%s\n", cpuA,
         cpuB, ringNs.size(), rtprio > 0 ? ", SCHED_FIFO" : "");
  printf("%-28s %10s %10s %10s\n", "", "p50 ns", "p99 ns", "max ns");
  printf("%-28s %10.1f %10.1f %10.1f\n", "floor (one shared word)", f.p50, f.p99, f.max);
  printf("%-28s %10.1f %10.1f %10.1f\n", "ringcast publish -> consume", r.p50, r.p99, r.max);
  printf("ratio p50 ringcast / floor: %.2f (target <= 2)\n", r.p50 / f.p50);
  return 0;
}
