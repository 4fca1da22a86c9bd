// The ringcast buffer on real shared-memory segments (private names, removed
// afterwards): layout, the publish/consume scenarios, the connection state
// machine, and the checks that keep a bad peer from causing an out-of-bounds
// access.
#include "ringcast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "poolbay.h"
#include "ringcast_slot_roles.h"
#include "ringcast_test_parties.h"

namespace {

constexpr uint32_t kSize = 80;  // the axis command telegram's size
constexpr uint32_t kTimeout = 5;

using Telegram = std::array<unsigned char, kSize>;

Telegram telegramOf(unsigned char fill) {
  Telegram t;
  t.fill(fill);
  return t;
}

uint32_t& word(void* buf, uint32_t ofs) {
  return *reinterpret_cast<uint32_t*>(static_cast<char*>(buf) + ofs);
}

// One segment under a private name. The name is removed as soon as the
// segment is mapped (nothing here opens it twice), so no object is left
// behind even when a test crashes.
class Segment {
 public:
  explicit Segment(uint32_t size) {
    static int serial = 0;
    const std::string name =
        "/ringcast_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    shm_unlink(name.c_str());
    id_ = poolbay_memopen(name.c_str(), size);
    shm_unlink(name.c_str());
    if (id_ == nullptr) throw std::runtime_error("cannot open " + name);
  }
  ~Segment() { poolbay_memclose(id_); }
  void* base() const { return poolbay_membase(id_); }
  uint32_t size() const { return id_->size; }
  std::vector<unsigned char> snapshot() const {
    auto* p = static_cast<unsigned char*>(base());
    return std::vector<unsigned char>(p, p + size());
  }

 private:
  poolbay_id* id_ = nullptr;
};

struct Publisher : ringcast_test::Publisher {
  using ringcast_test::Publisher::Publisher;
  const char* publish(const Telegram& t) { return publishBytes(t.data()); }
  const char* publish(unsigned char fill) { return publish(telegramOf(fill)); }
};

class Ringcast : public ::testing::Test {
 protected:
  Ringcast() : seg_(ringcast_buffersize(1, kSize)) {}
  void* buf() { return seg_.base(); }
  ringcast_header* hdr() { return static_cast<ringcast_header*>(seg_.base()); }
  void subinit(uint32_t timeout = kTimeout) { ringcast_subinit(buf(), 1, kSize, timeout); }
  // Consumes one telegram; expects success.
  Telegram consume() {
    Telegram t;
    t.fill(0xEE);
    EXPECT_EQ(ringcast_consume_copy(buf(), t.data()), nullptr);
    return t;
  }

  Segment seg_;
};

// ---------------------------------------------------------------------------
// Texts, sizes and layout

TEST(RingcastTexts, ExportedTextsAreExact) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {ringcast_retry, "No subscriber daemon. Wait and Retry"},
      {ringcast_fatal_disconnect,
       "Other publisher exists, or data corrruption by no connection and another publisher stole "
       "the connection because of timeout"},
      {ringcast_fatal_connect,
       "Data corruption on connect by timed out publisher together with unlucky competition "
       "between multiple publishers"},
      {ringcast_fatal_produce,
       "Data corruption on produce by timed out publisher together with unlucky competition "
       "between multiple publishers"},
      {ringcast_fatal_consume,
       "Data corruption on consume by timed out publisher together with unlucky competition "
       "between multiple publishers"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text, c.expected);
}

TEST(RingcastSize, BufferSizesOfTheLayout) {
  struct Case {
    uint32_t countpub, size, bytes;
  } cases[] = {
      {1, 80, 416},    // axis command segment
      {1, 944, 3872},  // axis status segment
      {1, 48, 288},    // clock-reference status segment
      {1, 1, 128},     // one byte still takes an 8-byte slot: 96 + 4 * 8
      {2, 80, 496},    // free queue 6 entries -> 24 bytes; 5 slots
      {3, 8, 152},     // free queue 7 entries -> 32 bytes; 6 slots
  };
  for (const Case& c : cases)
    EXPECT_EQ(ringcast_buffersize(c.countpub, c.size), c.bytes) << c.countpub << "/" << c.size;
}

TEST(RingcastSizeDeathTest, ImpossibleSizesStopTheProcess) {
  const char* first =
      "telegramsize != 0 && telegramcountpub != 0 && ATOMICOFS_MAX-telegramcountsub-1 >= "
      "telegramcountpub";
  EXPECT_DEATH(ringcast_buffersize(0, 80), ::testing::HasSubstr(first));
  EXPECT_DEATH(ringcast_buffersize(1, 0), ::testing::HasSubstr(first));
  EXPECT_DEATH(ringcast_buffersize(1, 0xFFFFFFFFu),
               ::testing::HasSubstr("(uint32_t)MEMALIGN_UP(telegramsize) >= telegramsize"));
  EXPECT_DEATH(ringcast_buffersize(0x40000000u, 8),
               ::testing::HasSubstr("/ATOMICOFS_SIZE >= freeqcount"));
}

