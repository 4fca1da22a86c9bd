// The leaver sweep: a publisher that leaves (ringcast_pubexit) is stopped
// before its n-th atomic operation, the subscriber starts over (as a killed
// subscriber started again does), a second publisher connects or not, and the
// leaver goes on: either it is killed right after that operation ("killed"),
// or it runs to its end ("resumed"). Then the subscriber reads once, the
// second publisher and a third one publish and leave, and every slot is
// checked. Each case ends as one of:
//   clean      no report, every telegram read was the newest one handed over,
//              every slot in exactly one role at every check;
//   poisoned   the subscriber's next read reported the buffer poisoned;
//   later      a later read or publish reported it (a check of another party
//              found the damage), before any wrong telegram was read;
//   repaired   a slot was in no role until the subscriber found it, dropped
//              the connected publisher (which connected anew) and rebuilt the
//              queue; no report, no wrong telegram read, whole at the end. The
//              second publisher's current telegram may be lost (taken out by
//              the leaver's withdrawal and never read);
//   silent     damage without a report and not repaired: a slot lost or in
//              two roles at the end, or one found while no publisher was
//              dropped, or a telegram read that was neither the newest one
//              handed over nor, once, an older one of the second publisher's.
// A leaver process that ends otherwise than it should (killed, or exit 0) is
// counted as aborted.
//
//   ringcast_leaver_sweep [--check]
//
// --check: exit status 1 when a case ended silent or a process aborted. The
// sweep is driven by the library's own operations, not by timing, so its
// figures are the same on every run; the last line, the time a leave takes,
// is a measurement.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "poolbay.h"
#include "ringcast.h"
#include "ringcast_slot_roles.h"
#include "ringcast_sweep_atomics.h"
#include "ringcast_test_parties.h"

namespace {

using Clock = std::chrono::steady_clock;
using ringcast_test::offsetIn;
using ringcast_test::slotRoleFaults;

constexpr uint32_t kSize = 80;  // the axis command telegram
constexpr uint32_t kMaxOps = 512;
using Telegram = std::array<unsigned char, kSize>;

// What the leaver did, operation by operation (shared with the children).
struct Trace {
  uint32_t ops;
  uint8_t op[kMaxOps];
  uint32_t ofs[kMaxOps];
};
Trace* gTrace = nullptr;
const void* gBuf = nullptr;
// In the leaver process: where it stops, and whether it is killed right after.
uint32_t gStopBefore = 0;
bool gKillAfter = false;
uint32_t gCount = 0;
thread_local bool tArmed = false;

}  // namespace

extern "C" void ringcast_sweep_atomic(const void* word, int op) {
  if (!tArmed) return;
  const uint32_t n = ++gCount;
  if (n <= kMaxOps) {
    gTrace->op[n - 1] = static_cast<uint8_t>(op);
    gTrace->ofs[n - 1] = static_cast<uint32_t>(static_cast<const char*>(word) - static_cast<const char*>(gBuf));
    gTrace->ops = n;
  }
  if (n == gStopBefore) {
    raise(SIGSTOP);
  } else if (gKillAfter && n == gStopBefore + 1) {
    raise(SIGKILL);
  }
}

