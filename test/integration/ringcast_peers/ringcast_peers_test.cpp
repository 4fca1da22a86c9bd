// Publishers and subscribers of one buffer as separate processes on a real
// shared-memory segment (a private name, removed afterwards). The subscriber
// is either this library's or a peer without this library's additions, which
// never acts on a reset in progress. Publishers come and go, are killed,
// stopped, or leave while the subscriber is dead, stopped or idle; a peer's
// publisher leaves without this library's additions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <qe/testsupport/process.hpp>
#include <string>
#include <thread>

#include "poolbay.h"
#include "ringcast.h"
#include "ringcast_test_parties.h"
#include "twoproc_telegram.h"

namespace {

using namespace std::chrono_literals;
using qe::testsupport::Process;
using Clock = std::chrono::steady_clock;

// The test's own mapping of a private segment; the name is removed before and
// after the test.
class Segment {
 public:
  Segment() : name_("/ringcast_peers_" + std::to_string(getpid()) + "_" + std::to_string(serial_++)) {
    shm_unlink(name_.c_str());
    id_ = poolbay_memopen(name_.c_str(), ringcast_buffersize(1, sizeof(twoproc::Telegram)));
    if (id_ == nullptr) throw std::runtime_error("cannot open " + name_);
  }
  ~Segment() {
    poolbay_memclose(id_);
    shm_unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  void* buf() const { return poolbay_membase(id_); }
  ringcast_header* hdr() const { return static_cast<ringcast_header*>(buf()); }
  uint32_t pubid() const { return __atomic_load_n(&hdr()->pubid, __ATOMIC_SEQ_CST); }
  uint32_t current() const { return __atomic_load_n(&hdr()->ofscurtelegram, __ATOMIC_SEQ_CST); }

 private:
  static inline int serial_ = 0;
  std::string name_;
  poolbay_id* id_ = nullptr;
};

// The bound of a wait for what takes milliseconds on an idle machine:
// generous, since on a machine whose processors are shared with far more
// runnable work a process can wait for its turn for many seconds.
constexpr std::chrono::milliseconds kProgress = 60s;

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = kProgress) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Summary {
  // poisoned: failed reads that began on a buffer a publisher had poisoned;
  // reported: failed reads that began on one not poisoned (the subscriber
  // found the damage itself, or a poison came in the middle of the read).
  // crossed: torn or changed telegrams of a held slot taken by a read that a
  // publisher's leave (or reset) overlapped, counted there instead of torn
  // and overwritten.
  unsigned long long consumed = 0, fresh = 0, torn = 0, overwritten = 0, crossed = 0, poisoned = 0,
                     reported = 0;
};

// How often text occurs in s.
size_t occurrences(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

// Ends a subscriber with SIGTERM and reads its summary line.
Summary endSubscriber(Process& sub) {
  Summary s;
  EXPECT_TRUE(sub.terminate());
  EXPECT_EQ(0, sub.exitStatus()) << sub.err();
  const std::string out = sub.out();
  const size_t at = out.find("consumed ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) {
    EXPECT_EQ(
        7, sscanf(out.c_str() + at,
                  "consumed %llu fresh %llu torn %llu overwritten %llu crossed %llu poisoned %llu "
                  "reported %llu",
                  &s.consumed, &s.fresh, &s.torn, &s.overwritten, &s.crossed, &s.poisoned,
                  &s.reported))
        << out;
  }
  return s;
}

// The test process as a publisher.
struct Publisher {
  void* buf;
  uint32_t id = 0;
  void* scratch = nullptr;
  uint64_t seq = 0;
  explicit Publisher(void* b) : buf(b) { ringcast_pubinit(buf, &id); }
  const char* publish() {
    twoproc::Telegram t;
    twoproc::fill(t, ++seq);
    return ringcast_publish_copy(buf, &id, &scratch, &t);
  }
};

const char* const kKinds[] = {"plain", "library"};

// Publisher programs one after the other against one subscriber: most leave
// normally, some are killed with -9 or stopped while connected (the
// subscriber's time-out then drops them). Every publisher that leaves
// normally has connected and handed telegrams over; no telegram is torn or
// overwritten. The time-out counts the subscriber's cycles (100 of about
// 0.1 ms): a publisher that a loaded machine deschedules for longer is timed
// out as well, and fails its next call (poisoning the buffer if it was in the
// middle of one), which the buffer's protocol prescribes. Such a failure is
// accepted only in a session in which the subscriber timed a publisher out,
// and such a publisher poisons the buffer once at most. (The subscriber may
// also find the damage of its writes itself, before its poison: a report of
// the subscriber's own, at most one per such session too.)
TEST(RingcastPeers, PublishersThatComeAndGo) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Segment seg;
    Process sub({"ringcast_peer_subscriber", seg.name(), kind, "100", "100"});
    ASSERT_TRUE(sub.waitForOut("subscribed\n", kProgress)) << sub.err();
    int timedOutSessions = 0;
    for (int session = 0; session < 12; ++session) {
      SCOPED_TRACE("session " + std::to_string(session));
      const size_t timeOutsBefore = occurrences(sub.out(), "timed out a publisher\n");
      // A publisher to be killed or stopped publishes until then (so the test
      // finds it connected however late it looks); the others for 0.15 s.
      const bool silenced = session % 4 == 1 || session % 4 == 3;
      Process pub({"ringcast_twoproc_publisher", seg.name(), silenced ? "60" : "0.15"});
      if (silenced) {
        ASSERT_TRUE(waitFor([&] { return ringcast_test::connectedId(seg.buf()) != 0; }));
        std::this_thread::sleep_for(30ms);
        pub.signal(session % 4 == 1 ? SIGKILL : SIGSTOP);
        // The subscriber drops the silent publisher after its time-out.
        ASSERT_TRUE(waitFor([&] { return seg.pubid() == RINGCAST_PUBID_NONE; }));
        pub.signal(SIGKILL);
        ASSERT_TRUE(pub.waitExit());
        continue;
      }
      ASSERT_TRUE(pub.waitExit(kProgress));
      // The subscriber says that it timed the publisher out just after the
      // read that did it; a loaded machine may run the publisher to its end
      // first.
      if (pub.exitStatus() != 0 && waitFor([&] {
            return occurrences(sub.out(), "timed out a publisher\n") > timeOutsBefore;
          })) {
        // Descheduled past the time-out: the failure the protocol prescribes.
        ++timedOutSessions;
        continue;
      }
      EXPECT_EQ(0, pub.exitStatus()) << pub.err();
      unsigned long long published = 0;
      EXPECT_EQ(1, sscanf(pub.out().c_str(), "published %llu", &published)) << pub.out();
      EXPECT_GT(published, 0u);
      EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE) << "the leaving publisher freed the buffer";
    }
    const Summary s = endSubscriber(sub);
    EXPECT_EQ(s.torn, 0u);
    EXPECT_EQ(s.overwritten, 0u);
    EXPECT_EQ(s.crossed, 0u);
    // A poison comes only from a publisher timed out in the middle of a call,
    // once per such publisher.
    EXPECT_LE(s.poisoned, static_cast<unsigned long long>(timedOutSessions));
    EXPECT_LE(s.reported, static_cast<unsigned long long>(timedOutSessions));
    EXPECT_GT(s.fresh, 0u);
    printf(
        "%s subscriber: consumed %llu, fresh %llu, sessions failed by a time-out %d, poisoned "
        "%llu, reported %llu\n",
        kind, s.consumed, s.fresh, timedOutSessions, s.poisoned, s.reported);
  }
}