TEST_F(Ringcast, LayoutAfterSubinit) {
  memset(buf(), 0xAA, seg_.size());
  subinit(100);
  const ringcast_header& h = *hdr();
  struct Field {
    const char* name;
    uint32_t actual, expected;
  } fields[] = {
      {"bufsize", h.bufsize, 416},
      // The id counter is the one word kept (ids are never handed out twice
      // in the life of the segment); the set-up draws one value from it.
      {"nextpubid", h.nextpubid, 0xAAAAAAABu},
      {"pubid", h.pubid, 0},
      {"subcycle", h.subcycle, 0},
      {"pubcycle", h.pubcycle, 0},
      {"timeoutcycle", h.timeoutcycle, 100},
      {"telegrampubavail", h.telegrampubavail, 1},
      {"size", h.size, 80},
      {"sizealign", h.sizealign, 80},
      {"countpub", h.countpub, 1},
      {"count", h.count, 4},
      {"freeqcount", h.freeqcount, 5},
      {"ofsfreeq", h.ofsfreeq, 72},
      {"telegrams", h.telegrams, 96},
      {"freeqread", h.freeqread, 76},
      {"freeqwrite", h.freeqwrite, 88},
      {"ofscurtelegram", h.ofscurtelegram, 0},
      {"ofssubtelegram", h.ofssubtelegram, 96},
  };
  for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
  // Free queue: the first entry became the held slot; the other three slots follow.
  const uint32_t queue[5] = {0, 176, 256, 336, 0};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(word(buf(), 72 + 4 * i), queue[i]) << "entry " << i;
  // All slots zero-filled.
  const auto bytes = seg_.snapshot();
  for (uint32_t i = 96; i < 416; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(ringcast_checkactive(buf()), 1);
}

// subexit clears everything but the id counter and pubid, which keeps a mark
// that is neither a state nor an id: a publisher that read the old bufsize
// cannot connect to the cleared buffer.
TEST_F(Ringcast, SubexitClearsTheBufferAndMakesItInactive) {
  subinit();
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(7), nullptr);
  ASSERT_EQ(pub.id, 3u);
  ringcast_subexit(buf());
  EXPECT_EQ(ringcast_checkactive(buf()), 0);
  const auto bytes = seg_.snapshot();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i >= offsetof(ringcast_header, nextpubid) && i < offsetof(ringcast_header, pubid) + 4) continue;
    ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
  EXPECT_EQ(hdr()->nextpubid, 4u);
  const uint32_t mark = hdr()->pubid;
  EXPECT_GE(mark, RINGCAST_PUBID_FIRST);
  EXPECT_NE(mark, 3u);
  uint32_t starting = 0;
  ringcast_pubinit(buf(), &starting);
  EXPECT_NE(mark, starting) << "a starting publisher's value must not match the mark";

  EXPECT_EQ(pub.publish(8), ringcast_retry);
  subinit();
  ASSERT_EQ(pub.publish(9), nullptr);
  EXPECT_EQ(pub.id, 5u) << "the next id after the set-up's draw, not 3 again";
  EXPECT_EQ(consume(), telegramOf(9));
}

// ---------------------------------------------------------------------------
// Publish / consume scenarios

TEST_F(Ringcast, ZerosBeforeTheFirstTelegram) {
  subinit();
  EXPECT_EQ(consume(), telegramOf(0));
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(0x11), nullptr);
  EXPECT_EQ(consume(), telegramOf(0x11));
}

TEST_F(Ringcast, DoublePublishDeliversOnlyTheSecondAndReusesTheFirstSlot) {
  subinit();
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(0x21), nullptr);
  const uint32_t firstSlot = hdr()->ofscurtelegram;
  ASSERT_EQ(pub.publish(0x22), nullptr);
  // The unconsumed first telegram's slot is the publisher's next scratch slot.
  EXPECT_EQ(static_cast<char*>(pub.scratch) - static_cast<char*>(buf()), firstSlot);
  EXPECT_EQ(consume(), telegramOf(0x22));
  EXPECT_EQ(consume(), telegramOf(0x22));
}

TEST_F(Ringcast, DoubleConsumeReturnsTheSameTelegram) {
  subinit();
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(0x31), nullptr);
  const void* p1 = ringcast_consume(buf());
  const void* p2 = ringcast_consume(buf());
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(memcmp(p1, telegramOf(0x31).data(), kSize), 0);
}

TEST_F(Ringcast, LongAlternatingRunKeepsEverySlotInExactlyOneRole) {
  subinit();
  Publisher pub(buf());
  for (unsigned i = 0; i < 1000; ++i) {
    ASSERT_EQ(pub.publish(static_cast<unsigned char>(i)), nullptr);
    if (i % 3 != 0) {
      ASSERT_EQ(consume(), telegramOf(static_cast<unsigned char>(i)));
    }
  }
  // Every slot has exactly one role: the stats printer marks a slot with two
  // roles as <BAD>.
  char* text = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&text, &len);
  ringcast_inststatshow(fp, "run", buf());
  fclose(fp);
  EXPECT_EQ(std::string(text).find("<BAD>"), std::string::npos) << text;
  free(text);
}

TEST(RingcastSlots, MorePublisherSlotsKeepTheLatestValueSemantics) {
  for (uint32_t countpub : {1u, 2u, 3u}) {
    SCOPED_TRACE(countpub);
    Segment seg(ringcast_buffersize(countpub, kSize));
    void* buf = seg.base();
    ringcast_subinit(buf, countpub, kSize, 1000);
    Publisher pub(buf);
    Telegram out;
    for (unsigned i = 1; i < 500; ++i) {
      ASSERT_EQ(pub.publish(static_cast<unsigned char>(i)), nullptr) << i;
      if (i % 4 == 0) {
        ASSERT_EQ(ringcast_consume_copy(buf, out.data()), nullptr);
        ASSERT_EQ(out, telegramOf(static_cast<unsigned char>(i))) << i;
      }
    }
    char* text = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&text, &len);
    ringcast_inststatshow(fp, "slots", buf);
    fclose(fp);
    EXPECT_EQ(std::string(text).find("<BAD>"), std::string::npos) << text;
    free(text);
  }
}

TEST_F(Ringcast, SecondPublisherIsRefusedAndLeavesTheBufferUntouched) {
  subinit();
  Publisher first(buf());
  ASSERT_EQ(first.publish(0x41), nullptr);
  const auto before = seg_.snapshot();
  Publisher second(buf());
  EXPECT_EQ(second.publish(0x42), ringcast_fatal_disconnect);
  EXPECT_EQ(second.id, 0u);
  EXPECT_EQ(seg_.snapshot(), before);
  EXPECT_EQ(consume(), telegramOf(0x41));
}

TEST_F(Ringcast, SilentPublisherIsDroppedAfterTimeoutPlusOneConsumesAndAnotherTakesOver) {
  subinit(kTimeout);
  Publisher first(buf());
  ASSERT_EQ(first.publish(0x51), nullptr);
  const uint32_t firstId = first.id;
  EXPECT_EQ(firstId, 3u);
  for (uint32_t i = 0; i < kTimeout; ++i) {
    consume();
    ASSERT_EQ(hdr()->pubid, firstId) << "dropped after " << i + 1 << " consumes";
  }
  consume();
  EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE);

  Publisher second(buf());
  ASSERT_EQ(second.publish(0x52), nullptr);
  EXPECT_GE(second.id, RINGCAST_PUBID_FIRST);
  EXPECT_NE(second.id, firstId);
  EXPECT_EQ(consume(), telegramOf(0x52));
  // The dropped publisher now finds another one connected.
  EXPECT_EQ(first.publish(0x53), ringcast_fatal_disconnect);
  EXPECT_EQ(consume(), telegramOf(0x52));
}