namespace {

Telegram telegramOf(uint32_t seq) {
  Telegram t;
  memcpy(t.data(), &seq, sizeof seq);
  for (uint32_t i = sizeof seq; i < kSize; ++i) t[i] = static_cast<unsigned char>(seq * 131u + i);
  return t;
}

uint32_t seqOf(const Telegram& t) {
  uint32_t seq;
  memcpy(&seq, t.data(), sizeof seq);
  return seq;
}

bool intact(const Telegram& t) {
  const uint32_t seq = seqOf(t);
  if (seq == 0) {
    for (unsigned char b : t)
      if (b != 0) return false;
    return true;
  }
  return t == telegramOf(seq);
}

std::string opName(uint8_t op) {
  switch (op) {
    case RINGCAST_SWEEP_LOAD: return "load";
    case RINGCAST_SWEEP_STORE: return "store";
    case RINGCAST_SWEEP_EXCHANGE: return "exchange";
    case RINGCAST_SWEEP_CAS: return "CAS";
    case RINGCAST_SWEEP_ADD: return "add";
  }
  return "?";
}

std::string wordName(uint32_t ofs) {
  static const std::map<uint32_t, const char*> fields = {
      {offsetof(ringcast_header, bufsize), "bufsize"},
      {offsetof(ringcast_header, nextpubid), "nextpubid"},
      {offsetof(ringcast_header, pubid), "pubid"},
      {offsetof(ringcast_header, subcycle), "subcycle"},
      {offsetof(ringcast_header, pubcycle), "pubcycle"},
      {offsetof(ringcast_header, timeoutcycle), "timeoutcycle"},
      {offsetof(ringcast_header, telegrampubavail), "telegrampubavail"},
      {offsetof(ringcast_header, size), "size"},
      {offsetof(ringcast_header, sizealign), "sizealign"},
      {offsetof(ringcast_header, countpub), "countpub"},
      {offsetof(ringcast_header, count), "count"},
      {offsetof(ringcast_header, freeqcount), "freeqcount"},
      {offsetof(ringcast_header, ofsfreeq), "ofsfreeq"},
      {offsetof(ringcast_header, telegrams), "telegrams"},
      {offsetof(ringcast_header, freeqread), "freeqread"},
      {offsetof(ringcast_header, freeqwrite), "freeqwrite"},
      {offsetof(ringcast_header, ofscurtelegram), "ofscurtelegram"},
      {offsetof(ringcast_header, ofssubtelegram), "ofssubtelegram"},
  };
  const auto f = fields.find(ofs);
  if (f != fields.end()) return f->second;
  if (ofs >= ofsdata && ofs < ofsdata + 4 * (1 + 4)) return "queue[" + std::to_string((ofs - ofsdata) / 4) + "]";
  return "word " + std::to_string(ofs);
}

// One segment under a private name, removed as soon as it is mapped.
class Segment {
 public:
  Segment() {
    const std::string name = "/ringcast_sweep_" + std::to_string(getpid());
    shm_unlink(name.c_str());
    id_ = poolbay_memopen(name.c_str(), ringcast_buffersize(1, kSize));
    shm_unlink(name.c_str());
    if (id_ == nullptr) throw std::runtime_error("cannot open " + name);
  }
  ~Segment() { poolbay_memclose(id_); }
  void* buf() const { return poolbay_membase(id_); }
  uint32_t word(size_t ofs) const {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(static_cast<const char*>(buf()) + ofs),
                           __ATOMIC_SEQ_CST);
  }
  uint32_t current() const { return word(offsetof(ringcast_header, ofscurtelegram)); }

 private:
  poolbay_id* id_ = nullptr;
};

// A child process; killed and reaped if still there at the end.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    fflush(stdout);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) _exit(body());
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // 1 stopped, 0 ended (status kept), -1 time out.
  int waitStoppedOrEnded() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG | WUNTRACED);
      if (r == pid_) {
        if (WIFSTOPPED(st)) return 1;
        status_ = st;
        pid_ = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return -1;
  }
  void resume() { kill(pid_, SIGCONT); }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

struct Publisher : ringcast_test::Publisher {
  using ringcast_test::Publisher::Publisher;
  const char* publish(uint32_t seq) {
    const Telegram t = telegramOf(seq);
    return publishBytes(t.data());
  }
};

const char* consume(void* buf, Telegram& t) { return ringcast_consume_copy(buf, t.data()); }

enum class Leaver { Unconsumed, Consumed, OtherThread };
const char* leaverName(Leaver l) {
  switch (l) {
    case Leaver::Unconsumed: return "its last telegram unconsumed";
    case Leaver::Consumed: return "its last telegram consumed";
    case Leaver::OtherThread: return "its last telegram unconsumed, leaving from another thread";
  }
  return "?";
}

enum class Second { CurrentInAnotherSlot, CurrentInTheLeaversSlot, AllConsumed, None };
constexpr Second kSeconds[] = {Second::CurrentInAnotherSlot, Second::CurrentInTheLeaversSlot,
                               Second::AllConsumed, Second::None};
