// Parts of the parties that the ringcast tests and their peer programs share:
// a publisher as the library keeps it between calls, and the parties of a peer
// that implements the protocol without this library's additions (the free
// queue rebuilt with plain stores, a publisher that connects, sends and leaves
// by the plain operations).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "ringcast.h"

namespace ringcast_test {

// A time-out that no subscriber reaches (subcycle - pubcycle never exceeds
// it). A time-out counted in cycles of a subscriber that consumes without a
// pause lasts a few milliseconds, which a publisher descheduled on a loaded
// machine outlasts: tests whose publishers run beside such a subscriber use
// this one unless they time a publisher out on purpose.
constexpr uint32_t kNoTimeOut = 0xFFFFFFFFu;

// The connected publisher's id; 0 while none is connected (no publisher, a
// state, or the subscriber's mark while it sets the buffer up or after it
// left). Ids are drawn from nextpubid, so a connected one lies just below it.
inline uint32_t connectedId(const void* buf) {
  const auto* h = static_cast<const ringcast_header*>(buf);
  const uint32_t id = __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST);
  const uint32_t next = __atomic_load_n(&h->nextpubid, __ATOMIC_SEQ_CST);
  return id >= RINGCAST_PUBID_FIRST && next - id - 1u < 0x10000u ? id : 0u;
}

// A publisher connected through the library: its id and scratch slot live
// here between calls.
struct Publisher {
  void* buf;
  uint32_t id = 0;
  void* scratch = nullptr;
  explicit Publisher(void* b) : buf(b) { ringcast_pubinit(buf, &id); }
  const char* publishBytes(const void* telegram) { return ringcast_publish_copy(buf, &id, &scratch, telegram); }
};

// The free queue rebuilt by a peer without this library's additions: every
// slot that is neither current nor held, in address order, from the start of
// the ring; the rest of the queue empty. Nothing on a buffer without a free
// queue.
inline void freeqinitBySteps(void* buf) {
  auto* h = static_cast<ringcast_header*>(buf);
  if (h->ofsfreeq == 0) return;
  auto entry = [buf](uint32_t ofs) { return reinterpret_cast<uint32_t*>(static_cast<char*>(buf) + ofs); };
  h->telegrampubavail = h->countpub;
  h->freeqread = h->ofsfreeq;
  uint32_t q = h->ofsfreeq;
  for (uint32_t i = 0, ofs = h->telegrams; i < h->count; ++i, ofs += h->sizealign) {
    if (ofs == h->ofscurtelegram || ofs == h->ofssubtelegram) continue;
    *entry(q) = ofs;
    q += 4;
  }
  h->freeqwrite = q;
  for (; q < h->ofsfreeq + 4 * h->freeqcount; q += 4) *entry(q) = 0;
}

// A publisher of a peer without this library's additions, with one exception:
// only an id of 3 or more counts as connected (taken literally, an id variable
// of 0, as a refusal leaves it, would count as connected while pubid is 0).
// Where such a peer would stop itself on an assertion, the text is recorded
// in `assertion` instead and the call fails. The reset wait is counted in
// passes, as such a peer counts it. between(), if set, runs after its first
// step (bufsize read).
struct PeerPublisher {
  void* buf;
  uint32_t id = 0;
  unsigned char* scratch = nullptr;
  std::string assertion;