TEST_F(Ringcast, HeartbeatKeepsAPublisherConnected) {
  subinit(kTimeout);
  Publisher pub(buf());
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(pub.publish(static_cast<unsigned char>(i)), nullptr);
    for (uint32_t k = 0; k < kTimeout; ++k) consume();
  }
  EXPECT_EQ(hdr()->pubid, pub.id);
}

TEST_F(Ringcast, TimedOutPublisherThatProducesPoisonsTheBufferUntilSubinit) {
  subinit(kTimeout);
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(0x61), nullptr);
  for (uint32_t i = 0; i <= kTimeout; ++i) consume();
  ASSERT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE);

  // The publisher did not notice and hands over its scratch slot directly.
  uint32_t staleId = 3;
  void* scratch = pub.scratch;
  EXPECT_EQ(ringcast_produce(buf(), &staleId, &scratch), 0);
  EXPECT_EQ(staleId, 0u);
  EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_POISONED);

  Telegram dst = telegramOf(0x5A);
  EXPECT_EQ(ringcast_consume_copy(buf(), dst.data()), ringcast_fatal_consume);
  EXPECT_EQ(dst, telegramOf(0x5A)) << "destination must stay untouched";
  EXPECT_EQ(ringcast_consume(buf()), nullptr);
  Publisher other(buf());
  EXPECT_EQ(other.publish(0x62), ringcast_fatal_disconnect);

  ringcast_subexit(buf());
  subinit();
  EXPECT_EQ(consume(), telegramOf(0));
  Publisher fresh(buf());
  ASSERT_EQ(fresh.publish(0x63), nullptr);
  EXPECT_EQ(consume(), telegramOf(0x63));
}

// Every slot has exactly one role: current, held, a free-queue entry, or the
// connected publisher's scratch slot (at most countpub of those).
void expectSlotRoles(void* buf, const char* when) {
  auto* h = static_cast<ringcast_header*>(buf);
  uint32_t scratch = 0;
  for (uint32_t i = 0; i < h->count; ++i) {
    const uint32_t ofs = h->telegrams + i * h->sizealign;
    int roles = (h->ofscurtelegram == ofs) + (h->ofssubtelegram == ofs);
    for (uint32_t q = 0; q < h->freeqcount; ++q) roles += word(buf, h->ofsfreeq + 4 * q) == ofs;
    if (roles == 0) ++scratch;
    EXPECT_LE(roles, 1) << when << ": slot " << ofs << " has two roles";
  }
  EXPECT_LE(scratch, h->pubid >= RINGCAST_PUBID_FIRST ? h->countpub : 0u) << when;
}

TEST_F(Ringcast, PubexitWithdrawsTheUnconsumedTelegramAndFreesTheConnection) {
  subinit();
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(0x71), nullptr);
  EXPECT_EQ(consume(), telegramOf(0x71));
  ASSERT_EQ(pub.publish(0x72), nullptr);
  // The leaving publisher ends its own reset: no consume is needed for the
  // next publisher to connect.
  ringcast_pubexit(buf(), &pub.id);
  EXPECT_EQ(pub.id, 0u);
  EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE);
  EXPECT_EQ(hdr()->ofscurtelegram, 0u);
  expectSlotRoles(buf(), "after pubexit");
  EXPECT_EQ(consume(), telegramOf(0x71)) << "the unconsumed telegram is withdrawn";

  Publisher next(buf());
  for (unsigned char v = 0x73; v < 0x78; ++v) {
    ASSERT_EQ(next.publish(v), nullptr);
    EXPECT_EQ(consume(), telegramOf(v));
  }
}

// The subscriber, in single steps, exactly as a plain consume takes them:
// take the current telegram, return the held slot to the queue entry at
// freeqwrite, note the new held slot, advance freeqwrite. It never looks at
// the connection state, so a reset it finds is nothing to it.
struct SteppedSubscriber {
  void* buf;
  uint32_t taken = 0;
  uint32_t entry = 0;
  ringcast_header* h() const { return static_cast<ringcast_header*>(buf); }
  bool take() {
    taken = __atomic_exchange_n(&h()->ofscurtelegram, 0, __ATOMIC_SEQ_CST);
    entry = h()->freeqwrite;
    return taken != 0;
  }
  void returnHeld() {
    const uint32_t old = __atomic_exchange_n(&word(buf, entry), h()->ofssubtelegram, __ATOMIC_SEQ_CST);
    EXPECT_EQ(old, 0u) << "the entry at freeqwrite must be empty";
  }
  void noteHeld() { __atomic_store_n(&h()->ofssubtelegram, taken, __ATOMIC_SEQ_CST); }
  void advance() {
    uint32_t next = entry + 4;
    if (next >= h()->ofsfreeq + 4 * h()->freeqcount) next = h()->ofsfreeq;
    __atomic_store_n(&h()->freeqwrite, next, __ATOMIC_SEQ_CST);
  }
};

// A hand-over the subscriber had begun when the publisher left, stopped at
// each of its steps. A publisher that leaves from the thread it published on
// hands its slots back without touching anything of the subscriber's and
// returns at once, before the subscriber finishes. One that leaves from
// another thread (so without the note of its scratch slot) rebuilds the queue
// and waits for the subscriber to finish first (those cases are in
// ringcast_stop_test, where the subscriber's steps run at the leaver's wait
// instead of depending on a second thread being scheduled in time). Either
// way no slot ends up with two roles and the next publisher and the
// subscriber go on.
TEST_F(Ringcast, PublisherLeavingDuringAHandOverKeepsItValid) {
  struct Case {
    const char* name;
    int stepsBefore;  // steps done before the publisher leaves (1..3)
  } cases[] = {{"taken", 1}, {"held slot returned", 2}, {"new held slot noted", 3}};
  for (const Case& c : cases) {
    subinit(1000000);
    Publisher pub(buf());
    ASSERT_EQ(pub.publish(0x11), nullptr);
    EXPECT_EQ(consume(), telegramOf(0x11));
    ASSERT_EQ(pub.publish(0x12), nullptr);
    SteppedSubscriber sub{buf()};
    ASSERT_TRUE(sub.take()) << c.name;
    if (c.stepsBefore >= 2) sub.returnHeld();
    if (c.stepsBefore >= 3) sub.noteHeld();
    ASSERT_EQ(pub.publish(0x13), nullptr) << c.name;  // unconsumed when it leaves

    ringcast_pubexit(buf(), &pub.id);
    EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE) << c.name << ": free before the hand-over ends";
    if (c.stepsBefore < 2) sub.returnHeld();
    if (c.stepsBefore < 3) sub.noteHeld();
    sub.advance();
    EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE) << c.name;
    expectSlotRoles(buf(), c.name);
    EXPECT_EQ(consume(), telegramOf(0x12)) << c.name << ": the telegram taken before leaving";

    Publisher next(buf());
    for (unsigned char v = 0x20; v < 0x30; ++v) {
      ASSERT_EQ(next.publish(v), nullptr) << c.name;
      if (v % 2 == 0) {
        EXPECT_EQ(consume(), telegramOf(v)) << c.name;
      }
    }
    expectSlotRoles(buf(), c.name);
    ringcast_pubexit(buf(), &next.id);
    ringcast_subexit(buf());
  }
}

