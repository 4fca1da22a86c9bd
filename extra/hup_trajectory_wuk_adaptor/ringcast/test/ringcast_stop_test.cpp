// Parties of the buffer stopped at exact steps of their operations, and
// resumed later: a process that stops itself with SIGSTOP at a named step, or
// a thread held at one. Built on the library compiled with its step hook.
//
// - A reset (pubid 2) whose owner is stopped longer than a waiting
//   publisher's wait is never taken over: the publisher is refused and
//   changes nothing, and the owner finishes its reset when it goes on.
// - A publisher that connects while the subscriber (re)initialises the buffer
//   retries or is refused and never stops the process.
// - A publisher held just before its copy while the subscriber starts over
//   hands nothing over into the new buffer and poisons it.
// - A publisher timed out in the middle of a publish poisons the buffer once;
//   the buffer the subscriber sets up after that poison stays whole.
// - The connect/publish/leave stress with stopped reset owners and subscriber
//   restarts, every slot checked after each round.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "poolbay.h"
#include "ringcast.h"
#include "ringcast_slot_roles.h"
#include "ringcast_steps.h"
#include "ringcast_test_parties.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ringcast_test::offsetIn;
using ringcast_test::slotRoleFaults;

constexpr uint32_t kSize = 80;  // the axis command telegram's size
using Telegram = std::array<unsigned char, kSize>;

// Telegram number seq: the number in its first four bytes and every other
// byte a function of it, so a telegram mixed from two publications shows.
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

// Whole: the zeros a subscriber starts with, or one publication's bytes.
bool intact(const Telegram& t) {
  const uint32_t seq = seqOf(t);
  if (seq == 0) {
    for (unsigned char b : t)
      if (b != 0) return false;
    return true;
  }
  return t == telegramOf(seq);
}

// The bound of a wait for something that takes microseconds on an idle
// machine: generous, since on a machine whose processors are shared with far
// more runnable work a thread can wait for its turn for many seconds.
constexpr Clock::duration kProgress = 60s;

template <typename Pred>
bool waitFor(Pred pred, Clock::duration timeout = kProgress) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

// One segment under a private name, removed as soon as it is mapped (child
// processes inherit the mapping).
class Segment {
 public:
  Segment() {
    static int serial = 0;
    const std::string name =
        "/ringcast_stop_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    shm_unlink(name.c_str());
    id_ = poolbay_memopen(name.c_str(), ringcast_buffersize(1, kSize));
    shm_unlink(name.c_str());
    if (id_ == nullptr) throw std::runtime_error("cannot open " + name);
  }
  ~Segment() { poolbay_memclose(id_); }
  void* buf() const { return poolbay_membase(id_); }
  ringcast_header* hdr() const { return static_cast<ringcast_header*>(buf()); }
  uint32_t pubid() const { return __atomic_load_n(&hdr()->pubid, __ATOMIC_SEQ_CST); }
  std::vector<unsigned char> snapshot() const {
    auto* p = static_cast<unsigned char*>(buf());
    return std::vector<unsigned char>(p, p + id_->size);
  }
  // The telegram in the subscriber's held slot.
  Telegram held() const {
    Telegram t;
    memcpy(t.data(), static_cast<const char*>(buf()) + hdr()->ofssubtelegram, kSize);
    return t;
  }

 private:
  poolbay_id* id_ = nullptr;
};

struct Publisher : ringcast_test::Publisher {
  using ringcast_test::Publisher::Publisher;
  const char* publish(uint32_t seq) {
    const Telegram t = telegramOf(seq);
    return publishBytes(t.data());
  }
};

Telegram consume(void* buf) {
  Telegram t;
  t.fill(0xEE);
  EXPECT_EQ(ringcast_consume_copy(buf, t.data()), nullptr);
  return t;
}

// The subscriber's read of a poisoned buffer reports it, with its destination
// untouched.
void expectReadReportsThePoison(void* buf) {
  Telegram untouched;
  untouched.fill(0xEE);
  Telegram t = untouched;
  EXPECT_STREQ(ringcast_consume_copy(buf, t.data()), ringcast_fatal_consume);
  EXPECT_EQ(t, untouched);
}

// The step hook: each thread says what it does at which step.
thread_local std::function<void(int)> tlStep;
void dispatchStep(void*, int step) {
  if (tlStep) tlStep(step);
}
struct InstallHook : ::testing::Environment {
  void SetUp() override { ringcast_step_hook = dispatchStep; }
};
const auto* const kInstallHook = ::testing::AddGlobalTestEnvironment(new InstallHook);

// In a child process: stop the process (SIGSTOP) the first time it reaches
// step. *fired tells afterwards whether it did.
void stopAt(int step, bool* fired) {
  *fired = false;
  tlStep = [step, fired](int s) {
    if (s == step && !*fired) {
      *fired = true;
      raise(SIGSTOP);
    }
  };
}

// In a thread: hold the thread the first time it reaches step, until
// released (or, should a test never release it, for twice the bound of a
// wait: a wait without a bound hangs the whole run instead of failing one
// test).
class Hold {
 public:
  // Makes the hold ready again (by the test, before the held thread arms it).
  void reset() {
    reached_ = false;
    released_ = false;
  }
  // In the thread to be held.
  void armHere(int step) {
    tlStep = [this, step, done = false](int s) mutable {
      if (s == step && !done) {
        done = true;
        holdHere();
      }
    };
  }
  // In the thread to be held, at once.
  void holdHere() {
    reached_ = true;
    waitFor([this] { return released_.load(); }, 2 * kProgress);
  }
  bool waitReached(Clock::duration timeout = kProgress) { return waitFor([&] { return reached_.load(); }, timeout); }
  bool reached() const { return reached_; }
  void release() { released_ = true; }

 private:
  std::atomic<bool> reached_{false}, released_{false};
};