const char* secondName(Second s) {
  switch (s) {
    case Second::CurrentInAnotherSlot: return "second publisher's telegram current in another slot";
    case Second::CurrentInTheLeaversSlot: return "second publisher's telegram current in the leaver's slot";
    case Second::AllConsumed: return "second publisher's telegrams all consumed";
    case Second::None: return "no second publisher";
  }
  return "?";
}

enum Kind { Clean, Poisoned, Later, Repaired, Silent, Aborted, kKinds };
const char* const kKindNames[] = {"clean", "poisoned", "later", "repaired", "silent", "aborted"};

struct Outcome {
  Kind kind = Clean;
  std::string detail;
};

// The buffer after the leaver has gone: the subscriber's next read, then the
// second publisher (or a new one) and a third one publish, the subscriber
// reads, each leaves, and the slots are checked after each.
Outcome observe(Segment& seg, Publisher& second, bool secondPublished, uint32_t secondLast, uint32_t& seq) {
  void* buf = seg.buf();
  Outcome o;
  Telegram t;
  auto pubid = [&] { return seg.word(offsetof(ringcast_header, pubid)); };
  const bool secondWasConnected = second.id >= RINGCAST_PUBID_FIRST && pubid() == second.id;
  if (consume(buf, t) != nullptr) {
    o.kind = Poisoned;
    return o;
  }
  // A publisher that loses its connection without leaving or a report was
  // dropped by the subscriber (no time-out comes in this sweep).
  bool report = false, wrong = false, lost = false, dropped = secondWasConnected && pubid() != second.id;
  int calls = 1;  // reads and publishes since the leaver ended
  std::string faults, last;
  if (!intact(t) || (secondPublished && seqOf(t) > secondLast)) {
    wrong = true;
    o.detail = "the next read gave telegram " + std::to_string(seqOf(t)) + ", not " + std::to_string(secondLast);
  } else if (secondPublished && seqOf(t) != secondLast) {
    lost = true;
    o.detail = "the next read gave telegram " + std::to_string(seqOf(t)) + ", " + std::to_string(secondLast) +
               " was taken out";
  }
  // The second publisher's scratch slot is its own only while it is
  // connected (a dropped publisher takes a new one).
  const bool secondConnected = second.id >= RINGCAST_PUBID_FIRST && pubid() == second.id;
  faults += slotRoleFaults(buf, {secondConnected ? offsetIn(buf, second.scratch) : 0u});
  auto rounds = [&](Publisher& p) {
    uint32_t id = 0;
    for (int i = 0; i < 30 && !report; ++i) {
      const uint32_t s = ++seq;
      ++calls;
      if (p.publish(s) != nullptr) {
        report = true;
        o.detail = "reported by the publish " + std::to_string(calls) + " calls after the leaver ended";
        break;
      }
      if (id != 0 && p.id != id) dropped = true;
      id = p.id;
      if (i % 3 == 2) continue;  // left unconsumed: the next publish takes its slot back
      ++calls;
      if (consume(buf, t) != nullptr) {
        report = true;
        o.detail = "reported by the read " + std::to_string(calls) + " calls after the leaver ended";
        break;
      }
      if (!wrong && (!intact(t) || seqOf(t) != s)) {
        wrong = true;
        o.detail = "read telegram " + std::to_string(seqOf(t)) + " after " + std::to_string(s) + " was handed over";
      }
    }
    if (!report) faults += slotRoleFaults(buf, {pubid() == p.id ? offsetIn(buf, p.scratch) : 0u});
    ringcast_pubexit(buf, &p.id);
    if (!report) faults += last = slotRoleFaults(buf);
  };
  rounds(second);
  if (!report) {
    Publisher third(buf);
    rounds(third);
  }
  if (wrong) {
    o.kind = Silent;
  } else if (report) {
    o.kind = Later;
  } else if (!last.empty() || (!faults.empty() && !dropped)) {
    o.kind = Silent;
    o.detail = faults.substr(0, faults.find('\n'));
  } else if (dropped || lost) {
    // The subscriber found a slot in no role, dropped the publisher and
    // rebuilt the queue: whole again.
    o.kind = Repaired;
    if (o.detail.empty()) o.detail = faults.empty() ? "a publisher dropped" : faults.substr(0, faults.find('\n'));
  }
  return o;
}