// Publishers that connected and sent by the lower steps leave the buffer
// free and whole as well, with the subscriber never consuming again.
TEST_F(Ringcast, PublisherOfTheLowerStepsLeavesTheBufferFree) {
  struct Case {
    const char* name;
    int telegrams;  // handed over by puballoc + produce after the connect
  } cases[] = {{"connected by pubcheck only", 0}, {"one telegram", 1}, {"three telegrams", 3}};
  for (const Case& c : cases) {
    subinit(1000000);
    uint32_t id = 0, count = 0;
    ringcast_pubinit(buf(), &id);
    ASSERT_EQ(ringcast_pubcheck(buf(), &id, &count), 1) << c.name;
    void* scratch = nullptr;
    for (int i = 0; i < c.telegrams; ++i) {
      if (scratch == nullptr) scratch = ringcast_puballoc(buf(), &id);
      ASSERT_NE(scratch, nullptr) << c.name;
      memset(scratch, 0x60 + i, kSize);
      ASSERT_EQ(ringcast_produce(buf(), &id, &scratch), 1) << c.name;
    }
    ringcast_pubexit(buf(), &id);
    EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE) << c.name;
    expectSlotRoles(buf(), c.name);
    Publisher next(buf());
    for (unsigned char v = 0x70; v < 0x78; ++v) {
      ASSERT_EQ(next.publish(v), nullptr) << c.name;
      EXPECT_EQ(consume(), telegramOf(v)) << c.name;
    }
    ringcast_subexit(buf());
  }
}

// A subscriber that never consumes again (dead, stopped or idle) costs the
// leaving publisher nothing: pubexit ends the reset itself, and the next
// publisher connects in its first call.
TEST_F(Ringcast, PubexitWithoutAConsumingSubscriberFreesTheBufferForTheNextPublisher) {
  subinit(1000000);
  for (unsigned char session = 1; session <= 20; ++session) {
    Publisher pub(buf());
    ASSERT_EQ(pub.publish(session), nullptr) << "session " << int(session);
    ASSERT_EQ(pub.publish(static_cast<unsigned char>(session + 0x40)), nullptr);
    ringcast_pubexit(buf(), &pub.id);
    ASSERT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE) << "session " << int(session);
    expectSlotRoles(buf(), "after pubexit");
  }
  EXPECT_EQ(consume(), telegramOf(0)) << "nothing of the sessions was left current";
  Publisher last(buf());
  ASSERT_EQ(last.publish(0x7E), nullptr);
  EXPECT_EQ(consume(), telegramOf(0x7E));
}

// A reset left by a party that died in the middle of it (table of the points
// where it died) looks exactly like one whose owner is only stopped: no time
// proves the owner dead, so it is never taken over. Every publisher is
// refused after its wait and changes nothing; the subscriber goes on with its
// held telegram; its subexit and subinit recover the buffer, and the next
// publisher then connects with a fresh id.
TEST_F(Ringcast, AbandonedResetIsRefusedUntilTheSubscriberStartsOver) {
  struct Case {
    const char* name;
    bool withdrawn;  // the dead publisher had withdrawn its unconsumed telegram
  } cases[] = {{"left right after taking the reset state", false},
               {"left after withdrawing its telegram", true}};
  for (const Case& c : cases) {
    subinit(1000000);
    Publisher dead(buf());
    ASSERT_EQ(dead.publish(0x31), nullptr);
    EXPECT_EQ(consume(), telegramOf(0x31));
    ASSERT_EQ(dead.publish(0x32), nullptr);
    const uint32_t deadId = dead.id;
    hdr()->pubid = RINGCAST_PUBID_RESET;  // died in pubexit
    if (c.withdrawn) hdr()->ofscurtelegram = 0;
    EXPECT_EQ(consume(), telegramOf(c.withdrawn ? 0x31 : 0x32)) << "the subscriber goes on";

    const auto before = seg_.snapshot();
    for (int call = 0; call < 2; ++call) {
      Publisher pub(buf());
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(pub.publish(0x33), ringcast_fatal_disconnect) << c.name << " call " << call;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_EQ(pub.id, 0u) << c.name;
      EXPECT_EQ(seg_.snapshot(), before) << c.name << ": a refused publisher changes nothing";
      printf("%s: refused after %.1f ms\n", c.name, ms);
    }
    EXPECT_EQ(consume(), telegramOf(c.withdrawn ? 0x31 : 0x32)) << c.name;

    ringcast_subexit(buf());
    subinit(1000000);
    Publisher pub(buf());
    ASSERT_EQ(pub.publish(0x34), nullptr) << c.name;
    EXPECT_GT(pub.id, deadId) << c.name;
    EXPECT_EQ(consume(), telegramOf(0x34)) << c.name;
    ringcast_pubexit(buf(), &pub.id);
    EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE) << c.name;
    ringcast_subexit(buf());
  }
}

// Two publishers find the same reset at once: neither takes it over, both are
// refused and the buffer is as it was.
TEST_F(Ringcast, NoPublisherTakesOverAReset) {
  subinit(1000000);
  hdr()->pubid = RINGCAST_PUBID_RESET;
  const auto before = seg_.snapshot();
  Publisher pubs[2] = {Publisher(buf()), Publisher(buf())};
  const char* results[2] = {nullptr, nullptr};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 2) {
      }
      results[i] = pubs[i].publish(static_cast<unsigned char>(0x50 + i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], ringcast_fatal_disconnect) << i;
    EXPECT_EQ(pubs[i].id, 0u) << i;
  }
  EXPECT_EQ(seg_.snapshot(), before);
}

