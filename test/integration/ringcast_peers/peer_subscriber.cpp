// Subscriber half of the peer tests:
//   ringcast_peer_subscriber SEGMENT plain|library PAUSE_US TIMEOUTCYCLE
// Initialises a buffer of two-process telegrams in SEGMENT, prints
// "subscribed" and consumes one telegram every PAUSE_US microseconds, checking
// that each is whole.
//   plain    consumes as a peer without this library's additions does (an
//            older peer on the fieldbus side): take the current telegram,
//            return the held slot, the time-out check of a connected
//            publisher, and nothing else (a reset in progress is never acted
//            on);
//   library  consumes with ringcast_consume.
// A failed read (a poisoned or corrupt buffer) is followed by setting the
// buffer up anew (ringcast_subexit, ringcast_subinit), as the track estimator
// does; it prints "set up anew". Each time its consume timed a publisher out
// it prints "timed out a publisher".
// SIGUSR1 makes it stop consuming (it stays alive), SIGUSR2 consume again.
// SIGTERM ends it: it prints "consumed C fresh F torn T overwritten O crossed X
// poisoned P reported R" and exits 0; overwritten counts held telegrams that
// changed although no new one was taken (a slot in two roles); crossed counts
// the torn and changed telegrams of a held slot that was taken by a read
// during which the connection moved on from a publisher (its leave, or its
// reset, overlapped the read), counted there instead; poisoned
// counts failed reads that began on a buffer already poisoned (by a
// publisher), reported those that began on one that was not (the read found
// the damage itself, or a poison came in the middle of it).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "poolbay.h"
#include "ringcast.h"
#include "ringcast_test_parties.h"
#include "twoproc_telegram.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t idle = 0;

void onTerm(int) { stopRequested = 1; }
void onIdle(int) { idle = 1; }
void onBusy(int) { idle = 0; }

uint32_t* wordAt(void* buf, uint32_t ofs) {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(buf) + ofs);
}

uint32_t load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }

// One consume by the plain operations; NULL when the buffer is poisoned.
// *timedOut tells whether it timed the connected publisher out.
const void* plainConsume(void* buf, bool* timedOut) {
  auto* h = static_cast<ringcast_header*>(buf);
  if (h->bufsize == 0) printf("inactive buffer\n");
  const uint32_t cur = __atomic_exchange_n(&h->ofscurtelegram, 0, __ATOMIC_SEQ_CST);
  if (cur != 0) {
    const uint32_t q = h->freeqwrite;
    const uint32_t old = __atomic_exchange_n(wordAt(buf, q), h->ofssubtelegram, __ATOMIC_SEQ_CST);
    if (old != 0) {
      fprintf(stderr, "queue entry %u not empty: %u\n", q, old);
      abort();
    }
    h->ofssubtelegram = cur;
    uint32_t next = q + 4;
    if (next >= h->ofsfreeq + 4 * h->freeqcount) next = h->ofsfreeq;
    h->freeqwrite = next;
  }
  const uint32_t pubid = load(&h->pubid);
  if (pubid >= 3) {
    const uint32_t sub = __atomic_add_fetch(&h->subcycle, 1, __ATOMIC_SEQ_CST);
    const uint32_t pub = load(&h->pubcycle);
    if (sub - pub > h->timeoutcycle) {
      uint32_t expected = pubid;
      if (__atomic_compare_exchange_n(&h->pubid, &expected, 2, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
        *timedOut = true;
        ringcast_test::freeqinitBySteps(buf);
        expected = 2;
        __atomic_compare_exchange_n(&h->pubid, &expected, 0, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
      }
    }
  }
  if (pubid == 1) return nullptr;
  return static_cast<const char*>(buf) + h->ofssubtelegram;
}

void pauseUs(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s SEGMENT plain|library PAUSE_US TIMEOUTCYCLE\n", argv[0]);
    return 2;
  }
  const bool plain = strcmp(argv[2], "plain") == 0;
  const long pause = atol(argv[3]);
  const uint32_t timeout = static_cast<uint32_t>(strtoul(argv[4], nullptr, 10));
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onIdle;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onBusy;
  sigaction(SIGUSR2, &sa, nullptr);

  poolbay_id* seg = poolbay_memopen(argv[1], ringcast_buffersize(1, sizeof(twoproc::Telegram)));
  if (seg == nullptr) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  void* buf = poolbay_membase(seg);
  ringcast_subinit(buf, 1, sizeof(twoproc::Telegram), timeout);
  printf("subscribed\n");
  fflush(stdout);

  unsigned long long consumed = 0, fresh = 0, torn = 0, overwritten = 0, crossed = 0, poisoned = 0,
                     reported = 0;
  twoproc::Telegram t{}, last{};
  const void* lastHeld = nullptr;
  bool heldAcross = false;  // the held slot was taken by a read that a leave overlapped
  auto* h = static_cast<ringcast_header*>(buf);
  while (!stopRequested) {
    if (pause > 0) pauseUs(pause);
    if (idle) continue;
    bool timedOut = false;
    const void* p;
    const uint32_t pubid = load(&h->pubid);
    if (plain) {
      p = plainConsume(buf, &timedOut);
    } else {
      // This consume times the publisher out when its heartbeat is older
      // than the time-out (and it stays so until the consume looks).
      const bool due = pubid >= 3 && load(&h->subcycle) + 1 - load(&h->pubcycle) > timeout;
      p = ringcast_consume(buf);
      timedOut = due && load(&h->pubid) != pubid;
    }
    if (timedOut) {
      printf("timed out a publisher\n");
      fflush(stdout);
    }
    if (p == nullptr) {
      ++(pubid == RINGCAST_PUBID_POISONED ? poisoned : reported);
      ringcast_subexit(buf);
      ringcast_subinit(buf, 1, sizeof(twoproc::Telegram), timeout);
      lastHeld = nullptr;
      printf("set up anew\n");
      fflush(stdout);
      continue;
    }
    memcpy(&t, p, sizeof t);
    const uint32_t after = load(&h->pubid);
    ++consumed;
    // The same held slot as last time: no telegram was taken, so its bytes
    // must not have changed.
    const bool same = p == lastHeld;
    if (!same) {
      heldAcross =
          (pubid >= RINGCAST_PUBID_FIRST || pubid == RINGCAST_PUBID_RESET) && after != pubid;
    }
    lastHeld = p;
    if (memcmp(&t, &last, sizeof t) == 0) continue;
    if (same && last.seq != 0) ++(heldAcross ? crossed : overwritten);
    last = t;
    if (t.seq == 0) continue;
    if (twoproc::intact(t)) {
      ++fresh;
    } else {
      ++(heldAcross ? crossed : torn);
    }
  }
  ringcast_subexit(buf);
  poolbay_memclose(seg);
  printf(
      "consumed %llu fresh %llu torn %llu overwritten %llu crossed %llu poisoned %llu reported "
      "%llu\n",
      consumed, fresh, torn, overwritten, crossed, poisoned, reported);
  return 0;
}