// A publisher leaves while its subscriber is dead (killed with -9), stopped
// (SIGSTOP) or alive but no longer consuming: ringcast_pubexit returns within
// its bound and the next publisher connects in its first call. A stopped
// subscriber that goes on later receives the next publisher's telegrams whole.
TEST(RingcastPeers, PublisherLeavesWhileTheSubscriberIsGone) {
  enum Fault { Killed, Stopped, Idle };
  const struct {
    const char* name;
    Fault fault;
  } faults[] = {{"killed", Killed}, {"stopped", Stopped}, {"idle", Idle}};
  for (const char* kind : kKinds) {
    for (const auto& f : faults) {
      const std::string name = std::string(kind) + " subscriber " + f.name;
      SCOPED_TRACE(name);
      Segment seg;
      Process sub({"ringcast_peer_subscriber", seg.name(), kind, "200", "1000000"});
      ASSERT_TRUE(sub.waitForOut("subscribed\n", kProgress)) << sub.err();

      Publisher pub(seg.buf());
      ASSERT_EQ(pub.publish(), nullptr);
      // The subscriber takes telegrams: wait until it took one.
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waitFor([&] { return seg.current() == 0; }));
        ASSERT_EQ(pub.publish(), nullptr);
      }
      if (f.fault == Killed) {
        sub.signal(SIGKILL);
        ASSERT_TRUE(sub.waitExit());
      } else {
        sub.signal(f.fault == Stopped ? SIGSTOP : SIGUSR1);
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(pub.publish(), nullptr);  // never consumed

      const auto t0 = Clock::now();
      ringcast_pubexit(seg.buf(), &pub.id);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      EXPECT_LT(ms, 1000.0) << "pubexit";
      EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
      RecordProperty(std::string(kind) + "_" + f.name + "_pubexit_ms", std::to_string(ms));
      printf("%s: pubexit %.3f ms\n", name.c_str(), ms);

      Publisher next(seg.buf());
      next.seq = 1000;
      const auto t1 = Clock::now();
      EXPECT_EQ(next.publish(), nullptr) << "first call of the next publisher";
      const double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
      printf("%s: next publisher connected in %.3f ms\n", name.c_str(), connectMs);
      EXPECT_GE(next.id, RINGCAST_PUBID_FIRST);

      if (f.fault != Killed) {
        sub.signal(f.fault == Stopped ? SIGCONT : SIGUSR2);
        for (int i = 0; i < 20; ++i) {
          ASSERT_TRUE(waitFor([&] { return seg.current() == 0; })) << "telegram " << i;
          ASSERT_EQ(next.publish(), nullptr);
        }
        ringcast_pubexit(seg.buf(), &next.id);
        const Summary s = endSubscriber(sub);
        EXPECT_EQ(s.torn, 0u);
        EXPECT_EQ(s.crossed, 0u);
        EXPECT_EQ(s.poisoned, 0u);
        EXPECT_EQ(s.reported, 0u);
        EXPECT_GE(s.fresh, 20u);
      } else {
        ringcast_pubexit(seg.buf(), &next.id);
        EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
      }
    }
  }
}