// A publisher that leaves while the subscriber is in the middle of taking a
// telegram and returning its held slot: the leaving publisher rebuilds the
// queue only when the subscriber is between two consumes. Publishers come and
// go in a tight loop against a subscriber that consumes without a pause, with
// long pauses, or as a peer without this library's additions (never looking
// at the connection state); every telegram read must be whole, and the slot
// roles must add up at the end.
TEST_F(Ringcast, PublishersLeavingDuringConsumesNeverCorruptTheQueue) {
  struct Case {
    const char* name;
    bool plain;          // consume as a peer without this library's additions
    unsigned burst;      // consumes between two pauses (0: no pause)
    unsigned pauseUs;    // length of a pause
  } cases[] = {
      {"library subscriber without pause", false, 0, 0},
      {"library subscriber with long pauses", false, 16, 300},
      {"plain subscriber without pause", true, 0, 0},
      {"plain subscriber with long pauses", true, 16, 300},
  };
  for (const Case& c : cases) {
    subinit(ringcast_test::kNoTimeOut);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> sessions{0};
    std::atomic<const char*> failure{nullptr};
    std::thread publisher([&] {
      for (uint32_t session = 1; session <= 3000 && failure == nullptr; ++session) {
        Publisher pub(buf());
        for (uint32_t n = 0; n < 4 && failure == nullptr; ++n) {
          Telegram t;
          for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<unsigned char>(session + n + i);
          const char* r;
          while ((r = pub.publish(t)) == ringcast_retry) std::this_thread::yield();
          failure = r;
        }
        // Every other session leaves just as the subscriber takes its last
        // telegram, that is in the middle of the subscriber's hand-over.
        while (session % 2 == 1 && failure == nullptr && !done &&
               __atomic_load_n(&hdr()->ofscurtelegram, __ATOMIC_SEQ_CST) != 0) {
        }
        ringcast_pubexit(buf(), &pub.id);
        sessions = session;
      }
      done = true;
    });
    SteppedSubscriber plain{buf()};
    const Telegram zeros = telegramOf(0);
    uint64_t consumes = 0, fresh = 0;
    bool torn = false;
    while (!done && !torn) {
      Telegram t;
      if (c.plain) {
        if (plain.take()) {
          plain.returnHeld();
          plain.noteHeld();
          plain.advance();
        }
        memcpy(t.data(), static_cast<const char*>(buf()) + hdr()->ofssubtelegram, kSize);
      } else if (ringcast_consume_copy(buf(), t.data()) != nullptr) {
        break;
      }
      ++consumes;
      if (c.burst != 0 && consumes % c.burst == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(c.pauseUs));
      if (t == zeros) continue;  // before the first telegram
      ++fresh;
      for (std::size_t i = 1; i < t.size(); ++i) torn |= static_cast<unsigned char>(t[i] - t[i - 1]) != 1;
    }
    done = true;
    publisher.join();
    EXPECT_FALSE(torn) << c.name << ": torn telegram after " << consumes << " consumes";
    EXPECT_EQ(failure.load(), nullptr) << c.name << ": " << failure.load();
    EXPECT_GT(fresh, 0u) << c.name << " after " << consumes << " consumes";
    consume();
    EXPECT_EQ(sessions.load(), 3000u) << c.name;
    EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE) << c.name;
    expectSlotRoles(buf(), c.name);
    ringcast_subexit(buf());
  }
}

// ---------------------------------------------------------------------------
// Connection only with an id of 3 or more

TEST_F(Ringcast, PublisherStartedBeforeTheSubscriberRetriesThenConnectsWithId3) {
  Publisher pub(buf());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pub.publish(0x81), ringcast_retry);
    EXPECT_EQ(pub.id, 0u);
  }
  for (unsigned char b : seg_.snapshot()) ASSERT_EQ(b, 0) << "nothing written before subinit";
  subinit();
  // After a retry the id variable is 0 and so is the buffer's state: that must
  // not read as "already connected" (there is no scratch slot yet).
  ASSERT_EQ(pub.publish(0x82), nullptr);
  EXPECT_EQ(pub.id, 3u);
  EXPECT_EQ(consume(), telegramOf(0x82));
}

TEST_F(Ringcast, IdsBelow3NeverCountAsConnected) {
  const Telegram t = telegramOf(0x91);
  {
    // Id 1 against a poisoned buffer: refused, nothing changed.
    subinit();
    hdr()->pubid = RINGCAST_PUBID_POISONED;
    const auto before = seg_.snapshot();
    uint32_t id = RINGCAST_PUBID_POISONED;
    void* scratch = nullptr;
    EXPECT_EQ(ringcast_publish_copy(buf(), &id, &scratch, t.data()), ringcast_fatal_disconnect);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(seg_.snapshot(), before);
    id = RINGCAST_PUBID_POISONED;
    ringcast_pubexit(buf(), &id);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(seg_.snapshot(), before) << "pubexit must not rebuild";
  }
  {
    // Id 2 against a reset: the id is not taken for the connection, nothing
    // is rebuilt, and the reset is not taken over.
    subinit();
    hdr()->pubid = RINGCAST_PUBID_RESET;
    const auto before = seg_.snapshot();
    uint32_t id = RINGCAST_PUBID_RESET;
    ringcast_pubexit(buf(), &id);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(seg_.snapshot(), before) << "pubexit with id 2 must not rebuild";
    id = RINGCAST_PUBID_RESET;
    void* scratch = nullptr;
    EXPECT_EQ(ringcast_publish_copy(buf(), &id, &scratch, t.data()), ringcast_fatal_disconnect);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(scratch, nullptr);
    EXPECT_EQ(seg_.snapshot(), before);
  }
}