// A child process running body; it may stop itself (SIGSTOP) and is resumed
// by the test. Killed and reaped if the test leaves early.
class Child {
 public:
  explicit Child(std::function<int()> body) {
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) _exit(body());
    if (pid_ < 0) throw std::runtime_error("fork");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True once the child stopped; false when it ended or the time ran out.
  bool waitStopped(Clock::duration timeout = kProgress) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG | WUNTRACED);
      if (r == pid_) {
        if (WIFSTOPPED(st)) return true;
        status_ = st;
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(200us);
    }
    return false;
  }
  void resume() { kill(pid_, SIGCONT); }
  void signal(int sig) { kill(pid_, sig); }
  // The exit code, or -1 (killed, or still running at the deadline).
  int waitExit(Clock::duration timeout = kProgress) {
    const auto deadline = Clock::now() + timeout;
    while (pid_ > 0 && Clock::now() < deadline) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    if (pid_ > 0) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// ---------------------------------------------------------------------------
// A reset whose owner is stopped

enum class Owner {
  SubscriberTimeOut,      // the subscriber's time-out reset
  Leaving,                // a publisher's ringcast_pubexit
  LeavingDuringHandBack,  // pubexit while the subscriber is stopped in its hand-back
};

struct StoppedReset {
  const char* name;
  Owner owner;
  int ownerStep;         // where the reset's owner stops
  int subscriberStep;    // LeavingDuringHandBack: where the subscriber stops
  bool subscriberFirst;  // LeavingDuringHandBack: which one goes on first
  int waiters;           // publishers waiting for the reset at once
};

const StoppedReset kStoppedResets[] = {
    {"subscriber_time_out_before_its_rebuild", Owner::SubscriberTimeOut, RINGCAST_STEP_SUB_RESET, 0,
     false, 1},
    {"pubexit_after_taking_the_reset", Owner::Leaving, RINGCAST_STEP_PUBEXIT_RESET, 0, false, 1},
    {"pubexit_after_withdrawing_its_telegram", Owner::Leaving, RINGCAST_STEP_PUBEXIT_WITHDRAWN, 0,
     false, 1},
    {"hand_back_taken_subscriber_goes_on_first", Owner::LeavingDuringHandBack,
     RINGCAST_STEP_PUBEXIT_RESET, RINGCAST_STEP_SUB_TAKEN, true, 1},
    {"hand_back_taken_pubexit_goes_on_first", Owner::LeavingDuringHandBack,
     RINGCAST_STEP_PUBEXIT_RESET, RINGCAST_STEP_SUB_TAKEN, false, 1},
    {"hand_back_returned_subscriber_goes_on_first", Owner::LeavingDuringHandBack,
     RINGCAST_STEP_PUBEXIT_WITHDRAWN, RINGCAST_STEP_SUB_RETURNED, true, 1},
    {"hand_back_returned_pubexit_goes_on_first", Owner::LeavingDuringHandBack,
     RINGCAST_STEP_PUBEXIT_WITHDRAWN, RINGCAST_STEP_SUB_RETURNED, false, 1},
    {"two_publishers_wait_for_one_stopped_reset", Owner::Leaving, RINGCAST_STEP_PUBEXIT_RESET, 0,
     false, 2},
};

class StoppedResetOwner : public ::testing::TestWithParam<StoppedReset> {};

// The owner of a reset is stopped (SIGSTOP at the exact step) for longer
// than a waiting publisher's wait, then resumed. The waiting publisher is
// refused as the buffer's protocol says (ringcast_fatal_disconnect, not
// connected) and leaves every byte of the buffer as it was; the owner then
// finishes its reset; no slot has two roles, the held telegram is the one the
// subscriber took, and the next publisher connects on its first call.
TEST_P(StoppedResetOwner, WaitingPublisherIsRefusedAndTheOwnerFinishesWhenResumed) {
  const StoppedReset& c = GetParam();
  Segment seg;
  void* buf = seg.buf();
  ringcast_subinit(buf, 1, kSize, c.owner == Owner::SubscriberTimeOut ? 5u : 1000000u);

  std::vector<std::unique_ptr<Child>> owners;  // in the order they go on
  Telegram heldAfter{};
  if (c.owner == Owner::SubscriberTimeOut) {
    // Publisher 0 connects, hands two telegrams over and falls silent (as if
    // killed while connected). The subscriber drops it after its time-out
    // and stops inside that reset.
    Publisher p0(buf);
    ASSERT_EQ(p0.publish(1), nullptr);
    ASSERT_EQ(consume(buf), telegramOf(1));
    ASSERT_EQ(p0.publish(2), nullptr);
    owners.push_back(std::make_unique<Child>([buf, step = c.ownerStep] {
      bool fired = false;
      stopAt(step, &fired);
      Telegram t;
      for (int i = 0; i < 1000 && !fired; ++i)
        if (ringcast_consume_copy(buf, t.data()) != nullptr) return 3;
      return fired && t == telegramOf(2) ? 0 : 4;
    }));
    ASSERT_TRUE(owners.back()->waitStopped());
    heldAfter = telegramOf(2);
  } else {
    // A publisher process: telegram 1 (consumed here), telegram 2, then it
    // leaves and stops inside its reset.
    const bool handBack = c.owner == Owner::LeavingDuringHandBack;
    auto leaving = std::make_unique<Child>([buf, step = c.ownerStep, handBack] {
      Publisher p(buf);
      if (p.publish(1) != nullptr) return 3;
      raise(SIGSTOP);  // the test consumes telegram 1
      if (p.publish(2) != nullptr) return 4;
      if (handBack) raise(SIGSTOP);  // a subscriber begins to take telegram 2
      bool fired = false;
      stopAt(step, &fired);
      ringcast_pubexit(buf, &p.id);
      return fired && p.id == 0 ? 0 : 5;
    });
    ASSERT_TRUE(leaving->waitStopped());
    ASSERT_EQ(consume(buf), telegramOf(1));
    leaving->resume();
    ASSERT_TRUE(leaving->waitStopped());
    heldAfter = telegramOf(1);  // telegram 2 is withdrawn
    if (handBack) {
      auto subscriber = std::make_unique<Child>([buf, step = c.subscriberStep] {
        bool fired = false;
        stopAt(step, &fired);
        Telegram t;
        if (ringcast_consume_copy(buf, t.data()) != nullptr) return 3;
        return fired && t == telegramOf(2) ? 0 : 4;
      });
      ASSERT_TRUE(subscriber->waitStopped());
      leaving->resume();
      ASSERT_TRUE(leaving->waitStopped());
      heldAfter = telegramOf(2);  // the subscriber had taken it
      if (c.subscriberFirst) owners.push_back(std::move(subscriber));
      owners.push_back(std::move(leaving));
      if (!c.subscriberFirst) owners.push_back(std::move(subscriber));
    } else {
      owners.push_back(std::move(leaving));
    }
  }
  ASSERT_EQ(seg.pubid(), RINGCAST_PUBID_RESET) << "the owner stopped inside its reset";

  const auto before = seg.snapshot();
  std::vector<Publisher> waiting(static_cast<size_t>(c.waiters), Publisher(buf));
  std::vector<const char*> results(waiting.size(), nullptr);
  std::vector<double> ms(waiting.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < waiting.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto t0 = Clock::now();
      results[i] = waiting[i].publish(static_cast<uint32_t>(50 + i));
      ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(results[i], ringcast_fatal_disconnect) << "waiting publisher " << i << " after " << ms[i] << " ms";
    EXPECT_EQ(waiting[i].id, 0u) << i;
    // The wait is one of the monotonic clock: never shorter, whatever the load.
    EXPECT_GE(ms[i], RINGCAST_RESET_WAIT_MS) << i;
    printf("%s: waiting publisher %zu: %s after %.1f ms\n", c.name, i,
           results[i] == ringcast_fatal_disconnect ? "refused"
           : results[i] == nullptr                 ? "connected"
                                                   : results[i],
           ms[i]);
  }
  EXPECT_EQ(seg.snapshot(), before) << "a refused publisher changed the buffer";

  for (auto& owner : owners) {
    owner->resume();
    EXPECT_EQ(owner->waitExit(), 0) << "the resumed owner did not finish as it should";
  }
  EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
  EXPECT_EQ(slotRoleFaults(buf), "");
  EXPECT_EQ(seg.held(), heldAfter) << "the held telegram changed";
  EXPECT_EQ(consume(buf), heldAfter);

  Publisher next(buf);
  for (uint32_t seq = 100; seq < 150; ++seq) {
    ASSERT_EQ(next.publish(seq), nullptr) << seq;
    const Telegram t = consume(buf);
    ASSERT_TRUE(intact(t)) << seq;
    ASSERT_EQ(seqOf(t), seq);
  }
  EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, next.scratch)}), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, StoppedResetOwner, ::testing::ValuesIn(kStoppedResets),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A subscriber that starts over under a stopped leaver

struct RestartUnderLeaver {
  const char* name;
  int leaverStep;  // where the leaving publisher is stopped
  bool subexit;    // the new subscriber takes the buffer down first
};

const RestartUnderLeaver kRestartsUnderLeaver[] = {
    {"leaver_stopped_after_taking_the_reset", RINGCAST_STEP_PUBEXIT_RESET, false},
    {"leaver_stopped_after_withdrawing_its_telegram", RINGCAST_STEP_PUBEXIT_WITHDRAWN, false},
    {"leaver_stopped_inside_its_hand_back", RINGCAST_STEP_PUBEXIT_HANDBACK, false},
    {"leaver_stopped_inside_its_hand_back_subexit_first", RINGCAST_STEP_PUBEXIT_HANDBACK, true},
};

class SubscriberRestartUnderAStoppedLeaver : public ::testing::TestWithParam<RestartUnderLeaver> {};