// One case; false when the leaver ended before its n-th operation.
bool runCase(Segment& seg, Leaver leaver, Second sv, uint32_t n, bool kill, Outcome& out) {
  void* buf = seg.buf();
  ringcast_subinit(buf, 1, kSize, ringcast_test::kNoTimeOut);
  gTrace->ops = 0;
  Child child([buf, leaver, n, kill] {
    Publisher p(buf);
    if (p.publish(1) != nullptr) return 3;
    raise(SIGSTOP);  // telegram 1 is consumed
    if (p.publish(2) != nullptr) return 4;
    raise(SIGSTOP);
    gStopBefore = n;
    gKillAfter = kill;
    gCount = 0;
    auto leave = [&] {
      tArmed = true;
      ringcast_pubexit(buf, &p.id);
      tArmed = false;
    };
    if (leaver == Leaver::OtherThread) {
      std::thread(leave).join();
    } else {
      leave();
    }
    // Killed right after its last operation too; a leaver that never came to
    // its n-th one ends as usual.
    if (kill && gCount >= gStopBefore) raise(SIGKILL);
    return 0;
  });
  Telegram t;
  if (child.waitStoppedOrEnded() != 1) throw std::runtime_error("the leaver did not publish");
  if (consume(buf, t) != nullptr || seqOf(t) != 1) throw std::runtime_error("telegram 1");
  child.resume();
  if (child.waitStoppedOrEnded() != 1) throw std::runtime_error("the leaver did not publish twice");
  const uint32_t leaversSlot = seg.current();
  if (leaver == Leaver::Consumed && (consume(buf, t) != nullptr || seqOf(t) != 2))
    throw std::runtime_error("telegram 2");
  child.resume();
  const int stopped = child.waitStoppedOrEnded();
  if (stopped < 0) throw std::runtime_error("the leaver neither stopped nor ended");
  if (stopped == 0) {
    if (!WIFEXITED(child.status()) || WEXITSTATUS(child.status()) != 0)
      throw std::runtime_error("the leaver failed before its stop");
    return false;
  }

  // The subscriber starts over; the second publisher comes.
  ringcast_subinit(buf, 1, kSize, ringcast_test::kNoTimeOut);
  Publisher second(buf);
  uint32_t seq = 100, last = 0;
  bool published = false;
  auto publishUntil = [&](auto pred) {
    for (int i = 0; i < 16; ++i) {
      if (second.publish(++seq) != nullptr) throw std::runtime_error("the second publisher was refused");
      last = seq;
      published = true;
      if (pred()) return;
      if (consume(buf, t) != nullptr) throw std::runtime_error("the restarted buffer is poisoned");
    }
    throw std::runtime_error("the second publisher's telegram never reached the slot wanted");
  };
  switch (sv) {
    case Second::CurrentInAnotherSlot:
      publishUntil([&] { return seg.current() != leaversSlot; });
      break;
    case Second::CurrentInTheLeaversSlot:
      publishUntil([&] { return seg.current() == leaversSlot; });
      break;
    case Second::AllConsumed:
      for (int i = 0; i < 3; ++i) {
        if (second.publish(++seq) != nullptr) throw std::runtime_error("the second publisher was refused");
        if (consume(buf, t) != nullptr || seqOf(t) != seq) throw std::runtime_error("the second publisher's telegram");
      }
      last = seq;
      published = true;
      break;
    case Second::None:
      break;
  }
  child.resume();
  if (child.waitStoppedOrEnded() != 0) {
    out.kind = Aborted;
    out.detail = "the leaver stopped again or did not end";
    return true;
  }
  const int st = child.status();
  const bool asExpected = kill ? WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL : WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!asExpected) {
    out.kind = Aborted;
    out.detail = "leaver status " + std::to_string(st);
    return true;
  }
  out = observe(seg, second, published, last, seq);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--check") {
      check = true;
    } else {
      fprintf(stderr, "usage: %s [--check]\n", argv[0]);
      return 2;
    }
  }
  void* shared = mmap(nullptr, sizeof(Trace), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    perror("mmap");
    return 2;
  }
  gTrace = static_cast<Trace*>(shared);
  Segment seg;
  gBuf = seg.buf();

  unsigned long long totals[2][kKinds] = {};
  unsigned long long silent = 0, aborted = 0;
  std::vector<std::string> notes;
  for (const Leaver leaver : {Leaver::Unconsumed, Leaver::Consumed, Leaver::OtherThread}) {
    for (const bool kill : {true, false}) {
      printf("\nleaver with %s; %s\n", leaverName(leaver),
             kill ? "stopped before the operation, killed right after it across a subscriber restart"
                  : "stopped before the operation, resumed after a subscriber restart");
      printf("  %3s  %-28s %6s %9s %6s %5s %7s %8s\n", "op", "operation", "clean", "poisoned", "later", "repair",
             "silent", "aborted");
      unsigned long long sums[kKinds] = {};
      for (uint32_t n = 1;; ++n) {
        unsigned long long counts[kKinds] = {};
        std::string label;
        bool ended = false;
        for (const Second sv : kSeconds) {
          Outcome o;
          if (!runCase(seg, leaver, sv, n, kill, o)) {
            ended = true;
            break;
          }
          if (label.empty())
            label = opName(gTrace->op[n - 1]) + " " + wordName(gTrace->ofs[n - 1]);
          ++counts[o.kind];
          if (o.kind != Clean && o.kind != Poisoned) {
            notes.push_back(std::string(leaverName(leaver)) + ", " + (kill ? "killed" : "resumed") + " at op " +
                            std::to_string(n) + " (" + label + "), " + secondName(sv) + ": " + kKindNames[o.kind] +
                            (o.detail.empty() ? "" : ": " + o.detail));
            if (o.kind == Aborted) ++aborted;
            if (o.kind == Silent) ++silent;
          }
        }
        if (ended) break;
        printf("  %3u  %-28s %6llu %9llu %6llu %5llu %7llu %8llu\n", n, label.c_str(), counts[Clean],
               counts[Poisoned], counts[Later], counts[Repaired], counts[Silent], counts[Aborted]);
        for (int k = 0; k < kKinds; ++k) {
          sums[k] += counts[k];
          totals[kill ? 0 : 1][k] += counts[k];
        }
      }
      printf("  %3s  %-28s %6llu %9llu %6llu %5llu %7llu %8llu\n", "", "all operations", sums[Clean],
             sums[Poisoned], sums[Later], sums[Repaired], sums[Silent], sums[Aborted]);
    }
  }
  printf("\nin total (each operation with each of the %zu second-publisher cases):\n", std::size(kSeconds));
  for (int m = 0; m < 2; ++m) {
    printf("  %-8s clean %llu, poisoned at the next read %llu, reported later %llu, repaired %llu, silent "
           "%llu, aborted %llu\n",
           m == 0 ? "killed" : "resumed", totals[m][Clean], totals[m][Poisoned], totals[m][Later], totals[m][Repaired],
           totals[m][Silent], totals[m][Aborted]);
  }
  if (!notes.empty()) {
    printf("\ncases reported later, repaired, silent or aborted:\n");
    for (const auto& n : notes) printf("  %s\n", n.c_str());
  }
  // How long a leave takes (its reset lasts a part of it): connect, publish,
  // leave, with the subscriber idle.
  {
    void* buf = seg.buf();
    ringcast_subinit(buf, 1, kSize, ringcast_test::kNoTimeOut);
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
      Publisher p(buf);
      if (p.publish(static_cast<uint32_t>(i + 1)) != nullptr) break;
      const auto t0 = Clock::now();
      ringcast_pubexit(buf, &p.id);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty())
      printf("\nringcast_pubexit of this build: median %.2f us, 99th percentile %.2f us (%zu leaves, the "
             "subscriber idle)\n",
             us[us.size() / 2], us[us.size() * 99 / 100], us.size());
  }
  munmap(shared, sizeof(Trace));
  if (check && (silent != 0 || aborted != 0)) return 1;
  return 0;
}