// Two publishers around a subscriber restart (table: how the subscriber
// starts over, which publisher calls first). Publisher A was connected before
// the restart with a scratch slot of its own; the restart gives that slot to
// the free queue. Ids are never handed out twice, so B never gets A's id, and
// A either connects anew (fresh id, fresh scratch slot) or is refused; it
// never writes through its old scratch slot and nothing is torn.
TEST_F(Ringcast, PublisherFromBeforeASubscriberRestartNeverSharesAnId) {
  struct Case {
    const char* name;
    bool subexit;   // subexit before subinit (else subinit over the active buffer)
    bool newFirst;  // B connects before A calls again
  } cases[] = {{"subexit and subinit, new publisher first", true, true},
               {"subinit alone, new publisher first", false, true},
               {"subexit and subinit, old publisher first", true, false},
               {"subinit alone, old publisher first", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    subinit(1000000);
    Publisher a(buf());
    ASSERT_EQ(a.publish(0x11), nullptr);
    EXPECT_EQ(consume(), telegramOf(0x11));
    ASSERT_EQ(a.publish(0x12), nullptr);
    const uint32_t oldId = a.id;
    void* const oldScratch = a.scratch;

    if (c.subexit) ringcast_subexit(buf());
    subinit(1000000);
    EXPECT_EQ(consume(), telegramOf(0)) << "the restarted subscriber holds zeros";

    Publisher b(buf());
    Publisher& first = c.newFirst ? b : a;
    Publisher& second = c.newFirst ? a : b;
    ASSERT_EQ(first.publish(0x21), nullptr);
    EXPECT_GE(first.id, RINGCAST_PUBID_FIRST);
    EXPECT_GT(first.id, oldId) << "an id from before the restart was handed out again";
    if (!c.newFirst) {
      EXPECT_NE(a.scratch, oldScratch) << "A must take a fresh scratch slot";
    }

    const auto before = seg_.snapshot();
    EXPECT_EQ(second.publish(0x22), ringcast_fatal_disconnect);
    EXPECT_EQ(second.id, 0u);
    EXPECT_EQ(seg_.snapshot(), before) << "the refused publisher wrote into the buffer";

    for (unsigned i = 0; i < 200; ++i) {
      const unsigned char v = static_cast<unsigned char>(0x30 + i % 64);
      ASSERT_EQ(first.publish(v), nullptr) << i;
      if (i % 3 == 0) {
        EXPECT_EQ(second.publish(v), ringcast_fatal_disconnect) << i;
      }
      ASSERT_EQ(consume(), telegramOf(v)) << i;
    }
    EXPECT_EQ(ringcast_test::slotRoleFaults(buf(), {ringcast_test::offsetIn(buf(), first.scratch)}), "");
    ringcast_pubexit(buf(), &first.id);
    ringcast_subexit(buf());
  }
}

TEST_F(Ringcast, PubinitThatLandsOnAStateValueDoesNotConnect) {
  subinit();
  hdr()->nextpubid = 0x80000001u;  // pubinit gives 0x80000001 + 0x80000000 = 1
  hdr()->pubid = RINGCAST_PUBID_POISONED;
  Publisher pub(buf());
  ASSERT_EQ(pub.id, 1u);
  EXPECT_EQ(pub.publish(0xA1), ringcast_fatal_disconnect);
}

// ---------------------------------------------------------------------------
// Inactive buffer

TEST_F(Ringcast, ConsumingAnInactiveBufferIsAFailureNotStaleData) {
  Telegram dst = telegramOf(0x5A);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ringcast_consume_copy(buf(), dst.data()), ringcast_fatal_consume);
  EXPECT_EQ(ringcast_consume(buf()), nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(dst, telegramOf(0x5A));
  const std::string line =
      "ringcast_consume(): p->bufsize == 0 (no ringcast_subinit or after ringcast_subexit?)\n";
  EXPECT_EQ(out, line + line);

  // The same after the subscriber took its buffer down.
  subinit();
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(0xB1), nullptr);
  EXPECT_EQ(consume(), telegramOf(0xB1));
  ringcast_subexit(buf());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ringcast_consume_copy(buf(), dst.data()), ringcast_fatal_consume);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(dst, telegramOf(0x5A));
  EXPECT_EQ(pub.publish(0xB2), ringcast_retry);
}

// ---------------------------------------------------------------------------
// Range checks on values read from the shared header

enum class Side { Subscriber, Publisher };

struct Corruption {
  const char* name;
  Side side;
  uint32_t offset;  // byte offset of the word in the buffer
  uint32_t value;
  bool pending;          // a telegram waits to be consumed when the value goes bad
  const char* expected;  // the text the side's call returns
  bool poisons = false;  // a queue that a peer broke: the buffer is poisoned too
};

class RingcastCorruption : public Ringcast, public ::testing::WithParamInterface<Corruption> {};

// Values far outside a 416-byte mapping: without the checks each of these is
// an access outside the segment or an overflow of the caller's telegram.
const Corruption kCorruptions[] = {
    {"sub_size_grown", Side::Subscriber, offsetof(ringcast_header, size), 4096, false,
     ringcast_fatal_consume},
    {"sub_sizealign", Side::Subscriber, offsetof(ringcast_header, sizealign), 0x10000000, false,
     ringcast_fatal_consume},
    {"sub_count", Side::Subscriber, offsetof(ringcast_header, count), 1000000, false,
     ringcast_fatal_consume},
    {"sub_telegrams", Side::Subscriber, offsetof(ringcast_header, telegrams), 0xFFFFFF00, false,
     ringcast_fatal_consume},
    {"sub_bufsize", Side::Subscriber, offsetof(ringcast_header, bufsize), 0x7FFFFFF8, false,
     ringcast_fatal_consume},
    {"sub_current_out_of_range", Side::Subscriber, offsetof(ringcast_header, ofscurtelegram),
     0xFFFFFF00, false, ringcast_fatal_consume},
    {"sub_current_misaligned", Side::Subscriber, offsetof(ringcast_header, ofscurtelegram), 100,
     false, ringcast_fatal_consume},
    {"sub_current_in_header", Side::Subscriber, offsetof(ringcast_header, ofscurtelegram), 8, false,
     ringcast_fatal_consume},
    {"sub_held_out_of_range", Side::Subscriber, offsetof(ringcast_header, ofssubtelegram),
     0xFFFFFF00, false, ringcast_fatal_consume},
    {"sub_freeqwrite", Side::Subscriber, offsetof(ringcast_header, freeqwrite), 0xFFFFFF00, true,
     ringcast_fatal_consume},
    {"pub_size_grown", Side::Publisher, offsetof(ringcast_header, size), 4096, false,
     ringcast_fatal_disconnect},
    {"pub_countpub", Side::Publisher, offsetof(ringcast_header, countpub), 0, false,
     ringcast_fatal_disconnect},
    {"pub_ofsfreeq", Side::Publisher, offsetof(ringcast_header, ofsfreeq), 0xFFFFFF00, false,
     ringcast_fatal_disconnect},
    {"pub_freeqread", Side::Publisher, offsetof(ringcast_header, freeqread), 0xFFFFFF00, false,
     ringcast_fatal_produce},
    {"pub_queue_entry", Side::Publisher, 76, 0xFFFFFF00, false, ringcast_fatal_produce},
    {"pub_current_out_of_range", Side::Publisher, offsetof(ringcast_header, ofscurtelegram),
     0xFFFFFF00, true, ringcast_fatal_produce},
    // A queue that a peer's writes broke. After the set-up below the held
    // slot is 176 and the held slot goes back into entry 72 with the next
    // telegram; the publisher's next take is from entry 76.
    {"sub_return_entry_filled", Side::Subscriber, 72, 96, true, ringcast_fatal_consume, true},
    {"sub_current_is_held", Side::Subscriber, offsetof(ringcast_header, ofscurtelegram), 176, true,
     ringcast_fatal_consume, true},
    {"pub_queue_empty", Side::Publisher, 76, 0, false, ringcast_fatal_produce, true},
    // The publisher's share handed back while it holds its scratch slot (as a
    // resumed leaver's hand-back can land in the words of the next
    // connection): leaving with it, the publisher would hand back one slot
    // too few.
    {"pub_share_handed_back_twice", Side::Publisher, offsetof(ringcast_header, telegrampubavail), 1, false,
     ringcast_fatal_produce, true},
};

