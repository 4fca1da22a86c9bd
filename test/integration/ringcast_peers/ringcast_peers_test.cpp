// Publishers and subscribers of one buffer as separate processes on a real
// shared-memory segment (a private name, removed afterwards). The subscriber
// is either this library's or a peer that consumes by the plain steps only
// and never acts on a reset in progress. Publishers come and go, are killed,
// stopped, or leave while the subscriber is dead, stopped or idle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <qe/testsupport/process.hpp>

#include "poolbay.h"
#include "ringcast.h"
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

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Summary {
  unsigned long long consumed = 0, fresh = 0, torn = 0, poisoned = 0;
};

// Ends a subscriber with SIGTERM and reads its summary line.
Summary endSubscriber(Process& sub) {
  Summary s;
  EXPECT_TRUE(sub.terminate());
  EXPECT_EQ(0, sub.exitStatus()) << sub.err();
  const std::string out = sub.out();
  const size_t at = out.find("consumed ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) {
    EXPECT_EQ(4, sscanf(out.c_str() + at, "consumed %llu fresh %llu torn %llu poisoned %llu",
                        &s.consumed, &s.fresh, &s.torn, &s.poisoned))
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
// normally has connected and handed telegrams over; no telegram is torn.
TEST(RingcastPeers, PublishersThatComeAndGo) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Segment seg;
    Process sub({"ringcast_peer_subscriber", seg.name(), kind, "100", "100"});
    ASSERT_TRUE(sub.waitForOut("subscribed\n")) << sub.err();
    for (int session = 0; session < 12; ++session) {
      SCOPED_TRACE("session " + std::to_string(session));
      Process pub({"ringcast_twoproc_publisher", seg.name(), "0.15"});
      if (session % 4 == 1 || session % 4 == 3) {
        ASSERT_TRUE(waitFor([&] { return seg.pubid() >= RINGCAST_PUBID_FIRST; }));
        std::this_thread::sleep_for(30ms);
        pub.signal(session % 4 == 1 ? SIGKILL : SIGSTOP);
        // The subscriber drops the silent publisher after its time-out.
        ASSERT_TRUE(waitFor([&] { return seg.pubid() == RINGCAST_PUBID_NONE; }));
        pub.signal(SIGKILL);
        ASSERT_TRUE(pub.waitExit());
        continue;
      }
      ASSERT_TRUE(pub.waitExit(15s));
      EXPECT_EQ(0, pub.exitStatus()) << pub.err();
      unsigned long long published = 0;
      EXPECT_EQ(1, sscanf(pub.out().c_str(), "published %llu", &published)) << pub.out();
      EXPECT_GT(published, 0u);
      EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE) << "the leaving publisher freed the buffer";
    }
    const Summary s = endSubscriber(sub);
    EXPECT_EQ(s.torn, 0u);
    EXPECT_EQ(s.poisoned, 0u);
    EXPECT_GT(s.fresh, 100u);
    printf("%s subscriber: consumed %llu, fresh %llu\n", kind, s.consumed, s.fresh);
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
      ASSERT_TRUE(sub.waitForOut("subscribed\n")) << sub.err();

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
        EXPECT_EQ(s.poisoned, 0u);
        EXPECT_GE(s.fresh, 20u);
      } else {
        ringcast_pubexit(seg.buf(), &next.id);
        EXPECT_EQ(seg.pubid(), RINGCAST_PUBID_NONE);
      }
    }
  }
}

}  // namespace