// A publisher process leaves and is stopped inside its reset (SIGSTOP at the
// step). The subscriber process is killed and a new subscriber (this process)
// sets the buffer up anew, past the reset's wait; a second publisher connects
// and hands telegrams over, the last one left unconsumed. Then the leaver goes
// on: it must write nothing into the new buffer (every byte as before, no
// poison), end without stopping the process, and leave the second
// publisher's connection working.
TEST_P(SubscriberRestartUnderAStoppedLeaver, TheResumedLeaverWritesNothingIntoTheNewBuffer) {
  const RestartUnderLeaver& c = GetParam();
  Segment seg;
  void* buf = seg.buf();

  Child subscriber([buf] {
    ringcast_subinit(buf, 1, kSize, 1000000);
    for (;;) {
      Telegram t;
      if (ringcast_consume_copy(buf, t.data()) != nullptr) return 3;
      std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(waitFor([buf] { return ringcast_checkactive(buf) == 1; }));

  Child leaving([buf, step = c.leaverStep] {
    Publisher p(buf);
    if (p.publish(1) != nullptr) return 3;
    raise(SIGSTOP);  // the subscriber takes telegram 1 and is stopped
    if (p.publish(2) != nullptr) return 4;
    bool fired = false;
    stopAt(step, &fired);
    ringcast_pubexit(buf, &p.id);
    return fired && p.id == 0 ? 0 : 5;
  });
  ASSERT_TRUE(leaving.waitStopped());
  ASSERT_TRUE(waitFor([&] { return seqOf(seg.held()) == 1; }));
  subscriber.signal(SIGSTOP);
  ASSERT_TRUE(subscriber.waitStopped());
  leaving.resume();
  ASSERT_TRUE(leaving.waitStopped()) << "the leaver did not stop inside its reset";
  ASSERT_EQ(seg.pubid(), RINGCAST_PUBID_RESET);
  subscriber.signal(SIGKILL);
  EXPECT_EQ(subscriber.waitExit(), -1) << "killed";

  // The new subscriber: its set-up waits for the reset, then goes on.
  const auto t0 = Clock::now();
  if (c.subexit) ringcast_subexit(buf);
  ringcast_subinit(buf, 1, kSize, 1000000);
  const double setupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_GE(setupMs, RINGCAST_RESET_WAIT_MS) << "the set-up gives a reset in progress its wait";
  ASSERT_EQ(consume(buf), Telegram{});

  Publisher second(buf);
  for (uint32_t seq = 10; seq < 13; ++seq) {
    ASSERT_EQ(second.publish(seq), nullptr) << seq;
    if (seq < 12) {
      ASSERT_EQ(consume(buf), telegramOf(seq));
    }
  }
  const auto before = seg.snapshot();
  ASSERT_EQ(seg.held(), telegramOf(11));

  leaving.resume();
  EXPECT_EQ(leaving.waitExit(), 0) << "the resumed leaver did not end as it should";
  EXPECT_EQ(seg.snapshot(), before) << "the resumed leaver wrote into the new buffer";
  EXPECT_EQ(seg.pubid(), second.id) << "the second publisher keeps its connection";
  EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, second.scratch)}), "");
  EXPECT_EQ(consume(buf), telegramOf(12)) << "the unconsumed telegram is still current";

  for (uint32_t seq = 20; seq < 60; ++seq) {
    ASSERT_EQ(second.publish(seq), nullptr) << seq;
    if (seq % 3 != 0) {
      const Telegram t = consume(buf);
      ASSERT_TRUE(intact(t)) << seq;
      ASSERT_EQ(seqOf(t), seq);
    }
  }
  EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, second.scratch)}), "");
  ringcast_pubexit(buf, &second.id);
  EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
  EXPECT_EQ(slotRoleFaults(buf), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, SubscriberRestartUnderAStoppedLeaver,
                         ::testing::ValuesIn(kRestartsUnderLeaver),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A leaver killed right after its withdrawal, across a subscriber restart

enum class SecondCurrent { InAnotherSlot, InTheLeaversSlot, AllConsumed };

struct KilledAfterWithdrawal {
  const char* name;
  SecondCurrent second;  // where the second publisher's telegrams are when the leaver goes on
  bool taken;            // the leaver's write took the second publisher's telegram out
};

const KilledAfterWithdrawal kKilledAfterWithdrawal[] = {
    {"second_publishers_telegram_in_another_slot_stays", SecondCurrent::InAnotherSlot, false},
    {"second_publishers_telegram_in_the_leavers_slot_is_lost_and_the_queue_repaired",
     SecondCurrent::InTheLeaversSlot, true},
    {"nothing_current", SecondCurrent::AllConsumed, false},
};

class LeaverKilledAfterItsWithdrawal : public ::testing::TestWithParam<KilledAfterWithdrawal> {};

// A publisher process leaves with its last telegram unconsumed and is stopped
// (SIGSTOP) after its last check, just before the write that withdraws that
// telegram. The subscriber process is killed, a new subscriber sets the
// buffer up anew and a second publisher connects and publishes. Then the
// leaver goes on, makes that one write and is killed (SIGKILL) right after
// it, before it can check anything. The restarted buffer is whole: the
// second publisher's last telegram is the next one read, it keeps its
// connection and every slot keeps one role. Only where the write took the
// second publisher's telegram out, because it lay in the very slot the
// leaver had left current, is that telegram lost: the subscriber's next read
// finds the slot in no role, drops the second publisher (as on a time-out)
// and rebuilds the free queue, so every slot has one role again. Either way
// the second publisher's telegrams then keep coming, in order.
TEST_P(LeaverKilledAfterItsWithdrawal, TheRestartedBufferStaysWhole) {
  const KilledAfterWithdrawal& c = GetParam();
  Segment seg;
  void* buf = seg.buf();

  Child subscriber([buf] {
    ringcast_subinit(buf, 1, kSize, 1000000);
    for (;;) {
      Telegram t;
      if (ringcast_consume_copy(buf, t.data()) != nullptr) return 3;
      std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(waitFor([buf] { return ringcast_checkactive(buf) == 1; }));

  Child leaving([buf] {
    Publisher p(buf);
    if (p.publish(1) != nullptr) return 3;
    raise(SIGSTOP);  // the subscriber takes telegram 1 and is stopped
    if (p.publish(2) != nullptr) return 4;
    tlStep = [](int s) {
      if (s == RINGCAST_STEP_PUBEXIT_WITHDRAWING || s == RINGCAST_STEP_PUBEXIT_WITHDRAW_TRIED) raise(SIGSTOP);
    };
    ringcast_pubexit(buf, &p.id);
    return 5;  // never: it is killed at its second stop
  });
  ASSERT_TRUE(leaving.waitStopped());
  ASSERT_TRUE(waitFor([&] { return seqOf(seg.held()) == 1; }));
  subscriber.signal(SIGSTOP);
  ASSERT_TRUE(subscriber.waitStopped());
  leaving.resume();
  ASSERT_TRUE(leaving.waitStopped()) << "the leaver did not stop before its withdrawal";
  ASSERT_EQ(seg.pubid(), RINGCAST_PUBID_RESET);
  const uint32_t leaversSlot = seg.hdr()->ofscurtelegram;
  ASSERT_NE(leaversSlot, 0u) << "telegram 2 is current";
  subscriber.signal(SIGKILL);
  EXPECT_EQ(subscriber.waitExit(), -1) << "killed";

  // The new subscriber and the second publisher.
  ringcast_subinit(buf, 1, kSize, 1000000);
  ASSERT_EQ(consume(buf), Telegram{});
  Publisher second(buf);
  uint32_t seq = 10;
  // Telegrams handed over and consumed until the current one lies where the
  // case wants it (none: all consumed).
  auto publishUntil = [&](const std::function<bool()>& there) {
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(second.publish(++seq), nullptr) << seq;
      if (there()) return;
      ASSERT_EQ(consume(buf), telegramOf(seq));
    }
    if (c.second != SecondCurrent::AllConsumed) FAIL() << "the second publisher's telegram never lay there";
  };
  switch (c.second) {
    case SecondCurrent::InAnotherSlot:
      publishUntil([&] { return seg.hdr()->ofscurtelegram != leaversSlot; });
      break;
    case SecondCurrent::InTheLeaversSlot:
      publishUntil([&] { return seg.hdr()->ofscurtelegram == leaversSlot; });
      break;
    case SecondCurrent::AllConsumed:
      publishUntil([] { return false; });
      break;
  }
  if (HasFatalFailure()) return;

  leaving.resume();
  ASSERT_TRUE(leaving.waitStopped()) << "the leaver did not stop right after its withdrawal";
  leaving.signal(SIGKILL);
  EXPECT_EQ(leaving.waitExit(), -1) << "killed";

  if (c.taken) {
    EXPECT_EQ(consume(buf), telegramOf(seq - 1)) << "the telegram before the one taken out";
    EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE) << "the second publisher is dropped";
    EXPECT_EQ(slotRoleFaults(buf), "") << "every slot has one role again";
  } else {
    EXPECT_EQ(consume(buf), telegramOf(seq)) << "the second publisher's last telegram is the next one read";
    EXPECT_EQ(seg.pubid(), second.id) << "the second publisher keeps its connection";
    EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, second.scratch)}), "");
  }
  for (uint32_t n = 0; n < 40; ++n) {
    ASSERT_EQ(second.publish(++seq), nullptr) << seq;
    if (n % 3 != 2) {
      ASSERT_EQ(consume(buf), telegramOf(seq));
    }
  }
  EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, second.scratch)}), "");
  ringcast_pubexit(buf, &second.id);
  EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
  EXPECT_EQ(slotRoleFaults(buf), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, LeaverKilledAfterItsWithdrawal, ::testing::ValuesIn(kKilledAfterWithdrawal),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A publisher held inside its publish while the subscriber counts the slots

struct HeldPublish {
  const char* name;
  int step;           // where the publisher's ringcast_publish_copy is held
  bool firstPublish;  // its first publish (it connects and takes its first slot)
  bool consumed;      // the subscriber took its previous telegram (the hand-over takes a new slot)
};

const HeldPublish kHeldPublishes[] = {
    {"connecting_after_its_first_take", RINGCAST_STEP_PUB_TAKEN, true, false},
    {"before_its_copy", RINGCAST_STEP_PUB_COPY, false, true},
    {"handed_over_previous_consumed", RINGCAST_STEP_PUB_HANDED, false, true},
    {"handed_over_previous_pending", RINGCAST_STEP_PUB_HANDED, false, false},
    {"taking_its_next_scratch_slot", RINGCAST_STEP_PUB_TAKEN, false, true},
};

class PublisherHeldInsideAPublish : public ::testing::TestWithParam<HeldPublish> {};

// Between two of its hand-overs the subscriber checks that no slot has gone
// missing from every role (it would drop the publisher and rebuild the
// queue). A publisher held at a step of its publish, where a slot is in its
// hands only, is no such loss: the subscriber's reads go on without a report
// while it is held, the publisher keeps its connection, and the telegram
// arrives once it goes on.
TEST_P(PublisherHeldInsideAPublish, TheSubscriberNeitherReportsNorDropsIt) {
  const HeldPublish& c = GetParam();
  Segment seg;
  void* buf = seg.buf();
  ringcast_subinit(buf, 1, kSize, 1000000);
  Publisher pub(buf);
  uint32_t seq = 0;
  if (!c.firstPublish) {
    for (; seq < 5; ++seq) {
      ASSERT_EQ(pub.publish(seq + 1), nullptr);
      if (seq % 2 == 0) {
        ASSERT_EQ(consume(buf), telegramOf(seq + 1));
      }
    }
    ASSERT_EQ(pub.publish(++seq), nullptr);
    if (c.consumed) {
      ASSERT_EQ(consume(buf), telegramOf(seq));
    }
  }
  Hold hold;
  const char* result = "not called";
  std::thread publisher([&, next = seq + 1] {
    hold.armHere(c.step);
    result = pub.publish(next);
    tlStep = nullptr;
  });
  ASSERT_TRUE(hold.waitReached());
  for (int i = 0; i < 3; ++i) {
    Telegram t;
    t.fill(0xEE);
    EXPECT_EQ(ringcast_consume_copy(buf, t.data()), nullptr) << "read " << i << " while the publisher is held";
    // The telegram read before, or the one being published once handed over.
    EXPECT_TRUE(intact(t) && (seqOf(t) == seq || seqOf(t) == seq + 1)) << seqOf(t);
  }
  EXPECT_EQ(seg.pubid(), pub.id);
  hold.release();
  publisher.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(consume(buf), telegramOf(seq + 1));
  EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, pub.scratch)}), "");
  ringcast_pubexit(buf, &pub.id);
  EXPECT_EQ(slotRoleFaults(buf), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, PublisherHeldInsideAPublish, ::testing::ValuesIn(kHeldPublishes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A publisher held just before its copy while the subscriber starts over

// A publisher is held after its connection check, just before it copies its
// telegram into its scratch slot, and the subscriber sets the buffer up anew
// (as a killed subscriber started again does). The copy itself cannot be
// stopped with this layout; what must hold: it does not land in the new
// subscriber's held telegram, the publisher hands no slot over into the new
// buffer, it poisons the buffer, and the subscriber's next read reports that
// with its destination untouched. The publisher's scratch slot is the first
// slot: the one a set-up that ignored the old header would make the held one.
TEST(PublisherHeldBeforeItsCopy, TheCopyNeverReachesTheNewSubscribersTelegram) {
  Segment seg;
  void* buf = seg.buf();
  ringcast_subinit(buf, 1, kSize, 1000000);
  void* const first = static_cast<char*>(buf) + seg.hdr()->telegrams;
  Publisher p(buf);
  uint32_t seq = 0;
  do {
    ASSERT_EQ(p.publish(++seq), nullptr);
    ASSERT_EQ(consume(buf), telegramOf(seq));
  } while (p.scratch != first && seq < 100);
  ASSERT_EQ(p.scratch, first) << "the publisher's scratch slot never came round to the first";

  Hold hold;
  const char* result = "not called";
  std::thread publisher([&] {
    hold.armHere(RINGCAST_STEP_PUB_COPY);
    result = p.publish(1000);
  });
  ASSERT_TRUE(hold.waitReached());
  ringcast_subinit(buf, 1, kSize, 1000000);
  ASSERT_EQ(consume(buf), Telegram{});
  hold.release();
  publisher.join();

  EXPECT_STREQ(result, ringcast_fatal_produce);
  EXPECT_EQ(seg.held(), Telegram{}) << "the copy reached the new subscriber's held telegram";
  EXPECT_EQ(seg.hdr()->ofscurtelegram, 0u) << "a slot was handed over into the new buffer";
  EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_POISONED);
  expectReadReportsThePoison(buf);

  // Set up anew, the buffer works again.
  ringcast_subinit(buf, 1, kSize, 1000000);
  Publisher next(buf);
  ASSERT_EQ(next.publish(2000), nullptr);
  EXPECT_EQ(consume(buf), telegramOf(2000));
  ringcast_pubexit(buf, &next.id);
  EXPECT_EQ(slotRoleFaults(buf), "");
}

// ---------------------------------------------------------------------------
// A publisher timed out in the middle of a publish

struct TimedOutPublish {
  const char* name;
  int step;            // where the publisher's ringcast_publish_copy is held
  bool firstPublish;   // its first publish (it connects and takes its first slot)
  bool consumed;       // the subscriber took its previous telegram (the hand-over takes a new slot)
  const char* result;  // what the resumed publish returns
};

const TimedOutPublish kTimedOutPublishes[] = {
    {"connecting_after_its_first_take", RINGCAST_STEP_PUB_TAKEN, true, false,
     ringcast_fatal_connect},
    {"before_its_copy", RINGCAST_STEP_PUB_COPY, false, true, ringcast_fatal_produce},
    {"handed_over_previous_consumed", RINGCAST_STEP_PUB_HANDED, false, true,
     ringcast_fatal_produce},
    {"handed_over_previous_pending", RINGCAST_STEP_PUB_HANDED, false, false,
     ringcast_fatal_produce},
    {"taking_its_next_scratch_slot", RINGCAST_STEP_PUB_TAKEN, false, true, ringcast_fatal_produce},
};

class PublisherTimedOutInsideAPublish : public ::testing::TestWithParam<TimedOutPublish> {};

// A publisher is held inside its publish until the subscriber times it out;
// resumed, it finds its connection gone and poisons the buffer. It is held
// again right after that poison while the subscriber reads it and sets the
// buffer up anew (as the track estimator does). Resumed once more, it must
// write nothing into the new buffer: no second poison, whichever step of the
// hand-over (the hand-over itself, or the take of its next slot) found the
// connection gone. The new buffer then works for the next publisher.
TEST_P(PublisherTimedOutInsideAPublish, PoisonsOnceAndNeverTheBufferSetUpAfter) {
  const TimedOutPublish& c = GetParam();
  constexpr uint32_t kTimeout = 3;
  Segment seg;
  void* buf = seg.buf();
  ringcast_subinit(buf, 1, kSize, kTimeout);
  Publisher pub(buf);
  uint32_t seq = 0;
  if (!c.firstPublish) {
    ASSERT_EQ(pub.publish(++seq), nullptr);
    ASSERT_EQ(consume(buf), telegramOf(seq));
    ASSERT_EQ(pub.publish(++seq), nullptr);
    if (c.consumed) {
      ASSERT_EQ(consume(buf), telegramOf(seq));
    }
  }
  const uint32_t id = pub.id;

  Hold inside, afterPoison;
  std::atomic<int> poisons{0};
  const char* result = "not called";
  std::thread publisher([&, next = seq + 1] {
    bool heldInside = false;
    tlStep = [&](int s) {
      if (s == RINGCAST_STEP_PUB_POISONED) {
        if (++poisons == 1) afterPoison.holdHere();
      } else if (s == c.step && !heldInside) {
        heldInside = true;
        inside.holdHere();
      }
    };
    result = pub.publish(next);
    tlStep = nullptr;
  });
  ASSERT_TRUE(inside.waitReached());
  // The subscriber's reads time the held publisher out.
  const uint32_t connected = seg.pubid();
  for (uint32_t i = 0; i <= kTimeout + 1 && seg.pubid() == connected; ++i) {
    Telegram t;
    ASSERT_EQ(ringcast_consume_copy(buf, t.data()), nullptr);
  }
  ASSERT_EQ(seg.pubid(), RINGCAST_PUBID_NONE) << "timed out (connected id was " << connected << ")";
  inside.release();

  ASSERT_TRUE(afterPoison.waitReached()) << "the resumed publisher poisons the buffer";
  EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_POISONED);
  expectReadReportsThePoison(buf);
  ringcast_subexit(buf);
  ringcast_subinit(buf, 1, kSize, kTimeout);
  afterPoison.release();
  publisher.join();

  EXPECT_STREQ(result, c.result);
  EXPECT_EQ(poisons.load(), 1) << "poisons of one connection";
  EXPECT_EQ(pub.id, 0u);
  EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE) << "the buffer set up after the poison is poisoned";
  EXPECT_EQ(consume(buf), Telegram{});
  EXPECT_EQ(slotRoleFaults(buf), "");

  // The publisher connects anew with a fresh id, and so does the next one;
  // each leaves the buffer free and whole.
  Publisher next(buf);
  uint32_t telegram = 100;
  for (Publisher* p : {&pub, &next}) {
    ASSERT_EQ(p->publish(telegram), nullptr);
    EXPECT_NE(p->id, id);
    EXPECT_EQ(consume(buf), telegramOf(telegram));
    ringcast_pubexit(buf, &p->id);
    EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
    EXPECT_EQ(slotRoleFaults(buf), "");
    telegram += 100;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, PublisherTimedOutInsideAPublish,
                         ::testing::ValuesIn(kTimedOutPublishes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A publisher leaving from another thread during a hand-over

// A hand-over the subscriber had begun by the plain operations (take the
// current telegram, return the held slot, note the new held slot, advance
// freeqwrite) when a publisher leaves from another thread than it published
// on, so without the note of its scratch slot: it must wait for the
// subscriber to finish before it rebuilds the queue. The subscriber's
// remaining steps run when the leaver finds it busy (at its wait), so the
// order does not depend on a second thread being scheduled in time.
TEST(LeavingFromAnotherThread, WaitsForTheHandOverUnderWayBeforeItRebuilds) {
  struct Case {
    const char* name;
    int stepsBefore;  // subscriber steps done before the publisher leaves (1..3)
  } cases[] = {{"taken", 1}, {"held slot returned", 2}, {"new held slot noted", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment seg;
    void* buf = seg.buf();
    auto* h = seg.hdr();
    ringcast_subinit(buf, 1, kSize, 1000000);
    Publisher pub(buf);
    ASSERT_EQ(pub.publish(1), nullptr);
    ASSERT_EQ(consume(buf), telegramOf(1));
    ASSERT_EQ(pub.publish(2), nullptr);

    // The subscriber's steps, one by one.
    uint32_t taken = 0, entry = 0;
    auto take = [&] {
      taken = __atomic_exchange_n(&h->ofscurtelegram, 0u, __ATOMIC_SEQ_CST);
      entry = h->freeqwrite;
    };
    auto returnHeld = [&] {
      const uint32_t old = __atomic_exchange_n(
          reinterpret_cast<uint32_t*>(static_cast<char*>(buf) + entry), h->ofssubtelegram, __ATOMIC_SEQ_CST);
      EXPECT_EQ(old, 0u) << "the entry at freeqwrite must be empty";
    };
    auto noteHeld = [&] { __atomic_store_n(&h->ofssubtelegram, taken, __ATOMIC_SEQ_CST); };
    auto advance = [&] {
      const uint32_t next = entry + 4 >= h->ofsfreeq + 4 * h->freeqcount ? h->ofsfreeq : entry + 4;
      __atomic_store_n(&h->freeqwrite, next, __ATOMIC_SEQ_CST);
    };
    take();
    ASSERT_NE(taken, 0u);
    if (c.stepsBefore >= 2) returnHeld();
    if (c.stepsBefore >= 3) noteHeld();
    ASSERT_EQ(pub.publish(3), nullptr);  // unconsumed when it leaves

    bool busySeen = false;
    std::thread leaving([&] {
      tlStep = [&](int s) {
        if (s != RINGCAST_STEP_PUBEXIT_SUB_BUSY || busySeen) return;
        busySeen = true;
        if (c.stepsBefore < 2) returnHeld();
        if (c.stepsBefore < 3) noteHeld();
        advance();
      };
      ringcast_pubexit(buf, &pub.id);
      tlStep = nullptr;
    });
    leaving.join();
    EXPECT_TRUE(busySeen) << "the leaver did not see the hand-over under way";
    EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
    EXPECT_EQ(slotRoleFaults(buf), "");
    EXPECT_EQ(consume(buf), telegramOf(2)) << "the telegram taken before the publisher left";

    Publisher next(buf);
    for (uint32_t seq = 10; seq < 26; ++seq) {
      ASSERT_EQ(next.publish(seq), nullptr);
      if (seq % 2 == 0) {
        EXPECT_EQ(consume(buf), telegramOf(seq));
      }
    }
    EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, next.scratch)}), "");
    ringcast_pubexit(buf, &next.id);
  }
}