  explicit PeerPublisher(void* b) : buf(b) { id = load(h()->nextpubid) + 0x80000000u; }
  ringcast_header* h() const { return static_cast<ringcast_header*>(buf); }
  static uint32_t load(const uint32_t& w) { return __atomic_load_n(&w, __ATOMIC_SEQ_CST); }
  uint32_t* entry(uint32_t ofs) const {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(buf) + ofs);
  }
  void poison() {
    id = 0;
    __atomic_exchange_n(&h()->pubid, 1u, __ATOMIC_SEQ_CST);
  }
  template <typename Between>
  int pubcheck(uint32_t* count, const Between& between) {
    if (load(h()->bufsize) == 0) {
      id = 0;
      *count = 0;
      return 0;
    }
    between();
    uint32_t pubid = 0;
    for (int pass = 0; pass < 1000000; ++pass) {
      pubid = load(h()->pubid);
      if (pubid != 2) break;
    }
    const bool own = id >= 3 && pubid == id;
    if (pubid == 2 || (pubid != 0 && !own)) {
      id = 0;
      *count = h()->countpub;
      return 0;
    }
    __atomic_exchange_n(&h()->pubcycle, load(h()->subcycle), __ATOMIC_SEQ_CST);
    if (own) {
      if (load(h()->pubid) == id) {
        *count = 0;
        return 1;
      }
      id = 0;
      *count = h()->countpub;
      return 0;
    }
    uint32_t drawn;
    do drawn = __atomic_fetch_add(&h()->nextpubid, 1, __ATOMIC_SEQ_CST);
    while (drawn < 3);
    uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(&h()->pubid, &expected, drawn, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      id = 0;
      *count = h()->countpub;
      return 0;
    }
    id = drawn;
    *count = h()->countpub;
    return 1;
  }
  uint32_t next(uint32_t ofs) const {
    ofs += 4;
    return ofs >= h()->ofsfreeq + 4 * h()->freeqcount ? h()->ofsfreeq : ofs;
  }
  unsigned char* puballoc() {
    if (h()->telegrampubavail == 0) {
      if (id != load(h()->pubid)) {
        poison();
        return nullptr;
      }
      if (h()->telegrampubavail == 0) {
        assertion = "0 != p->telegrampubavail";
        return nullptr;
      }
    }
    const uint32_t q = h()->freeqread;
    if (q < h()->ofsfreeq || q >= h()->ofsfreeq + 4 * h()->freeqcount) {
      assertion = "free-queue entry out of range";
      return nullptr;
    }
    const uint32_t ofs = __atomic_exchange_n(entry(q), 0u, __ATOMIC_SEQ_CST);
    if (ofs != 0) {
      --h()->telegrampubavail;
      h()->freeqread = next(q);
      if (id == load(h()->pubid)) return static_cast<unsigned char*>(buf) + ofs;
      poison();
      return nullptr;
    }
    if (id == load(h()->pubid)) assertion = "0 != ofstelegrampub";
    poison();
    return nullptr;
  }
  int produce() {
    const uint32_t ofs = static_cast<uint32_t>(scratch - static_cast<unsigned char*>(buf));
    const uint32_t prev = __atomic_exchange_n(&h()->ofscurtelegram, ofs, __ATOMIC_SEQ_CST);
    if (prev != 0) {
      scratch = static_cast<unsigned char*>(buf) + prev;
    } else {
      ++h()->telegrampubavail;
      scratch = puballoc();
      if (scratch == nullptr) {
        if (assertion.empty()) poison();
        return 0;
      }
    }
    if (id == load(h()->pubid)) return 1;
    scratch = nullptr;
    poison();
    return 0;
  }
  // Hands size bytes of telegram over.
  template <typename Between>
  const char* publish(const void* telegram, uint32_t size, const Between& between) {
    uint32_t n = 0;
    if (!pubcheck(&n, between)) return n == 0 ? ringcast_retry : ringcast_fatal_disconnect;
    if (n != 0) {
      scratch = puballoc();
      if (scratch == nullptr) return ringcast_fatal_connect;
    }
    memcpy(scratch, telegram, size);
    return produce() ? nullptr : ringcast_fatal_produce;
  }
  const char* publish(const void* telegram, uint32_t size) {
    return publish(telegram, size, [] {});
  }
  // Leaves by the plain operations: take the reset, withdraw the current
  // telegram with a plain store, rebuild the free queue until the held slot
  // stays the same over a rebuild, free the connection.
  void leave() {
    const uint32_t mine = id;
    id = 0;
    if (mine < 3 || load(h()->bufsize) == 0 || load(h()->pubid) != mine) return;
    uint32_t expected = mine;
    if (!__atomic_compare_exchange_n(&h()->pubid, &expected, 2u, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
      return;
    h()->ofscurtelegram = 0;
    uint32_t held;
    do {
      held = load(h()->ofssubtelegram);
      freeqinitBySteps(buf);
    } while (load(h()->ofssubtelegram) != held);
    expected = 2;
    __atomic_compare_exchange_n(&h()->pubid, &expected, 0u, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
};

}  // namespace ringcast_test