// A publisher of a peer without this library's additions leaves thousands of
// times against this library's subscriber, every other time just as the
// subscriber takes its last telegram: it withdraws the current telegram with
// a plain store and rebuilds the free queue until the held slot stays the
// same over a rebuild. That rebuild races the subscriber's return of its held
// slot and can break the queue. The subscriber never stops: it reports every
// break it meets as corruption (a failed read, the buffer poisoned), sets the
// buffer up anew and goes on, and no telegram it reads as good is torn or
// changes under it, but for one break it cannot see: a read stalled inside its
// hand-over (a loaded machine deschedules it there) while the peer leaves and
// the next peer connects can take a slot that the leave's rebuild queued and
// the next peer then writes into; that peer's first hand-over is the same
// slot, which the next read reports. Telegrams read in such a slot are
// counted apart (crossed) and not asserted: how often a read is stalled there
// follows from the load. At the end this library's publisher still gets its
// telegrams through. (Where the peer would stop itself on a queue that the
// race broke, the test poisons the buffer in its place, as this library's
// publisher reports it, so that the run goes on.)
TEST(RingcastPeers, PeerLeavingWithoutTheAdditionsNeverStopsTheLibrarySubscriber) {
  Segment seg;
  void* buf = seg.buf();
  Process sub({"ringcast_peer_subscriber", seg.name(), "library", "0",
               std::to_string(ringcast_test::kNoTimeOut)});
  ASSERT_TRUE(sub.waitForOut("subscribed\n", kProgress)) << sub.err();

  constexpr int kSessions = 4000;
  uint64_t seq = 0;
  int left = 0, refusedCalls = 0, peerStops = 0;
  twoproc::Telegram t;
  for (int session = 0; session < kSessions && sub.running(); ++session) {
    ringcast_test::PeerPublisher peer(buf);
    const auto deadline = Clock::now() + 60s;
    for (int n = 0; n < 3 && Clock::now() < deadline;) {
      twoproc::fill(t, ++seq);
      const char* r = peer.publish(&t, sizeof t);
      if (!peer.assertion.empty()) break;  // where the peer would stop itself
      if (r == nullptr) {
        ++n;
        continue;
      }
      // The subscriber is setting the buffer up anew after a report, or the
      // buffer is poisoned until it has: try again.
      ++refusedCalls;
      std::this_thread::sleep_for(20us);
    }
    ASSERT_LT(Clock::now(), deadline) << "the peer got no telegram through for 60 s";
    if (!peer.assertion.empty()) {
      ++peerStops;
      peer.poison();
      continue;
    }
    if (session % 2 == 1) waitFor([&] { return seg.current() == 0; }, 100ms);
    peer.leave();
    ++left;
  }
  ASSERT_TRUE(sub.running()) << "the subscriber stopped: " << sub.err();

  // This library's publisher still gets through (past a last report, if any).
  Publisher pub(buf);
  pub.seq = seq;
  int delivered = 0;
  for (int i = 0; i < 20; ++i) {
    const char* r = nullptr;
    ASSERT_TRUE(waitFor([&] { return (r = pub.publish()) == nullptr; })) << (r ? r : "");
    if (waitFor([&] { return seg.current() == 0; })) ++delivered;
  }
  ringcast_pubexit(buf, &pub.id);
  EXPECT_EQ(delivered, 20);

  const Summary s = endSubscriber(sub);
  const size_t setUps = occurrences(sub.out(), "set up anew\n");
  EXPECT_EQ(s.torn, 0u);
  EXPECT_EQ(s.overwritten, 0u);
  EXPECT_EQ(setUps, s.poisoned + s.reported) << "each failed read is followed by a new set-up";
  printf(
      "peer leaves %d (the peer itself would have stopped %d times), calls refused while the "
      "buffer was "
      "reported %d; subscriber: consumed %llu, fresh %llu, corruption reported %llu, torn or "
      "changed in a slot taken across a leave %llu\n",
      left, peerStops, refusedCalls, s.consumed, s.fresh, s.poisoned + s.reported, s.crossed);
}

}  // namespace