// ---------------------------------------------------------------------------
// A publisher connecting while the subscriber initialises the buffer

struct InitPause {
  const char* name;
  int step;    // where the subscriber's ringcast_subinit is held
  bool peer;   // a peer without this library's additions publishes (else this library)
};

const InitPause kInitPauses[] = {
    {"library_publisher_buffer_marked", RINGCAST_STEP_SUBINIT_MARKED, false},
    {"library_publisher_buffer_cleared", RINGCAST_STEP_SUBINIT_CLEARED, false},
    {"library_publisher_buffer_built", RINGCAST_STEP_SUBINIT_BUILT, false},
    {"peer_publisher_buffer_marked", RINGCAST_STEP_SUBINIT_MARKED, true},
    {"peer_publisher_buffer_cleared", RINGCAST_STEP_SUBINIT_CLEARED, true},
    {"peer_publisher_buffer_built", RINGCAST_STEP_SUBINIT_BUILT, true},
};

class ConnectDuringSubinit : public ::testing::TestWithParam<InitPause> {};

// A subscriber starts over (ringcast_subinit on its active buffer) while a
// publisher that has read the old bufsize connects: the subinit is held at a
// step, the publisher's call runs to its end, then the subinit goes on. The
// publisher retries (this library) or is refused (a peer without this
// library's additions), never stops the process and is not connected; its
// next call after the subinit connects and the telegram arrives whole.
TEST_P(ConnectDuringSubinit, PublisherRetriesOrIsRefusedAndNeverStops) {
  const InitPause& c = GetParam();
  Segment seg;
  void* buf = seg.buf();
  ringcast_subinit(buf, 1, kSize, 1000000);
  ASSERT_EQ(consume(buf), Telegram{});

  Hold hold;
  std::thread restart;
  auto startRestart = [&] {
    if (restart.joinable()) return;
    restart = std::thread([&] {
      hold.armHere(c.step);
      ringcast_subinit(buf, 1, kSize, 1000000);
      tlStep = nullptr;
    });
    ASSERT_TRUE(hold.waitReached());
  };

  const char* first = nullptr;
  const char* second = nullptr;
  uint32_t idAfter = 0, idConnected = 0;
  uint32_t scratch = 0;
  std::string assertion;
  if (!c.peer) {
    Publisher p(buf);
    tlStep = [&](int s) {
      if (s == RINGCAST_STEP_PUB_LAYOUT) startRestart();
    };
    first = p.publish(7);
    tlStep = nullptr;
    idAfter = p.id;
    hold.release();
    restart.join();
    second = p.publish(8);
    idConnected = p.id;
    scratch = offsetIn(buf, p.scratch);
  } else {
    ringcast_test::PeerPublisher p(buf);
    first = p.publish(telegramOf(7).data(), kSize, startRestart);
    idAfter = p.id;
    assertion = p.assertion;
    hold.release();
    restart.join();
    second = p.publish(telegramOf(8).data(), kSize);
    idConnected = p.id;
    scratch = offsetIn(buf, p.scratch);
    if (assertion.empty()) assertion = p.assertion;
  }
  EXPECT_EQ(assertion, "") << "the peer would stop itself here";
  if (c.peer) {
    EXPECT_TRUE(first == ringcast_fatal_disconnect || first == ringcast_retry) << (first ? first : "connected");
  } else {
    EXPECT_EQ(first, ringcast_retry) << (first ? first : "connected");
  }
  EXPECT_EQ(idAfter, 0u);
  EXPECT_EQ(second, nullptr) << second;
  EXPECT_GE(idConnected, RINGCAST_PUBID_FIRST);
  const Telegram t = consume(buf);
  EXPECT_TRUE(intact(t));
  EXPECT_EQ(seqOf(t), 8u);
  EXPECT_EQ(slotRoleFaults(buf, {scratch}), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, ConnectDuringSubinit, ::testing::ValuesIn(kInitPauses),
                         [](const auto& info) { return std::string(info.param.name); });

// A publisher that read the buffer's size before a subscriber started over
// connects in the last step of the set-up (the mark removed, the buffer whole,
// bufsize not yet written) and hands a telegram over; its next call finds the
// buffer inactive. It keeps its connection then (no id is left in pubid
// without its publisher): it goes on after the set-up (table: it publishes
// again, or it leaves while the buffer still reads inactive and the next
// publisher connects on its first call).
TEST(ConnectAtTheEndOfSubinit, PublisherKeepsOrReleasesItsConnection) {
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "it leaves in the window" : "it publishes again");
    Segment seg;
    void* buf = seg.buf();
    ringcast_subinit(buf, 1, kSize, 1000000);
    Hold hold;
    std::thread restart;
    Publisher p(buf);
    tlStep = [&](int s) {
      if (s != RINGCAST_STEP_PUB_LAYOUT || restart.joinable()) return;
      restart = std::thread([&] {
        hold.armHere(RINGCAST_STEP_SUBINIT_FREED);
        ringcast_subinit(buf, 1, kSize, 1000000);
        tlStep = nullptr;
      });
      ASSERT_TRUE(hold.waitReached());
    };
    EXPECT_EQ(p.publish(7), nullptr) << "connected in the last step of the set-up";
    tlStep = nullptr;
    ASSERT_TRUE(restart.joinable());
    const uint32_t id = p.id;
    ASSERT_GE(id, RINGCAST_PUBID_FIRST);
    EXPECT_EQ(p.publish(8), ringcast_retry) << "the buffer reads inactive";
    EXPECT_EQ(p.id, id) << "the publisher keeps the id that pubid holds";
    EXPECT_EQ(seg.pubid(), id);
    if (leave) ringcast_pubexit(buf, &p.id);
    hold.release();
    restart.join();
    if (!leave) {
      EXPECT_EQ(p.publish(9), nullptr) << "it goes on with its connection";
      EXPECT_EQ(p.id, id);
      EXPECT_EQ(consume(buf), telegramOf(9));
      EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, p.scratch)}), "");
      ringcast_pubexit(buf, &p.id);
    } else {
      EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE) << "the leaver released its connection";
      Publisher next(buf);
      EXPECT_EQ(next.publish(10), nullptr) << "the next publisher connects on its first call";
      EXPECT_EQ(consume(buf), telegramOf(10));
      ringcast_pubexit(buf, &next.id);
    }
    EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
    EXPECT_EQ(slotRoleFaults(buf), "");
  }
}