TEST_P(RingcastCorruption, BadHeaderValueIsReportedAsCorruption) {
  const Corruption& c = GetParam();
  subinit();
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(0xC1), nullptr);
  EXPECT_EQ(consume(), telegramOf(0xC1));
  if (c.side == Side::Publisher) {
    // Put the publisher where its next publish must read the bad value: the
    // previous telegram consumed, so the next hand-over takes a queue entry.
    ASSERT_EQ(pub.publish(0xC2), nullptr);
    EXPECT_EQ(consume(), telegramOf(0xC2));
    if (c.offset == 76) {
      // Point the publisher's next take at the corrupted entry.
      hdr()->freeqread = 76;
      hdr()->telegrampubavail = 1;
    }
  }
  if (c.pending) {
    ASSERT_EQ(pub.publish(0xC3), nullptr);
  }
  word(buf(), c.offset) = c.value;

  if (c.side == Side::Subscriber) {
    Telegram dst = telegramOf(0x5A);
    EXPECT_EQ(ringcast_consume_copy(buf(), dst.data()), c.expected);
    EXPECT_EQ(dst, telegramOf(0x5A));
  } else {
    EXPECT_EQ(pub.publish(0xC4), c.expected);
    EXPECT_EQ(pub.id, 0u);
  }
  if (c.poisons) {
    EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_POISONED);
    Telegram dst = telegramOf(0x5B);
    EXPECT_EQ(ringcast_consume_copy(buf(), dst.data()), ringcast_fatal_consume)
        << "until set up anew";
    EXPECT_EQ(dst, telegramOf(0x5B));
  }
  // The diagnostics never walk a corrupt layout either.
  FILE* fp = fopen("/dev/null", "w");
  ringcast_inststatshow(fp, "corrupt", buf());
  fclose(fp);

  // Set up anew, the buffer works again.
  ringcast_subexit(buf());
  subinit();
  Publisher fresh(buf());
  ASSERT_EQ(fresh.publish(0xC5), nullptr);
  EXPECT_EQ(consume(), telegramOf(0xC5));
}

// A connecting publisher that finds no share left in a queue a peer broke
// (telegrampubavail 0 with no publisher connected) reports corruption and
// poisons the buffer; it never stops the process.
TEST_F(Ringcast, ConnectingPublisherWithNoShareLeftReportsCorruption) {
  subinit();
  hdr()->telegrampubavail = 0;
  Publisher pub(buf());
  EXPECT_EQ(pub.publish(0xD1), ringcast_fatal_connect);
  EXPECT_EQ(pub.id, 0u);
  EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_POISONED);
  ringcast_subexit(buf());
  subinit();
  Publisher fresh(buf());
  ASSERT_EQ(fresh.publish(0xD2), nullptr);
  EXPECT_EQ(consume(), telegramOf(0xD2));
}