// A publisher of a peer without this library's additions leaves while this
// library's subscriber is in the middle of taking a telegram (held at the
// step after its exchange): the peer's rebuild sees neither the taken slot as
// current nor as held and puts it into the free queue. When the subscriber
// goes on it holds that slot: the read reports corruption (the buffer
// poisoned) instead of handing out a slot in two roles; set up anew, the
// buffer works again.
TEST(PeerLeavingDuringAHandOver, HeldSlotInTheQueueIsReportedAsCorruption) {
  Segment seg;
  void* buf = seg.buf();
  ringcast_subinit(buf, 1, kSize, 1000000);
  ringcast_test::PeerPublisher peer(buf);
  ASSERT_EQ(peer.publish(telegramOf(1).data(), kSize), nullptr);
  ASSERT_EQ(consume(buf), telegramOf(1));
  ASSERT_EQ(peer.publish(telegramOf(2).data(), kSize), nullptr);

  Hold hold;
  const char* result = nullptr;
  Telegram dst = telegramOf(0x5A5A);
  std::thread subscriber([&] {
    hold.armHere(RINGCAST_STEP_SUB_TAKEN);
    result = ringcast_consume_copy(buf, dst.data());
    tlStep = nullptr;
  });
  ASSERT_TRUE(hold.waitReached());
  peer.leave();
  EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
  hold.release();
  subscriber.join();
  EXPECT_EQ(result, ringcast_fatal_consume);
  EXPECT_EQ(dst, telegramOf(0x5A5A)) << "the destination stays untouched";
  EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_POISONED);

  ringcast_subexit(buf);
  ringcast_subinit(buf, 1, kSize, 1000000);
  Publisher next(buf);
  ASSERT_EQ(next.publish(3), nullptr);
  EXPECT_EQ(consume(buf), telegramOf(3));
  EXPECT_EQ(slotRoleFaults(buf, {offsetIn(buf, next.scratch)}), "");
}

// ---------------------------------------------------------------------------
// The connect/publish/leave stress

// A subscriber of a peer without this library's additions: it consumes by the
// plain operations only, with the hook called at the same steps as in the
// library's consume. Returns false when poisoned.
bool peerConsume(void* buf, Telegram& out) {
  auto* h = static_cast<ringcast_header*>(buf);
  auto entry = [buf](uint32_t ofs) { return reinterpret_cast<uint32_t*>(static_cast<char*>(buf) + ofs); };
  const uint32_t cur = __atomic_exchange_n(&h->ofscurtelegram, 0u, __ATOMIC_SEQ_CST);
  if (cur != 0) {
    dispatchStep(buf, RINGCAST_STEP_SUB_TAKEN);
    const uint32_t q = h->freeqwrite;
    const uint32_t old = __atomic_exchange_n(entry(q), h->ofssubtelegram, __ATOMIC_SEQ_CST);
    if (old != 0) {
      fprintf(stderr, "queue entry %u not empty: %u\n", q, old);
      abort();
    }
    dispatchStep(buf, RINGCAST_STEP_SUB_RETURNED);
    __atomic_store_n(&h->ofssubtelegram, cur, __ATOMIC_SEQ_CST);
    __atomic_store_n(&h->freeqwrite, q + 4 >= h->ofsfreeq + 4 * h->freeqcount ? h->ofsfreeq : q + 4,
                     __ATOMIC_SEQ_CST);
  }
  const uint32_t pubid = __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST);
  if (pubid >= 3) {
    const uint32_t sub = __atomic_add_fetch(&h->subcycle, 1u, __ATOMIC_SEQ_CST);
    if (sub - __atomic_load_n(&h->pubcycle, __ATOMIC_SEQ_CST) > h->timeoutcycle) {
      uint32_t expected = pubid;
      if (__atomic_compare_exchange_n(&h->pubid, &expected, 2u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        dispatchStep(buf, RINGCAST_STEP_SUB_RESET);
        ringcast_test::freeqinitBySteps(buf);
        expected = 2;
        __atomic_compare_exchange_n(&h->pubid, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      }
    }
  }
  if (pubid == 1) return false;
  memcpy(out.data(), static_cast<const char*>(buf) + h->ofssubtelegram, kSize);
  return true;
}

struct StressKind {
  const char* name;
  bool peer;          // a peer's subscriber, without this library's additions
  unsigned burst;     // consumes between two pauses (0: no pause)
  unsigned pauseUs;   // length of a pause
};

const StressKind kStressKinds[] = {
    {"library_subscriber_without_pause", false, 0, 0},
    {"library_subscriber_with_long_pauses", false, 16, 300},
    {"peer_subscriber_without_pause", true, 0, 0},
    {"peer_subscriber_with_long_pauses", true, 16, 300},
};

enum Round {
  Sessions,             // two publishers come and go, leaving in mid hand-over
  StoppedLeaver,        // a leaving publisher stopped inside its reset
  StoppedTimeOut,       // the subscriber stopped inside its time-out reset
  StoppedHandBack,      // the subscriber stopped inside its hand-back; a publisher leaves
  RestartBetweenCalls,  // the subscriber starts over between a publisher's calls
  RestartDuringCalls,   // the subscriber starts over while a publisher publishes
  RestartUnderLeaver,   // the subscriber starts over under a leaver stopped in its reset
  kRounds
};
const char* const kRoundNames[] = {"sessions",
                                   "stopped leaver",
                                   "stopped time-out",
                                   "stopped hand-back",
                                   "restart between calls",
                                   "restart during calls",
                                   "restart under a stopped leaver"};

// Only the stopped time-out rounds time a publisher out (with the publisher
// connected while the subscriber is parked); every other round runs with a
// time-out the subscriber never reaches.
constexpr uint32_t kLongTimeout = ringcast_test::kNoTimeOut;
constexpr uint32_t kShortTimeout = 40;

class Stress {
 public:
  explicit Stress(const StressKind& kind) : kind_(kind), buf_(seg_.buf()) {
    ringcast_subinit(buf_, 1, kSize, kLongTimeout);
    subscriber_ = std::thread([this] { subscribe(); });
  }
  ~Stress() {
    stop_ = true;
    hold_.release();
    if (subscriber_.joinable()) subscriber_.join();
  }
  void* buf() const { return buf_; }
  const Segment& seg() const { return seg_; }

  // --- the subscriber thread
  void subscribe() {
    uint32_t last = 0;
    while (!stop_) {
      ++loops_;
      if (parkRequested_) {
        parked_ = true;
        while (parkRequested_ && !stop_) std::this_thread::sleep_for(20us);
        parked_ = false;
        continue;
      }
      if (const int r = restartRequested_.load()) {
        if (r == 1) ringcast_subexit(buf_);
        ringcast_subinit(buf_, 1, kSize, restartTimeout_);
        ++restarts;
        restartRequested_ = 0;
        continue;
      }
      if (const int step = holdStep_.exchange(0)) hold_.armHere(step);
      Telegram t;
      const bool ok =
          kind_.peer ? peerConsume(buf_, t) : ringcast_consume_copy(buf_, t.data()) == nullptr;
      if (!ok) {
        // A publisher lost its connection in the middle of a call: start over.
        ++poisonedSeen;
        ringcast_subexit(buf_);
        ringcast_subinit(buf_, 1, kSize, restartTimeout_);
        continue;
      }
      ++consumes;
      if (!intact(t)) {
        ++torn;
        ++tornThisRound;
      } else if (seqOf(t) != 0 && seqOf(t) != last) {
        ++fresh;
        last = seqOf(t);
      }
      if (kind_.burst != 0 && consumes % kind_.burst == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(kind_.pauseUs));
    }
    tlStep = nullptr;
  }
  void restart(bool subexitFirst, uint32_t timeout) {
    restartTimeout_ = timeout;
    restartRequested_ = subexitFirst ? 1 : 2;
  }
  bool restarted() const { return restartRequested_ == 0; }
  void holdSubscriberAt(int step) {
    hold_.reset();
    holdStep_ = step;
  }
  // The subscriber stays between two consumes until unparked.
  void park() {
    parkRequested_ = true;
    const uint64_t loops = loops_;
    ASSERT_TRUE(waitFor([&] { return parked_.load(); }))
        << "the subscriber went through its loop " << loops_ - loops << " times meanwhile";
  }
  void unpark() { parkRequested_ = false; }
  Hold& hold() { return hold_; }

  // Parks the subscriber between two consumes and checks every slot: with no
  // publisher connected each slot is exactly once current, held or queued.
  // A poisoned buffer is first set up anew (as its subscriber does).
  void checkRound(const char* what) {
    park();
    if (seg_.pubid() == RINGCAST_PUBID_POISONED) {
      ++poisonedSeen;
      ringcast_subexit(buf_);
      ringcast_subinit(buf_, 1, kSize, restartTimeout_);
    }
    EXPECT_EQ(seg_.pubid(), RINGCAST_PUBID_NONE) << what;
    const std::string faults = slotRoleFaults(buf_);
    EXPECT_EQ(faults, "") << what;
    ++checks;
    roleFaults += !faults.empty();
    unpark();
  }

  // --- publishers
  uint32_t nextSeq() { return seq_.fetch_add(1) + 1; }
  // Notes the id of a successful publish; an id that another publisher held
  // before is counted as handed out twice.
  void noteId(const Publisher& p, uint32_t& lastId) {
    if (p.id == lastId) return;
    lastId = p.id;
    ++connects;
    std::lock_guard<std::mutex> lock(idsMutex_);
    if (!ids_.insert(p.id).second) ++idsTwice;
  }
  struct Outcome {
    int published = 0;
    const char* last = nullptr;  // the result that ended the session (NULL: all published)
  };
  // Publishes up to n telegrams (retrying while there is no subscriber, within
  // the bound of a wait: then the retry text ends the session as a failure).
  Outcome publishSome(Publisher& p, int n, uint32_t& lastId, const std::function<bool()>& more = nullptr) {
    Outcome o;
    const auto deadline = Clock::now() + kProgress;
    for (int i = 0; (n < 0 || i < n) && (!more || more());) {
      const char* r = p.publish(nextSeq());
      if (r == ringcast_retry && Clock::now() < deadline) {
        std::this_thread::yield();
        continue;
      }
      ++i;
      if (r != nullptr) {
        o.last = r;
        ++failures;
        return o;
      }
      ++o.published;
      ++published;
      noteId(p, lastId);
    }
    return o;
  }
  // One session: connect, publish n, leave (optionally just as the subscriber
  // takes the last telegram, that is in the middle of its hand-over).
  void session(int n, bool leaveInHandOver) {
    Publisher p(buf_);
    uint32_t lastId = 0;
    const Outcome o = publishSome(p, n, lastId);
    // A tight spin, to leave within moments of the subscriber's take; bounded.
    const auto deadline = Clock::now() + kProgress;
    while (leaveInHandOver && o.last == nullptr && !stop_ &&
           __atomic_load_n(&seg_.hdr()->ofscurtelegram, __ATOMIC_SEQ_CST) != 0 &&
           Clock::now() < deadline) {
    }
    ringcast_pubexit(buf_, &p.id);
    ++sessions;
  }

  // Counters (read by the test once the threads are done).
  std::atomic<uint64_t> consumes{0}, fresh{0}, torn{0}, tornThisRound{0}, published{0}, failures{0},
      sessions{0}, connects{0}, idsTwice{0}, restarts{0}, poisonedSeen{0}, checks{0}, roleFaults{0};

 private:
  const StressKind& kind_;
  Segment seg_;
  void* buf_;
  std::thread subscriber_;
  std::atomic<bool> stop_{false}, parkRequested_{false}, parked_{false};
  std::atomic<uint64_t> loops_{0};  // passes of the subscriber's loop
  std::atomic<int> restartRequested_{0}, holdStep_{0};
  std::atomic<uint32_t> restartTimeout_{kLongTimeout};
  std::atomic<uint32_t> seq_{0};
  Hold hold_;
  std::mutex idsMutex_;
  std::set<uint32_t> ids_;
};

class ConnectPublishLeaveStress : public ::testing::TestWithParam<StressKind> {};

// Rounds of publishers that come and go against one subscriber (this
// library's, or a peer's without this library's additions; with or without
// long pauses):
// plain sessions leaving in the middle of hand-overs, a leaving publisher or
// the subscriber stopped inside its reset for longer than the waiting
// publisher's wait, the subscriber stopped inside its hand-back while a
// publisher leaves and the next one connects, subscriber restarts between
// and during a publisher's calls, and subscriber restarts under a leaver
// stopped inside its reset while a second publisher connects (the resumed
// leaver writes nothing into the new buffer). No publisher is timed out but
// in the stopped time-out rounds. After every round the subscriber is parked
// and every slot checked; no telegram is torn (except as said below), no id
// is handed out twice, every waiting publisher is refused while a reset's
// owner is stopped, and every publisher that leaves leaves the buffer free.
//
// A restart while a publisher is in the middle of a call can still let that
// publisher write into a slot the restarted buffer has given away (it
// checked its connection before the restart); it then finds the connection
// gone and poisons the buffer. A poison, or a torn telegram together with a
// poison, is accepted only in such a round; in every other round neither
// occurs.
TEST_P(ConnectPublishLeaveStress, EverySlotKeepsOneRoleRoundAfterRound) {
  const StressKind& kind = GetParam();
  Stress s(kind);
  void* buf = s.buf();
  const int kRoundsPerKind = 360;
  int rounds[kRounds] = {};
  uint64_t refusedWhileStopped = 0, firstCallConnects = 0, duringCallsPoisoned = 0;
  double maxRefusalMs = 0, minRefusalMs = 1e9;

  auto expectRefusedWhileStopped = [&](Publisher& p, const char* what) {
    const auto t0 = Clock::now();
    const char* r = p.publish(s.nextSeq());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_EQ(r, ringcast_fatal_disconnect) << what;
    EXPECT_EQ(p.id, 0u) << what;
    refusedWhileStopped += r == ringcast_fatal_disconnect;
    maxRefusalMs = std::max(maxRefusalMs, ms);
    minRefusalMs = std::min(minRefusalMs, ms);
  };
  auto expectFirstCallConnects = [&](const char* what) {
    Publisher p(buf);
    uint32_t lastId = 0;
    const char* r = p.publish(s.nextSeq());
    EXPECT_EQ(r, nullptr) << what;
    if (r == nullptr) {
      ++firstCallConnects;
      ++s.published;
      s.noteId(p, lastId);
      s.publishSome(p, 3, lastId);
    }
    ringcast_pubexit(buf, &p.id);
    ++s.sessions;
  };

  for (int round = 0; round < kRoundsPerKind && !HasFailure(); ++round) {
    const Round r = static_cast<Round>(round % kRounds);
    ++rounds[r];
    s.tornThisRound = 0;
    const uint64_t poisonedBefore = s.poisonedSeen;
    switch (r) {
      case Sessions: {
        std::thread a([&] {
          for (int i = 0; i < 3; ++i) s.session(4, i % 2 == 0);
        });
        std::thread b([&] {
          for (int i = 0; i < 3; ++i) s.session(4, i % 2 == 1);
        });
        a.join();
        b.join();
        break;
      }
      case StoppedLeaver: {
        Hold hold;
        std::thread a([&] {
          Publisher p(buf);
          uint32_t lastId = 0;
          s.publishSome(p, 3, lastId);
          hold.armHere(round % 2 ? RINGCAST_STEP_PUBEXIT_RESET : RINGCAST_STEP_PUBEXIT_WITHDRAWN);
          ringcast_pubexit(buf, &p.id);
          tlStep = nullptr;
          ++s.sessions;
        });
        const bool stopped = hold.waitReached();
        EXPECT_TRUE(stopped) << "the leaving publisher did not reach its reset";
        if (stopped) {
          Publisher waiting(buf);
          expectRefusedWhileStopped(waiting, "a leaving publisher is stopped in its reset");
        }
        hold.release();
        a.join();
        EXPECT_EQ(s.seg().pubid(), RINGCAST_PUBID_NONE) << "the resumed leaver freed the buffer";
        expectFirstCallConnects("after the stopped leaver");
        break;
      }
      case StoppedTimeOut: {
        s.restart(round % 2 == 0, kShortTimeout);
        ASSERT_TRUE(waitFor([&] { return s.restarted(); }));
        // The publisher connects while the subscriber is parked (so that no
        // time-out can overtake its calls), then falls silent.
        s.park();
        Publisher silent(buf);
        uint32_t lastId = 0;
        s.publishSome(silent, 2, lastId);
        s.holdSubscriberAt(RINGCAST_STEP_SUB_RESET);
        s.unpark();
        const bool stopped = s.hold().waitReached();
        EXPECT_TRUE(stopped) << "the subscriber did not time the silent publisher out";
        if (stopped) {
          Publisher waiting(buf);
          expectRefusedWhileStopped(waiting, "the subscriber is stopped in its time-out reset");
          expectRefusedWhileStopped(silent, "the dropped publisher while the reset is stopped");
        }
        s.hold().release();
        EXPECT_TRUE(waitFor([&] { return s.seg().pubid() == RINGCAST_PUBID_NONE; }));
        s.park();
        expectFirstCallConnects("after the stopped time-out reset");
        s.unpark();
        s.restart(round % 4 == 0, kLongTimeout);
        ASSERT_TRUE(waitFor([&] { return s.restarted(); }));
        break;
      }
      case StoppedHandBack: {
        s.holdSubscriberAt(round % 2 ? RINGCAST_STEP_SUB_TAKEN : RINGCAST_STEP_SUB_RETURNED);
        std::thread a([&] {
          Publisher p(buf);
          uint32_t lastId = 0;
          s.publishSome(p, -1, lastId, [&] { return !s.hold().reached(); });
          ringcast_pubexit(buf, &p.id);
          ++s.sessions;
        });
        a.join();
        EXPECT_EQ(s.seg().pubid(), RINGCAST_PUBID_NONE);
        expectFirstCallConnects("while the subscriber is stopped in its hand-back");
        s.hold().release();
        break;
      }
      case RestartBetweenCalls:
      case RestartDuringCalls: {
        const bool between = r == RestartBetweenCalls;
        std::atomic<bool> holdA{false}, aHeld{false}, aGo{true}, aPublished{false};
        std::thread a([&] {
          // Publisher A calls on and on; a call that finds its connection
          // gone (refused, or lost in the middle) is followed by the next.
          Publisher p(buf);
          uint32_t lastId = 0;
          while (aGo) {
            if (holdA) {
              aHeld = true;
              while (holdA) std::this_thread::sleep_for(20us);
            }
            if (s.publishSome(p, 1, lastId).published != 0) aPublished = true;
          }
          ringcast_pubexit(buf, &p.id);
          ++s.sessions;
        });
        // (Expectations only from here to the joins: the threads must end.)
        EXPECT_TRUE(waitFor([&] { return aPublished.load(); }));
        if (between) {
          holdA = true;
          EXPECT_TRUE(waitFor([&] { return aHeld.load(); }));
        }
        // Publisher B comes during the restart, or (between calls) once the
        // restart is over, so that then no call at all is overtaken by it.
        s.restart(round % 2 == 0, kLongTimeout);
        std::thread b;
        if (!between) b = std::thread([&] { s.session(6, false); });
        EXPECT_TRUE(waitFor([&] { return s.restarted(); }));
        if (between) b = std::thread([&] { s.session(6, false); });
        holdA = false;
        b.join();
        aGo = false;
        a.join();
        break;
      }
      case RestartUnderLeaver: {
        // A leaver stopped at each step of its reset in turn; the subscriber
        // starts over under it (past the reset's wait) and a second publisher
        // connects and publishes; then the leaver goes on. It writes nothing
        // into the new buffer: no poison, the second publisher keeps its
        // connection, every slot keeps one role.
        static const int kLeaverSteps[] = {RINGCAST_STEP_PUBEXIT_RESET,
                                           RINGCAST_STEP_PUBEXIT_WITHDRAWN,
                                           RINGCAST_STEP_PUBEXIT_HANDBACK};
        Hold hold;
        std::thread a([&] {
          Publisher p(buf);
          uint32_t lastId = 0;
          s.publishSome(p, 3, lastId);
          hold.armHere(kLeaverSteps[(round / kRounds) % 3]);
          ringcast_pubexit(buf, &p.id);
          tlStep = nullptr;
          ++s.sessions;
        });
        const bool stopped = hold.waitReached();
        EXPECT_TRUE(stopped) << "the leaving publisher did not reach its step";
        s.restart(round % 2 == 0, kLongTimeout);
        EXPECT_TRUE(waitFor([&] { return s.restarted(); }));
        Publisher second(buf);
        uint32_t lastId = 0;
        EXPECT_EQ(s.publishSome(second, 3, lastId).last, nullptr) << "the second publisher";
        hold.release();
        a.join();
        EXPECT_EQ(s.seg().pubid(), second.id) << "the resumed leaver left the new connection alone";
        s.publishSome(second, 3, lastId);
        ringcast_pubexit(buf, &second.id);
        ++s.sessions;
        break;
      }
      case kRounds:
        break;
    }
    s.checkRound(kRoundNames[r]);
    if (r != RestartDuringCalls) {
      EXPECT_EQ(s.poisonedSeen, poisonedBefore) << "poisoned in a round of " << kRoundNames[r];
      EXPECT_EQ(s.tornThisRound, 0u) << "torn telegram in a round of " << kRoundNames[r];
    } else {
      duringCallsPoisoned += s.poisonedSeen != poisonedBefore;
      if (s.tornThisRound != 0) {
        EXPECT_NE(s.poisonedSeen, poisonedBefore) << "torn telegram without a poison";
      }
    }
  }

  EXPECT_EQ(s.idsTwice.load(), 0u) << "an id was handed out twice";
  EXPECT_EQ(s.roleFaults.load(), 0u);
  // Telegrams did flow (how many depends on the subscriber's pauses and on
  // how loaded the machine is, so only a floor far below the usual ~1000).
  EXPECT_GT(s.fresh.load(), 100u);
  printf("%s: %llu rounds (", kind.name, static_cast<unsigned long long>(s.checks.load()));
  for (int r = 0; r < kRounds; ++r) printf("%s%s %d", r ? ", " : "", kRoundNames[r], rounds[r]);
  printf("), every slot checked after each\n");
  printf("  sessions %llu, connects %llu (distinct ids), telegrams handed over %llu, consumes %llu, "
         "fresh %llu, torn %llu\n",
         static_cast<unsigned long long>(s.sessions.load()), static_cast<unsigned long long>(s.connects.load()),
         static_cast<unsigned long long>(s.published.load()), static_cast<unsigned long long>(s.consumes.load()),
         static_cast<unsigned long long>(s.fresh.load()), static_cast<unsigned long long>(s.torn.load()));
  printf("  refused while a reset's owner was stopped %llu (%.1f-%.1f ms), first-call connects after "
         "a stop %llu, restarts %llu, poisoned and set up anew %llu (rounds of restarts during calls "
         "that ended poisoned %llu), failed calls %llu\n",
         static_cast<unsigned long long>(refusedWhileStopped), minRefusalMs, maxRefusalMs,
         static_cast<unsigned long long>(firstCallConnects), static_cast<unsigned long long>(s.restarts.load()),
         static_cast<unsigned long long>(s.poisonedSeen.load()),
         static_cast<unsigned long long>(duringCallsPoisoned), static_cast<unsigned long long>(s.failures.load()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectPublishLeaveStress, ::testing::ValuesIn(kStressKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