INSTANTIATE_TEST_SUITE_P(Header, RingcastCorruption, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

// A slot taken out of every role while a publisher is connected (as a leaver
// that resumed after the buffer was set up anew takes the new publisher's
// telegram out when it lies in the slot the leaver had left current). The
// subscriber's next read drops the publisher, as on a time-out, and rebuilds
// the free queue: it returns the newest telegram left, every slot has one
// role again, and the publisher's next publish connects anew and arrives.
// After the set-up below the held slot is 176, the pending telegram (if any)
// 256, the publisher's scratch slot 336 and slot 96 queued in entry 88;
// without a pending telegram 256 is the scratch slot and 336 and 96 are
// queued in entries 84 and 88.
TEST_F(Ringcast, SlotInNoRoleMakesTheSubscriberDropThePublisherAndRebuildTheQueue) {
  const struct {
    const char* name;
    bool pending;          // telegram 0xC3 waits to be consumed
    uint32_t offset;       // the word that loses the slot
    unsigned char newest;  // what the next read returns
  } cases[] = {
      {"the current telegram taken out", true, offsetof(ringcast_header, ofscurtelegram), 0xC1},
      {"a queued slot taken out, a telegram pending", true, 88, 0xC3},
      {"a queued slot taken out, nothing pending", false, 88, 0xC1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subinit();
    Publisher pub(buf());
    ASSERT_EQ(pub.publish(0xC1), nullptr);
    EXPECT_EQ(consume(), telegramOf(0xC1));
    if (c.pending) {
      ASSERT_EQ(pub.publish(0xC3), nullptr);
    }
    const uint32_t id = pub.id;
    word(buf(), c.offset) = 0;

    EXPECT_EQ(consume(), telegramOf(c.newest));
    EXPECT_EQ(hdr()->pubid, RINGCAST_PUBID_NONE) << "the publisher is dropped";
    EXPECT_EQ(ringcast_test::slotRoleFaults(buf()), "");
    ASSERT_EQ(pub.publish(0xC4), nullptr) << "it connects anew";
    EXPECT_NE(pub.id, id);
    EXPECT_EQ(consume(), telegramOf(0xC4));
    EXPECT_EQ(ringcast_test::slotRoleFaults(buf(), {ringcast_test::offsetIn(buf(), pub.scratch)}), "");
    ringcast_pubexit(buf(), &pub.id);
    ringcast_subexit(buf());
  }
}

TEST_F(Ringcast, SubexitWithACorruptBufsizeClearsOnlyTheHeader) {
  subinit();
  Publisher pub(buf());
  ASSERT_EQ(pub.publish(0x11), nullptr);
  const auto before = seg_.snapshot();
  hdr()->bufsize = 0x7FFFFFF8;  // would clear 2 GiB
  ringcast_subexit(buf());
  EXPECT_EQ(ringcast_checkactive(buf()), 0);
  const auto bytes = seg_.snapshot();
  for (size_t i = 0; i < sizeof(ringcast_header); ++i) {
    if (i >= offsetof(ringcast_header, nextpubid) && i < offsetof(ringcast_header, pubid) + 4) continue;
    ASSERT_EQ(bytes[i], 0) << i;
  }
  EXPECT_EQ(hdr()->nextpubid, 4u);
  EXPECT_GE(hdr()->pubid, RINGCAST_PUBID_FIRST);
  for (size_t i = sizeof(ringcast_header); i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], before[i]) << "byte " << i << " lies beyond the header";
}

// ---------------------------------------------------------------------------
// Diagnostics

std::string capture(int (*show)(FILE*, const char*, const void*), const void* buf, int* rc) {
  char* text = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&text, &len);
  *rc = show(fp, "cmd", buf);
  fclose(fp);
  std::string s(text, len);
  free(text);
  return s;
}

TEST(RingcastShow, ConfigAndStatusLines) {
  Segment seg(ringcast_buffersize(1, 4));
  void* buf = seg.base();
  int rc = 0;
  EXPECT_EQ(capture(ringcast_inststatshow, buf, &rc),
            "cmd status: nextpubid=0 pubid=0 subcycle=0 pubcycle=0 telegrampubavail=0\n"
            "  ofs: freeqread=  0 freeqwrite=  0 ofscurtelegram=  0 ofssubtelegram=  0\n"
            "<dead>\n");

  ringcast_subinit(buf, 1, 4, 100);
  uint32_t id = 0;
  void* scratch = nullptr;
  ringcast_pubinit(buf, &id);
  const char tel[4] = {'A', 0x01, 'z', '\x7f'};
  ASSERT_EQ(ringcast_publish_copy(buf, &id, &scratch, tel), nullptr);

  std::string cfg = capture(ringcast_instconfigshow, buf, &rc);
  EXPECT_EQ(cfg,
            "cmd config: bufsize=128 timeoutcycle=100 freeqcount=5\n"
            "  telegram: size=4 sizealign=8 countpub=1 count=4\n"
            "  ofs: ofsfreeq=72 telegrams=96\n");
  EXPECT_EQ(rc, static_cast<int>(cfg.size()));

  std::string st = capture(ringcast_inststatshow, buf, &rc);
  EXPECT_EQ(st,
            "cmd status: nextpubid=4 pubid=3 subcycle=0 pubcycle=0 telegrampubavail=0\n"
            "  ofs: freeqread= 84 freeqwrite= 88 ofscurtelegram=104 ofssubtelegram= 96\n"
            "  freeq:    0    0    0  120    0\n"
            "    sub: 00 00 00 00 '....'\n"
            "    cur: 41 01 7a 7f 'A.z.'\n"
            "    pub: 00 00 00 00 '....'\n"
            "   free: 00 00 00 00 '....'\n");
  EXPECT_EQ(rc, static_cast<int>(st.size()));
}

TEST(RingcastShow, SlotWithTwoRolesIsBad) {
  Segment seg(ringcast_buffersize(1, 4));
  void* buf = seg.base();
  ringcast_subinit(buf, 1, 4, 100);
  word(buf, 76) = 96;  // the held slot also listed as free
  int rc = 0;
  std::string st = capture(ringcast_inststatshow, buf, &rc);
  EXPECT_NE(st.find("  <BAD>: 00 00 00 00 '....'\n"), std::string::npos) << st;
}

TEST(RingcastShow, FailedWriteIsReportedNegative) {
  Segment seg(ringcast_buffersize(1, 4));
  ringcast_subinit(seg.base(), 1, 4, 100);
  FILE* fp = fopen("/dev/null", "r");  // writes fail
  ASSERT_NE(fp, nullptr);
  EXPECT_LT(ringcast_instconfigshow(fp, "cmd", seg.base()), 0);
  fclose(fp);
}

// ---------------------------------------------------------------------------
// Broken preconditions

TEST(RingcastDeathTest, NullArgumentsStopTheProcess) {
  uint32_t id = 0;
  void* scratch = nullptr;
  char tel[8] = {};
  char buf[8];
  EXPECT_DEATH(ringcast_consume(nullptr), ::testing::HasSubstr("buf != NULL"));
  EXPECT_DEATH(ringcast_consume_copy(buf, nullptr),
               ::testing::HasSubstr("buf != NULL && telegram != NULL"));
  EXPECT_DEATH(ringcast_pubcheck(buf, &id, nullptr),
               ::testing::HasSubstr("buf != NULL && ppubid != NULL && ppubtelegramcount != NULL"));
  EXPECT_DEATH(
      ringcast_publish_copy(buf, &id, nullptr, tel),
      ::testing::HasSubstr(
          "buf != NULL && ppubid != NULL && internalscratchpad != NULL && telegram != NULL"));
  EXPECT_DEATH(ringcast_produce(buf, &id, &scratch),
               ::testing::HasSubstr(
                   "buf != NULL && ppubid != NULL && telegram != NULL && *telegram != NULL"));
  EXPECT_DEATH(ringcast_pubexit(buf, nullptr), ::testing::HasSubstr("ppubid != NULL"));
  EXPECT_DEATH(ringcast_inststatshow(nullptr, "x", buf),
               ::testing::HasSubstr("fp != NULL && desc != NULL && buf != NULL"));
}

}  // namespace
