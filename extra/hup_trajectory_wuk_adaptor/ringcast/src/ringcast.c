/*
 * ringcast: lock-free latest-value telegram buffer in shared memory.
 *
 * The buffer's protocol (the values of pubid, who moves it, and why each party
 * is safe) is described once, in ringcast.h. These notes are about how this
 * file carries it out.
 *
 * Ownership of the shared words (see ringcast_header):
 *   subscriber only     bufsize (exchange), subcycle, configuration words,
 *                       freeqwrite, ofssubtelegram
 *   connected publisher pubcycle, telegrampubavail, freeqread
 *   both, by atomics    pubid (compare-and-swap / exchange), nextpubid
 *                       (fetch-and-add), ofscurtelegram and the free-queue
 *                       entries (exchange)
 *   the free queue and the words around it are rebuilt only by the party that
 *   holds the reset, or by the subscriber in ringcast_subinit under its mark.
 *
 * Leaving (ringcast_pubexit). The leaving publisher takes the reset state and
 * withdraws the current telegram; from then on the subscriber cannot take a
 * slot.
 *   Usual path: the publisher knows its scratch slot (it notes it per thread
 *   as it publishes) and puts it and the withdrawn telegram into the empty
 *   entries just behind freeqread, as if it had never taken them. The
 *   subscriber writes only at freeqwrite, at the other end of the filled part
 *   of the ring, so this is valid whatever step of a hand-over the subscriber
 *   is in, or stopped in, and needs no wait at all.
 *   Without the note (leaving from another thread than the publishes, or
 *   holding more than one scratch slot with countpub > 1): the hand-over the
 *   subscriber may have begun before the withdrawal (take the current
 *   telegram, return the held slot, note the new held slot, advance
 *   freeqwrite) leaves a trace in the shared words until it is complete; the
 *   publisher rebuilds the queue once it sees none, which is at once unless
 *   the subscriber was interrupted inside those few instructions, and after
 *   RINGCAST_HANDOVER_WAIT_MS in any case (a subscriber that has not finished
 *   them by then is taken for dead: this path is not safe against a
 *   subscriber stopped inside its hand-over).
 *   Either way every write of the leaver is checked against its reset (a
 *   subscriber may have set the buffer up anew meanwhile), the withdrawal and
 *   the hand-back are compare-and-swaps from the values the leaver left, and
 *   pubexit leaves the buffer free for the next publisher whether the
 *   subscriber is running, stopped or dead.
 *
 * Slot transfer: a slot changes hands only through an exchange on
 * ofscurtelegram or on a free-queue entry. The publisher writes only its
 * scratch slot, the subscriber reads only its held slot, so telegram bytes are
 * copied with plain copies.
 *
 * Memory orders. The hand-over exchanges need release (telegram bytes before
 * the offset) on one side and acquire on the other. They are sequentially
 * consistent because each one is followed by a re-check of pubid that detects
 * a concurrent reset; that is a store->load pattern (write my exchange, then
 * read the state the other side writes) which only a total order over both
 * sides' operations makes sound. On x86-64 every read-modify-write is a locked
 * instruction either way, and loads are plain moves in every order used here.
 *
 * Range checks: every configuration word and offset read from the shared
 * header is checked against the layout before it addresses memory. The layout
 * is read once per call into a local snapshot, so a value that changes after
 * its check is never used. A failed check is reported like a lost connection
 * (the fatal texts), never turned into an access outside the buffer. Only this
 * library's own invariants and the callers' preconditions are asserted.
 *
 * Hot path (publish_copy, consume_copy): no allocation, no lock, no system
 * call. Slow paths: subinit, subexit, pubexit, the waits, the printers, and
 * the warning line printed when an inactive buffer is consumed.
 */
#include "ringcast.h"

#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "poolbay.h"

const char ringcast_retry[] = "No subscriber daemon. Wait and Retry";
const char ringcast_fatal_disconnect[] =
    "Other publisher exists, or data corrruption by no connection and another publisher stole "
    "the connection because of timeout";
const char ringcast_fatal_connect[] =
    "Data corruption on connect by timed out publisher together with unlucky competition "
    "between multiple publishers";
const char ringcast_fatal_produce[] =
    "Data corruption on produce by timed out publisher together with unlucky competition "
    "between multiple publishers";
const char ringcast_fatal_consume[] =
    "Data corruption on consume by timed out publisher together with unlucky competition "
    "between multiple publishers";

/* A starting publisher's id lies this far from the ids handed out recently. */
#define PUBINIT_DISTANCE 0x80000000u
/* The subscriber's mark while it (re)writes the buffer lies this far from
 * nextpubid: far from every id handed out and from every starting
 * publisher's value. */
#define SUBSCRIBER_MARK_DISTANCE 0xC0000000u
/* Rewrites ringcast_subinit makes at most when poisons keep coming in (each
 * comes from a publisher that lost its connection in the middle of a call,
 * and such a publisher starts over with a fresh connection). */
#define SUBINIT_ROUNDS 4u

/* Test builds stop the caller at named steps (ringcast_steps.h); in the
 * library itself the steps compile to nothing. */
#ifdef RINGCAST_STEP_HOOKS
#include "ringcast_steps.h"
void (*ringcast_step_hook)(void* buf, int step);
#define STEP(buf, step)                                      \
  do {                                                       \
    if (ringcast_step_hook != NULL) ringcast_step_hook((buf), (step)); \
  } while (0)
#else
#define STEP(buf, step) ((void)0)
#endif

static inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield" ::: "memory");
#endif
}

static inline ringcast_header* hdr(void* buf) { return (ringcast_header*)buf; }

/* ------------------------------------------------------------------------ */
/* Waits bounded in time                                                     */
/* ------------------------------------------------------------------------ */

/* A wait spins this long first: a live party ends a reset or a hand-over
 * within it. */
#define WAIT_SPIN_NS 50000
/* Then each pass sleeps this long, so that the party waited for can run on
 * this processor. */
#define WAIT_SLEEP_NS 100000

typedef struct waiter {
  int64_t start; /* monotonic clock, ns */
  int64_t limit; /* ns */
} waiter;

static int64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void wait_begin(waiter* w, uint32_t ms) {
  w->start = monotonic_ns();
  w->limit = (int64_t)ms * 1000000;
}

/* One pass of a wait: 0 once its time is up, else 1 after a pause or a short
 * sleep. Slow path. */
static int wait_pass(waiter* w) {
  const int64_t elapsed = monotonic_ns() - w->start;
  if (elapsed >= w->limit) return 0;
  if (elapsed < WAIT_SPIN_NS) {
    cpu_relax();
  } else {
    const struct timespec ts = {0, WAIT_SLEEP_NS};
    nanosleep(&ts, NULL);
  }
  return 1;
}

/* Requests the first cache lines of a telegram for reading. A prefetch
 * changes no value and never faults; the copy streams the remaining lines. */
#define CACHELINE 64u
static inline void prefetch_telegram(const void* p, uint32_t bytes) {
  const char* c = (const char*)p;
  uint32_t lines = (bytes + CACHELINE - 1u) / CACHELINE;
  if (lines > 4u) lines = 4u;
  for (uint32_t i = 0; i < lines; ++i) __builtin_prefetch(c + i * CACHELINE, 0, 3);
}

static inline uint32_t* word_at(void* buf, uint32_t ofs) { return (uint32_t*)((char*)buf + ofs); }

/* ------------------------------------------------------------------------ */
/* Layout snapshot and range checks                                          */
/* ------------------------------------------------------------------------ */

typedef struct layout {
  uint32_t bufsize;
  uint32_t size;
  uint32_t sizealign;
  uint32_t countpub;
  uint32_t count;
  uint32_t freeqcount;
  uint32_t ofsfreeq;
  uint32_t telegrams;
  uint32_t freeqend; /* one past the last free-queue entry */
} layout;

static inline uint32_t sizefreeq_of(uint32_t countpub) { return (countpub * 4u + 23u) & ~7u; }

/* Largest free-queue entry count whose queue still fits below ATOMICOFS_MAX. */
#define FREEQCOUNT_MAX \
  ((((ATOMICOFS_MAX - ofsdata) / MEMALIGN_SIZE) * MEMALIGN_SIZE) / ATOMICOFS_SIZE)

/*
 * Reads the configuration words into *l and checks that they describe a
 * buffer of bufsize bytes exactly as ringcast_subinit lays it out.
 * The words are written by the subscriber before the exchange that publishes
 * bufsize and never again while the buffer is active, so relaxed loads are
 * enough for an honest peer: the caller's acquire of bufsize (or, on the
 * subscriber side, program order) made them visible. A dishonest or restarted
 * peer is what the checks are for. Returns 1 valid, 0 corrupt.
 */
static int layout_read(const void* buf, uint32_t bufsize, layout* l) {
  const ringcast_header* h = (const ringcast_header*)buf;
  l->bufsize = bufsize;
  l->size = __atomic_load_n(&h->size, __ATOMIC_RELAXED);
  l->sizealign = __atomic_load_n(&h->sizealign, __ATOMIC_RELAXED);
  l->countpub = __atomic_load_n(&h->countpub, __ATOMIC_RELAXED);
  l->count = __atomic_load_n(&h->count, __ATOMIC_RELAXED);
  l->freeqcount = __atomic_load_n(&h->freeqcount, __ATOMIC_RELAXED);
  l->ofsfreeq = __atomic_load_n(&h->ofsfreeq, __ATOMIC_RELAXED);
  l->telegrams = __atomic_load_n(&h->telegrams, __ATOMIC_RELAXED);

  if (l->countpub == 0 || l->countpub > FREEQCOUNT_MAX - 4u) return 0;
  if (l->count != l->countpub + telegramcountsub || l->freeqcount != l->countpub + 4u) return 0;
  if (l->size == 0 || l->sizealign < l->size || l->sizealign != (uint32_t)MEMALIGN_UP(l->size))
    return 0;
  if (l->ofsfreeq != ofsdata || l->telegrams != ofsdata + sizefreeq_of(l->countpub)) return 0;
  if ((uint64_t)l->telegrams + (uint64_t)l->sizealign * l->count != bufsize) return 0;
  l->freeqend = ofsdata + ATOMICOFS_SIZE * l->freeqcount;
  return 1;
}

/* A slot offset: inside the slot array and on a slot boundary (so the whole
 * slot lies inside the buffer). */
static inline int slot_valid(const layout* l, uint32_t ofs) {
  return ofs >= l->telegrams && ofs < l->bufsize && (ofs - l->telegrams) % l->sizealign == 0;
}

/* A free-queue entry offset: inside the ring and on an entry boundary. */
static inline int queue_valid(const layout* l, uint32_t ofs) {
  return ofs >= l->ofsfreeq && ofs < l->freeqend && (ofs & (ATOMICOFS_SIZE - 1u)) == 0;
}

static inline uint32_t queue_next(const layout* l, uint32_t ofs) {
  ofs += ATOMICOFS_SIZE;
  return ofs >= l->freeqend ? l->ofsfreeq : ofs;
}

/* The layout of a buffer of n bytes that ringcast_subinit sets up for
 * countpub publisher slots and size-byte telegrams (n from
 * ringcast_buffersize, which checked them). */
static layout layout_of(uint32_t n, uint32_t countpub, uint32_t size) {
  layout l;
  l.bufsize = n;
  l.size = size;
  l.sizealign = (uint32_t)MEMALIGN_UP(size);
  l.countpub = countpub;
  l.count = countpub + telegramcountsub;
  l.freeqcount = countpub + 4u;
  l.ofsfreeq = ofsdata;
  l.telegrams = ofsdata + sizefreeq_of(countpub);
  l.freeqend = ofsdata + ATOMICOFS_SIZE * l.freeqcount;
  return l;
}

static int layout_equal(const layout* a, const layout* b) {
  return a->bufsize == b->bufsize && a->size == b->size && a->countpub == b->countpub;
}

/* Reads bufsize and the layout; 1 when the buffer is active and valid.
 * *pactive tells inactive (0) from corrupt (1) when 0 is returned. */
static int layout_active(void* buf, layout* l, int* pactive) {
  /* acquire: pairs with the exchange that published bufsize in
   * ringcast_subinit, so the configuration words read next are the ones
   * written before it. */
  uint32_t bufsize = __atomic_load_n(&hdr(buf)->bufsize, __ATOMIC_ACQUIRE);
  if (bufsize != 0 && layout_read(buf, bufsize, l)) {
    *pactive = 1;
    return 1;
  }
  /* A subscriber that leaves or starts over makes the buffer inactive before
   * it clears the configuration: words read as cleared after a bufsize that
   * was still set mean "no subscriber", not corruption. seq_cst: read after
   * the configuration words. Slow path. */
  *pactive = bufsize != 0 && __atomic_load_n(&hdr(buf)->bufsize, __ATOMIC_SEQ_CST) != 0;
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Free queue                                                                */
/* ------------------------------------------------------------------------ */

/*
 * Rebuilds the free queue: every slot that is neither the current telegram
 * nor the subscriber's held slot enters the queue, in address order. Run by
 * the party that holds the reset state. Slow path.
 * The stores are relaxed: the rebuild is published by the compare-and-swap
 * that ends the reset (2 -> 0), and the next party acquires it through that
 * word.
 */
static void freeqinit(void* buf, const layout* l) {
  ringcast_header* h = hdr(buf);
  /* relaxed: slots named here are only compared, never dereferenced. */
  uint32_t cur = __atomic_load_n(&h->ofscurtelegram, __ATOMIC_RELAXED);
  uint32_t sub = __atomic_load_n(&h->ofssubtelegram, __ATOMIC_RELAXED);
  uint32_t q = l->ofsfreeq;

  __atomic_store_n(&h->telegrampubavail, l->countpub, __ATOMIC_RELAXED);
  __atomic_store_n(&h->freeqread, l->ofsfreeq, __ATOMIC_RELAXED);
  for (uint32_t i = 0, ofs = l->telegrams; i < l->count; ++i, ofs += l->sizealign) {
    if (ofs == cur || ofs == sub) continue;
    __atomic_store_n(word_at(buf, q), ofs, __ATOMIC_RELAXED);
    q += ATOMICOFS_SIZE;
  }
  /* count <= freeqcount - 1, so q is still inside the ring. */
  __atomic_store_n(&h->freeqwrite, q, __ATOMIC_RELAXED);
  for (; q < l->freeqend; q += ATOMICOFS_SIZE)
    __atomic_store_n(word_at(buf, q), 0, __ATOMIC_RELAXED);
}

/* ------------------------------------------------------------------------ */
/* Sizes                                                                     */
/* ------------------------------------------------------------------------ */

/* The assertion texts are written out: they name the checks as this library
 * has always reported them. */
uint32_t ringcast_buffersize(uint32_t telegramcountpub, uint32_t telegramsize) {
  POOLBAY_ASSERT_TEXT(telegramsize != 0 && telegramcountpub != 0 &&
                          ATOMICOFS_MAX - telegramcountsub - 1 >= telegramcountpub,
                      "telegramsize != 0 && telegramcountpub != 0 && "
                      "ATOMICOFS_MAX-telegramcountsub-1 >= telegramcountpub");
  uint32_t freeqcount = telegramcountpub + 4u;
  POOLBAY_ASSERT_TEXT(FREEQCOUNT_MAX >= freeqcount,
                      "(((ATOMICOFS_MAX-ofsdata)/MEMALIGN_SIZE)*MEMALIGN_SIZE)/ATOMICOFS_SIZE >= "
                      "freeqcount");
  uint32_t telegramsizealign = (uint32_t)MEMALIGN_UP(telegramsize);
  POOLBAY_ASSERT_TEXT(telegramsizealign >= telegramsize,
                      "(uint32_t)MEMALIGN_UP(telegramsize) >= telegramsize");
  uint32_t sizefreeq = sizefreeq_of(telegramcountpub);
  uint32_t telegramcount = telegramcountpub + telegramcountsub;
  POOLBAY_ASSERT_TEXT((ATOMICOFS_MAX - ofsdata - sizefreeq) / telegramsizealign >= telegramcount,
                      "(ATOMICOFS_MAX-ofsdata-sizefreeq)/telegramsizealign >= telegramcount");
  return ofsdata + sizefreeq + telegramsizealign * telegramcount;
}

/* ------------------------------------------------------------------------ */
/* Subscriber                                                                */
/* ------------------------------------------------------------------------ */

/* The subscriber's mark while it (re)writes the buffer: a value that no
 * publisher holds, neither as its id nor as its starting value. relaxed: the
 * value only has to be far from the counter. */
static uint32_t subscriber_mark(ringcast_header* h) {
  uint32_t mark = __atomic_load_n(&h->nextpubid, __ATOMIC_RELAXED) + SUBSCRIBER_MARK_DISTANCE;
  return mark < RINGCAST_PUBID_FIRST ? mark + RINGCAST_PUBID_FIRST : mark;
}

/* Lets a reset that a party is in the middle of end first: a live party ends
 * it within a few instructions. Bounded in time: a reset that its owner
 * abandoned (dead) or holds on to (stopped) is what the caller goes on over;
 * a stopped leaver then finds out when it resumes (see ringcast_pubexit).
 * seq_cst: orders with the owner's compare-and-swap that ends the reset. */
static void wait_reset_end(ringcast_header* h) {
  waiter w;
  wait_begin(&w, RINGCAST_RESET_WAIT_MS);
  while (__atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST) == RINGCAST_PUBID_RESET && wait_pass(&w)) {
  }
}

/* Clears the header words other than bufsize, nextpubid and pubid. relaxed:
 * the caller's exchanges on bufsize and pubid order them. */
static void clear_header_words(ringcast_header* h) {
  uint32_t* words = (uint32_t*)h;
  for (uint32_t i = 0; i < ofsdata / ATOMICOFS_SIZE; ++i) {
    if (i == offsetof(ringcast_header, bufsize) / ATOMICOFS_SIZE ||
        i == offsetof(ringcast_header, nextpubid) / ATOMICOFS_SIZE ||
        i == offsetof(ringcast_header, pubid) / ATOMICOFS_SIZE)
      continue;
    __atomic_store_n(&words[i], 0, __ATOMIC_RELAXED);
  }
}

/* The slot ringcast_subinit keeps as the held one when it sets up a buffer of
 * layout l over the header of old bytes (the bufsize it found): the old held
 * slot, else the first queued one, so a publisher from before that may still
 * be copying into its scratch slot (a slot in no role) never writes into the
 * subscriber's new held telegram. Without a valid old header of the same
 * layout: the first slot. relaxed: read under the subscriber's mark, only
 * compared. */
static uint32_t held_to_keep(void* buf, uint32_t old, const layout* l) {
  ringcast_header* h = hdr(buf);
  layout ol;
  if (old == 0 || !layout_read(buf, old, &ol) || !layout_equal(&ol, l)) return l->telegrams;
  uint32_t held = __atomic_load_n(&h->ofssubtelegram, __ATOMIC_RELAXED);
  if (slot_valid(l, held)) return held;
  for (uint32_t q = l->ofsfreeq; q < l->freeqend; q += ATOMICOFS_SIZE) {
    uint32_t e = __atomic_load_n(word_at(buf, q), __ATOMIC_RELAXED);
    if (slot_valid(l, e)) return e;
  }
  return l->telegrams;
}

/* Writes a complete buffer of layout l under the subscriber's mark: zeroed
 * words and slots, the configuration, and the free queue as if it held every
 * slot with held first and the subscriber had just taken that one (for the
 * first slot as held, exactly the layout of a fresh buffer). bufsize,
 * nextpubid and pubid are left to the caller. */
static void subinit_build(void* buf, const layout* l, uint32_t timeoutcycle, uint32_t held) {
  ringcast_header* h = hdr(buf);
  clear_header_words(h);
  __atomic_store_n(&h->timeoutcycle, timeoutcycle, __ATOMIC_RELAXED);
  __atomic_store_n(&h->size, l->size, __ATOMIC_RELAXED);
  __atomic_store_n(&h->sizealign, l->sizealign, __ATOMIC_RELAXED);
  __atomic_store_n(&h->countpub, l->countpub, __ATOMIC_RELAXED);
  __atomic_store_n(&h->count, l->count, __ATOMIC_RELAXED);
  __atomic_store_n(&h->freeqcount, l->freeqcount, __ATOMIC_RELAXED);
  __atomic_store_n(&h->ofsfreeq, l->ofsfreeq, __ATOMIC_RELAXED);
  __atomic_store_n(&h->telegrams, l->telegrams, __ATOMIC_RELAXED);
  /* The queue's padding and the slots; every queue entry is written below. */
  memset(word_at(buf, l->freeqend), 0, l->bufsize - l->freeqend);
  STEP(buf, RINGCAST_STEP_SUBINIT_CLEARED);

  /* Entry 0 held the held slot, which the subscriber took: it is empty. */
  uint32_t q = l->ofsfreeq;
  __atomic_store_n(word_at(buf, q), 0, __ATOMIC_RELAXED);
  for (uint32_t i = 0, ofs = l->telegrams; i < l->count; ++i, ofs += l->sizealign) {
    if (ofs == held) continue;
    q += ATOMICOFS_SIZE;
    __atomic_store_n(word_at(buf, q), ofs, __ATOMIC_RELAXED);
  }
  /* count <= freeqcount - 1, so the entry after the last one is in the ring. */
  __atomic_store_n(&h->freeqwrite, q + ATOMICOFS_SIZE, __ATOMIC_RELAXED);
  for (q += ATOMICOFS_SIZE; q < l->freeqend; q += ATOMICOFS_SIZE)
    __atomic_store_n(word_at(buf, q), 0, __ATOMIC_RELAXED);
  __atomic_store_n(&h->freeqread, queue_next(l, l->ofsfreeq), __ATOMIC_RELAXED);
  __atomic_store_n(&h->telegrampubavail, l->countpub, __ATOMIC_RELAXED);
  __atomic_store_n(&h->ofssubtelegram, held, __ATOMIC_RELAXED);
}

void ringcast_subinit(void* buf, uint32_t countpub, uint32_t size, uint32_t timeoutcycle) {
  POOLBAY_ASSERT(buf != NULL);
  ringcast_header* h = hdr(buf);
  const layout l = layout_of(ringcast_buffersize(countpub, size), countpub, size);

  /* Slow path. seq_cst: from here on a publisher that looks finds no
   * subscriber. */
  uint32_t old = __atomic_exchange_n(&h->bufsize, 0, __ATOMIC_SEQ_CST);
  wait_reset_end(h);
  /* A leaver that is stopped in its reset holds it only while nextpubid is
   * what it read before taking it: this draw tells it that the buffer it left
   * is being set up anew. seq_cst: before the mark. */
  __atomic_fetch_add(&h->nextpubid, 1, __ATOMIC_SEQ_CST);
  for (uint32_t round = 1;; ++round) {
    /* seq_cst: the mark is in pubid before any other word is rewritten, so a
     * publisher that reads a rewritten word and then pubid finds that it is
     * not connected (and never takes the rewritten words for its own). */
    uint32_t mark = subscriber_mark(h);
    __atomic_exchange_n(&h->pubid, mark, __ATOMIC_SEQ_CST);
    /* A publisher that reads one of the words rewritten below (acquire)
     * then finds the mark; the rewrite comes after every write that a party
     * made before its last check of pubid found it unchanged. */
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    STEP(buf, RINGCAST_STEP_SUBINIT_MARKED);
    subinit_build(buf, &l, timeoutcycle, held_to_keep(buf, old, &l));
    old = l.bufsize; /* a further round keeps the held slot of this one */
    STEP(buf, RINGCAST_STEP_SUBINIT_BUILT);
    /* seq_cst (release at least): the buffer is complete before a publisher
     * can find pubid 0 and connect. Only a poison replaces the mark (it is
     * nobody's id and not 2): it came from a party that found its connection
     * or its reset lost in the middle of a call, whose writes all came before
     * it; writing the buffer again makes it whole. */
    uint32_t expected = mark;
    if (__atomic_compare_exchange_n(&h->pubid, &expected, RINGCAST_PUBID_NONE, 0, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST) ||
        round == SUBINIT_ROUNDS)
      break;
  }
  STEP(buf, RINGCAST_STEP_SUBINIT_FREED);
  /* seq_cst: the buffer turns active last. */
  __atomic_exchange_n(&h->bufsize, l.bufsize, __ATOMIC_SEQ_CST);
}

void ringcast_subexit(void* buf) {
  POOLBAY_ASSERT(buf != NULL);
  ringcast_header* h = hdr(buf);
  /* seq_cst: the buffer turns inactive for every publisher before any of its
   * words is cleared. */
  uint32_t n = __atomic_exchange_n(&h->bufsize, 0, __ATOMIC_SEQ_CST);
  if (n != 0) {
    layout l;
    int valid = layout_read(buf, n, &l);
    /* The mark stays in the inactive buffer: a publisher that read the old
     * bufsize cannot connect to the cleared one. nextpubid stays for the next
     * subscriber. */
    wait_reset_end(h);
    __atomic_exchange_n(&h->pubid, subscriber_mark(h), __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    clear_header_words(h);
    /* A bufsize that does not match the layout cannot be trusted as a length:
     * then only the header is cleared. */
    if (valid) memset(word_at(buf, ofsdata), 0, n - ofsdata);
  }
  /* The clearing is complete before anything the caller does next. */
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

/* The subscriber found the buffer corrupt through a peer's writes: it poisons
 * it, so that every later read reports it until ringcast_subinit, and every
 * publisher is refused. A reset in progress is given its wait first: its
 * owner rebuilds the queue and would otherwise go on writing into a buffer
 * that the subscriber sets up anew. Returns NULL (the read failed). */
static const void* corrupt(ringcast_header* h) {
  wait_reset_end(h);
  /* seq_cst: every party's next look at pubid sees it. */
  __atomic_exchange_n(&h->pubid, RINGCAST_PUBID_POISONED, __ATOMIC_SEQ_CST);
  return NULL;
}

/* A reset overlapped the subscriber's hand-over (pubid was not the same id
 * before and after it). A party that rebuilds the free queue from a view in
 * which the slot just taken had no role (a leaver without this library's
 * additions does, with plain stores) puts that slot into the queue while the
 * subscriber holds it, and a publisher would then write into the held
 * telegram. Once the reset has ended (given its wait), the held slot must not
 * be in the queue. Returns 1 when it is not. seq_cst loads: after the reset's
 * end. Slow path. */
static int handover_intact(void* buf, const layout* l, uint32_t held) {
  wait_reset_end(hdr(buf));
  for (uint32_t q = l->ofsfreeq; q < l->freeqend; q += ATOMICOFS_SIZE)
    if (__atomic_load_n(word_at(buf, q), __ATOMIC_SEQ_CST) == held) return 0;
  return 1;
}

/*
 * Every slot is still in some role, as far as the subscriber can tell between
 * two of its hand-overs (a slot missing makes it drop the publisher and
 * rebuild the queue, see consume_held). Then every slot is the held one, the
 * current telegram, a free-queue entry or one of the connected publisher's, and that
 * publisher holds at most countpub of them at every instant of its steps (it
 * takes a slot by one exchange on an entry and hands one over by one exchange
 * on ofscurtelegram): so at least count - 1 - countpub slots are current or
 * queued. Fewer means a slot that no role holds, which nothing but a write
 * from outside the connection leaves: a leaver that resumed after the buffer
 * was set up anew and withdrew the telegram lying in the slot it had left
 * current (its compare-and-swap cannot tell the two apart), or a peer's
 * writes. Nothing changes this count while we look but the publisher's
 * takes, which only lower it after we have counted, and its hand-overs,
 * which move a slot into ofscurtelegram: a look with ofscurtelegram or pubid
 * (the same publisher's id, never drawn again) not the same before and after
 * it proves nothing, and is left for the next cycle. Returns 0 when a slot
 * is missing for certain; never for a publisher that is only slow or
 * stopped, whatever step it is at.
 * seq_cst loads: every look at the entries lies between the two looks at
 * ofscurtelegram and before the second look at pubid. The entries filled
 * last lie just behind freeqwrite, so a whole buffer is found whole within
 * two loads.
 */
static int slots_accounted(void* buf, const layout* l, uint32_t pubid) {
  ringcast_header* h = hdr(buf);
  const uint32_t need = l->count - 1u - l->countpub;
  const uint32_t cur = __atomic_load_n(&h->ofscurtelegram, __ATOMIC_SEQ_CST);
  uint32_t found = cur != 0;
  /* relaxed: our own word. */
  uint32_t q = __atomic_load_n(&h->freeqwrite, __ATOMIC_RELAXED);
  if (!queue_valid(l, q)) q = l->ofsfreeq;
  for (uint32_t i = 0; i < l->freeqcount && found < need; ++i) {
    q = q == l->ofsfreeq ? l->freeqend - ATOMICOFS_SIZE : q - ATOMICOFS_SIZE;
    found += __atomic_load_n(word_at(buf, q), __ATOMIC_SEQ_CST) != 0;
  }
  if (found >= need) return 1;
  return __atomic_load_n(&h->ofscurtelegram, __ATOMIC_SEQ_CST) != cur ||
         __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST) != pubid;
}

/*
 * The subscriber's cycle: take the newest telegram, run the time-out check,
 * return the held slot (and the valid layout in *l), or NULL for a poisoned,
 * inactive or corrupt buffer.
 */
static const void* consume_held(void* buf, layout* l) {
  ringcast_header* h = hdr(buf);
  /* relaxed: the subscriber wrote bufsize itself; a foreign change is caught
   * by the layout check. */
  uint32_t bufsize = __atomic_load_n(&h->bufsize, __ATOMIC_RELAXED);
  if (bufsize == 0) {
    /* Slow path: nobody initialised the buffer, or it was taken down. */
    puts("ringcast_consume(): p->bufsize == 0 (no ringcast_subinit or after ringcast_subexit?)");
    return NULL;
  }
  if (!layout_read(buf, bufsize, l)) return NULL;

  /* relaxed: ofssubtelegram and freeqwrite are the subscriber's own words. */
  uint32_t held = __atomic_load_n(&h->ofssubtelegram, __ATOMIC_RELAXED);
  if (!slot_valid(l, held)) return NULL;

  /* Look before taking: exchanging a 0 for a 0 changes nothing but would take
   * the cache line away from a publisher that is about to hand over.
   * relaxed: a stale 0 only defers the telegram to the next cycle, as if it
   * had arrived a moment later; a non-zero value is re-read by the exchange.
   * seq_cst exchange (acquire at least): the publisher released the telegram
   * bytes with its exchange; reading them after taking the offset sees them. */
  uint32_t cur = __atomic_load_n(&h->ofscurtelegram, __ATOMIC_RELAXED);
  /* The state before the hand-over, compared with the one after it. seq_cst:
   * before the exchange. */
  uint32_t before = 0;
  if (cur != 0) {
    before = __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST);
    cur = __atomic_exchange_n(&h->ofscurtelegram, 0, __ATOMIC_SEQ_CST);
  }
  const int took = cur != 0;
  if (took) {
    STEP(buf, RINGCAST_STEP_SUB_TAKEN);
    uint32_t q = __atomic_load_n(&h->freeqwrite, __ATOMIC_RELAXED);
    if (!slot_valid(l, cur) || !queue_valid(l, q)) return NULL;
    /* A slot that is both current and held was handed out twice. */
    if (cur == held) return corrupt(h);
    /* The publisher's processor holds the new telegram's lines: request them
     * now, so they travel while the old slot is being returned. */
    prefetch_telegram((const char*)buf + cur, l->size);
    /* Return the previously held slot to the free queue.
     * seq_cst (release at least): our reads of that slot are complete before
     * the publisher can take it and write into it. */
    uint32_t ofssubtelegram = __atomic_exchange_n(word_at(buf, q), held, __ATOMIC_SEQ_CST);
    /* The entry at freeqwrite is empty unless a peer rebuilt the queue under
     * this hand-over (one that leaves without this library's additions does). */
    if (ofssubtelegram != 0) return corrupt(h);
    STEP(buf, RINGCAST_STEP_SUB_RETURNED);
    /* release: a leaving publisher reads these two words to see whether this
     * hand-over is complete (subscriber_at_rest); it must see them change in
     * this order, after the exchange above. */
    __atomic_store_n(&h->ofssubtelegram, cur, __ATOMIC_RELEASE);
    __atomic_store_n(&h->freeqwrite, queue_next(l, q), __ATOMIC_RELEASE);
    held = cur;
  }

  /* seq_cst: the state read orders after the exchanges above, so a poison
   * that a publisher set after its own exchange is seen in this cycle. */
  uint32_t pubid = __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST);
  /* The same id before and after: no reset came in between (an id never
   * returns). Else the hand-over is checked once the reset has ended. */
  if (took && !(pubid == before && pubid >= RINGCAST_PUBID_FIRST) && !handover_intact(buf, l, held))
    return corrupt(h);
  if (pubid >= RINGCAST_PUBID_FIRST) {
    /* seq_cst: the increment and the read of the heartbeat form the
     * subscriber's half of the heartbeat handshake (store then load). */
    uint32_t subcycle = __atomic_add_fetch(&h->subcycle, 1, __ATOMIC_SEQ_CST);
    uint32_t pubcycle = __atomic_load_n(&h->pubcycle, __ATOMIC_SEQ_CST);
    uint32_t timeoutcycle = __atomic_load_n(&h->timeoutcycle, __ATOMIC_RELAXED);
    /* The publisher timed out, or a slot went missing from every role: the
     * publisher is dropped either way, and the rebuilt queue gives every slot
     * a role again. A missing slot is repaired rather than reported: a report
     * makes the subscriber set the buffer up anew, and a publisher that is in
     * the middle of its copy then (nothing tells it to stop) can write into
     * the new held telegram; a drop it meets at its next check, as after a
     * time-out. */
    if (subcycle - pubcycle > timeoutcycle || !slots_accounted(buf, l, pubid)) {
      /* Slow path: take the reset state, rebuild the free queue, release it.
       * seq_cst: a publisher that re-checks pubid after its own exchanges
       * must see the reset if it raced with it. */
      uint32_t expected = pubid;
      if (__atomic_compare_exchange_n(&h->pubid, &expected, RINGCAST_PUBID_RESET, 0,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        STEP(buf, RINGCAST_STEP_SUB_RESET);
        freeqinit(buf, l);
        expected = RINGCAST_PUBID_RESET;
        /* seq_cst (release at least): publishes the rebuilt queue. */
        __atomic_compare_exchange_n(&h->pubid, &expected, RINGCAST_PUBID_NONE, 0, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
      }
    }
  }
  if (pubid == RINGCAST_PUBID_POISONED) return NULL;
  return (const char*)buf + held;
}

const void* ringcast_consume(void* buf) {
  POOLBAY_ASSERT(buf != NULL);
  layout l;
  return consume_held(buf, &l);
}

const char* ringcast_consume_copy(void* buf, void* telegram) {
  POOLBAY_ASSERT(buf != NULL && telegram != NULL);
  layout l;
  const void* p = consume_held(buf, &l);
  if (p == NULL) return ringcast_fatal_consume;
  memcpy(telegram, p, l.size);
  return NULL;
}

int ringcast_checkactive(void* buf) {
  POOLBAY_ASSERT(buf != NULL);
  /* acquire: a caller that sees 1 may go on to read what subinit wrote. */
  return __atomic_load_n(&hdr(buf)->bufsize, __ATOMIC_ACQUIRE) != 0;
}

/* ------------------------------------------------------------------------ */
/* Publisher                                                                 */
/* ------------------------------------------------------------------------ */

void ringcast_pubinit(void* buf, uint32_t* ppubid) {
  POOLBAY_ASSERT(buf != NULL && ppubid != NULL);
  /* relaxed: the value only has to be far from recently drawn ids; it orders
   * nothing. */
  *ppubid = __atomic_load_n(&hdr(buf)->nextpubid, __ATOMIC_RELAXED) + PUBINIT_DISTANCE;
}

/* Only an id of 3 or more is a connection: 0 is "not connected" and 1, 2 are
 * states, which a publisher's own variable must never be mistaken for. */
static inline int is_connected(ringcast_header* h, uint32_t id) {
  /* seq_cst: this is the re-check after an exchange (store then load): it
   * must not be satisfied by a value older than our own exchange. */
  return id >= RINGCAST_PUBID_FIRST && __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST) == id;
}

/* Marks the buffer unusable: a publisher that lost its connection in the
 * middle of an operation may have written into a slot that a reset gave to
 * somebody else. Also used when a connected publisher finds the header
 * corrupt. The call that poisons ends with it and writes nothing more; the
 * caller's id (and scratch pointer) are cleared, so its next call connects
 * anew or is refused. So a publisher poisons at most once per connection, and
 * never a buffer that the subscriber set up after it found its connection
 * gone: the subscriber sets the buffer up anew when it reads the poison, and a
 * second poison would land on the new buffer. */
static inline void poison(ringcast_header* h, uint32_t* ppubid) {
  *ppubid = 0;
  /* seq_cst: the subscriber's next state read must see it. */
  __atomic_exchange_n(&h->pubid, RINGCAST_PUBID_POISONED, __ATOMIC_SEQ_CST);
  STEP(h, RINGCAST_STEP_PUB_POISONED);
}

/* Draws a new publisher id, skipping the states 0..2. relaxed: uniqueness
 * comes from the read-modify-write itself. */
static uint32_t draw_id(ringcast_header* h) {
  uint32_t id;
  do {
    cpu_relax();
    id = __atomic_fetch_add(&h->nextpubid, 1, __ATOMIC_RELAXED);
  } while (id < RINGCAST_PUBID_FIRST);
  return id;
}

/* The buffer reads inactive (bufsize 0). A publisher that pubid still names
 * keeps its id: the subscriber is in the last step of setting the buffer up
 * (it is whole, bufsize comes next) or in the first of taking it down (its
 * mark comes next and ends the connection). The publisher's next call finds
 * out which; no id stays in pubid without its publisher. Any other publisher
 * is not connected. */
static void keep_id_if_named(ringcast_header* h, uint32_t* ppubid) {
  if (!is_connected(h, *ppubid)) *ppubid = 0;
}

/*
 * The scratch slot of each publisher of this thread, by its id variable.
 * ringcast_pubexit receives only the id variable, and it needs the scratch
 * slot to hand it back (and the buffer's size, should it leave while the
 * buffer reads inactive). Per thread, so only its owner reads or writes a
 * record; a publisher that leaves from another thread, or that lost its record
 * to newer publishers of the thread, leaves by the slower path that does not
 * need it (see ringcast_pubexit).
 */
#define SCRATCH_RECORDS 8u
typedef struct scratch_record {
  const void* buf;
  const uint32_t* ppubid; /* NULL: free */
  uint32_t id;
  uint32_t ofs;
  uint32_t bufsize;
} scratch_record;
static __thread scratch_record scratch_records[SCRATCH_RECORDS];
static __thread uint32_t scratch_records_next;

static inline void scratch_note(const void* buf, const layout* l, const uint32_t* ppubid,
                                uint32_t ofs) {
  scratch_record* r = scratch_records;
  for (uint32_t i = 0; i < SCRATCH_RECORDS; ++i)
    if (scratch_records[i].ppubid == ppubid) {
      r = &scratch_records[i];
      goto found;
    }
  /* Slow path: a publisher's first slot. A free record, else the oldest. */
  r = &scratch_records[scratch_records_next++ % SCRATCH_RECORDS];
  for (uint32_t i = 0; i < SCRATCH_RECORDS; ++i)
    if (scratch_records[i].ppubid == NULL) {
      r = &scratch_records[i];
      break;
    }
  r->ppubid = ppubid;
found:
  r->buf = buf;
  r->id = *ppubid;
  r->ofs = ofs;
  r->bufsize = l->bufsize;
}

/* Takes the record of a publisher leaving with id: the offset of its scratch
 * slot and the buffer's size at its last publish, or 0 for both when there is
 * no current record. */
static uint32_t scratch_take(const void* buf, const uint32_t* ppubid, uint32_t id,
                             uint32_t* pbufsize) {
  *pbufsize = 0;
  for (uint32_t i = 0; i < SCRATCH_RECORDS; ++i) {
    scratch_record* r = &scratch_records[i];
    if (r->ppubid != ppubid) continue;
    uint32_t ofs = 0;
    if (r->buf == buf && r->id == id) {
      ofs = r->ofs;
      *pbufsize = r->bufsize;
    }
    r->ppubid = NULL;
    return ofs;
  }
  return 0;
}

/* Not connected: another publisher is connected, the buffer is poisoned or
 * carries the subscriber's mark, or a reset outlasted the wait. When the
 * subscriber has left or is starting over meanwhile (bufsize 0) there is no
 * subscriber to refuse us: the count 0 makes the caller retry. Nothing is
 * written to the buffer. seq_cst: read after the state that refused us. */
static int refuse(ringcast_header* h, const layout* l, uint32_t* ppubid, uint32_t* pcount) {
  *ppubid = 0;
  *pcount = __atomic_load_n(&h->bufsize, __ATOMIC_SEQ_CST) == 0 ? 0u : l->countpub;
  return 0;
}

/* True when the configuration words still are those of the snapshot l. A
 * publisher that connects has read the layout before a subscriber may have
 * started the buffer over; the words are written before the subscriber
 * frees pubid, so after our compare-and-swap from 0 they are the final ones.
 * relaxed: ordered by that compare-and-swap. */
static int layout_unchanged(const ringcast_header* h, const layout* l) {
  return __atomic_load_n(&h->size, __ATOMIC_RELAXED) == l->size &&
         __atomic_load_n(&h->sizealign, __ATOMIC_RELAXED) == l->sizealign &&
         __atomic_load_n(&h->countpub, __ATOMIC_RELAXED) == l->countpub &&
         __atomic_load_n(&h->count, __ATOMIC_RELAXED) == l->count &&
         __atomic_load_n(&h->freeqcount, __ATOMIC_RELAXED) == l->freeqcount &&
         __atomic_load_n(&h->ofsfreeq, __ATOMIC_RELAXED) == l->ofsfreeq &&
         __atomic_load_n(&h->telegrams, __ATOMIC_RELAXED) == l->telegrams;
}

static int pubcheck_l(void* buf, const layout* l, uint32_t* ppubid, uint32_t* pcount) {
  ringcast_header* h = hdr(buf);

  /* seq_cst: read after the previous cycle's exchanges. */
  uint32_t pubid = __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST);
  if (pubid == RINGCAST_PUBID_RESET) {
    /* A reset in progress is short: wait for it, bounded. Its owner may only
     * be stopped or descheduled, so one that outlasts the wait is never taken
     * over: we are refused and the buffer stays as it is. A subscriber that
     * leaves or starts over meanwhile ends the wait ("no subscriber"). */
    STEP(buf, RINGCAST_STEP_PUB_WAITING);
    waiter w;
    wait_begin(&w, RINGCAST_RESET_WAIT_MS);
    while (wait_pass(&w)) {
      pubid = __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST);
      if (pubid != RINGCAST_PUBID_RESET || __atomic_load_n(&h->bufsize, __ATOMIC_SEQ_CST) == 0)
        break;
    }
    if (pubid == RINGCAST_PUBID_RESET) return refuse(h, l, ppubid, pcount);
  }
  int connected = *ppubid >= RINGCAST_PUBID_FIRST && pubid == *ppubid;
  if (pubid != RINGCAST_PUBID_NONE && !connected) {
    /* Another publisher is connected, the buffer is poisoned, or the
     * subscriber is writing it. */
    return refuse(h, l, ppubid, pcount);
  }

  /* Heartbeat. relaxed read: a stale subcycle only makes the time-out come
   * sooner, never later. seq_cst exchange: the publisher's half of the
   * heartbeat handshake, ordered before the re-check of pubid below. */
  uint32_t subcycle = __atomic_load_n(&h->subcycle, __ATOMIC_RELAXED);
  __atomic_exchange_n(&h->pubcycle, subcycle, __ATOMIC_SEQ_CST);

  if (connected) {
    if (is_connected(h, *ppubid)) {
      *pcount = 0;
      return 1;
    }
    return refuse(h, l, ppubid, pcount);
  }

  /* Not connected and nobody is: draw a new id. Ids are never drawn twice in
   * the life of the segment (nextpubid survives subscriber restarts), so a
   * publisher from before a restart never finds its id in pubid again. A
   * publisher that connected meanwhile makes us draw nothing: a leaver takes
   * a draw during its reset for a set-up of the buffer (seq_cst: the look
   * right before the draw). */
  if (__atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST) != RINGCAST_PUBID_NONE)
    return refuse(h, l, ppubid, pcount);
  uint32_t id = draw_id(h);
  uint32_t expected = RINGCAST_PUBID_NONE;
  /* seq_cst (acquire at least): sees the free queue as the last reset or
   * subinit left it. */
  if (!__atomic_compare_exchange_n(&h->pubid, &expected, id, 0, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return refuse(h, l, ppubid, pcount);
  if (!layout_unchanged(h, l)) {
    /* A subscriber set the buffer up anew with another configuration since
     * we read it: leave again before touching anything (nothing was taken);
     * the next call reads the new layout. */
    expected = id;
    __atomic_compare_exchange_n(&h->pubid, &expected, RINGCAST_PUBID_NONE, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return refuse(h, l, ppubid, pcount);
  }
  *ppubid = id;
  *pcount = l->countpub;
  return 1;
}

int ringcast_pubcheck(void* buf, uint32_t* ppubid, uint32_t* ppubtelegramcount) {
  POOLBAY_ASSERT(buf != NULL && ppubid != NULL && ppubtelegramcount != NULL);
  layout l;
  int active;
  if (!layout_active(buf, &l, &active)) {
    /* No subscriber (count 0: "retry"), or a corrupt header (count 1). */
    if (active)
      *ppubid = 0;
    else
      keep_id_if_named(hdr(buf), ppubid);
    *ppubtelegramcount = active ? 1u : 0u;
    return 0;
  }
  return pubcheck_l(buf, &l, ppubid, ppubtelegramcount);
}

/* The connected publisher's own words of the first header line. The hand-over
 * reads them ahead of its exchanges on the second line, so that it visits the
 * first line once before and once after them: each visit may cost a transfer
 * from the subscriber's processor, which writes its cycle counter there on
 * every consume. relaxed: nobody else writes these words except a reset,
 * which takes the connection away first; the re-checks of pubid after the
 * exchanges detect that, so a stale value never outlives a failed re-check. */
typedef struct pubwords {
  uint32_t avail;     /* telegrampubavail, plus slots handed back since it was read */
  uint32_t stored;    /* telegrampubavail as read */
  uint32_t freeqread; /* freeqread as read */
} pubwords;

static inline pubwords pubwords_read(ringcast_header* h) {
  pubwords w;
  w.stored = __atomic_load_n(&h->telegrampubavail, __ATOMIC_RELAXED);
  w.avail = w.stored;
  w.freeqread = __atomic_load_n(&h->freeqread, __ATOMIC_RELAXED);
  return w;
}

/* Takes a slot from the free queue (the body of ringcast_puballoc). A
 * connected publisher that finds no share left or an empty queue meets a
 * queue that a peer's writes broke: it poisons the buffer like a lost
 * connection. */
static void* puballoc_l(void* buf, const layout* l, uint32_t* ppubid, pubwords w) {
  ringcast_header* h = hdr(buf);

  if (w.avail == 0) {
    /* acquire: a count cleared by a subscriber starting over was written
     * after its mark, which the re-check of pubid then sees. Still connected
     * with no share left: more slots are out than the share allows. */
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    w.stored = w.avail = __atomic_load_n(&h->telegrampubavail, __ATOMIC_RELAXED);
    if (!is_connected(h, *ppubid) || w.avail == 0) {
      poison(h, ppubid);
      return NULL;
    }
  }
  uint32_t q = w.freeqread;
  if (!queue_valid(l, q)) {
    poison(h, ppubid);
    return NULL;
  }
  /* seq_cst (acquire at least): the subscriber released the slot after its
   * last read of it; our writes into it come after. */
  uint32_t ofstelegrampub = __atomic_exchange_n(word_at(buf, q), 0, __ATOMIC_SEQ_CST);
  STEP(buf, RINGCAST_STEP_PUB_TAKEN);
  if (ofstelegrampub != 0) {
    /* In a steady hand-over one slot comes back and one is taken: the count
     * is then unchanged and not written. */
    if (w.avail - 1u != w.stored)
      __atomic_store_n(&h->telegrampubavail, w.avail - 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&h->freeqread, queue_next(l, q), __ATOMIC_RELAXED);
    if (!is_connected(h, *ppubid) || !slot_valid(l, ofstelegrampub)) {
      poison(h, ppubid);
      return NULL;
    }
    return (char*)buf + ofstelegrampub;
  }
  /* The queue is empty: the connection was lost meanwhile, or the queue
   * was broken. */
  poison(h, ppubid);
  return NULL;
}

void* ringcast_puballoc(void* buf, uint32_t* ppubid) {
  POOLBAY_ASSERT(buf != NULL && ppubid != NULL);
  layout l;
  int active;
  if (!layout_active(buf, &l, &active)) {
    if (active)
      poison(hdr(buf), ppubid);
    else
      keep_id_if_named(hdr(buf), ppubid);
    return NULL;
  }
  void* slot = puballoc_l(buf, &l, ppubid, pubwords_read(hdr(buf)));
  if (slot != NULL) scratch_note(buf, &l, ppubid, (uint32_t)((char*)slot - (char*)buf));
  return slot;
}

/* Offset of a pointer into the buffer, or 0 when it is not a slot. */
static inline uint32_t slot_offset(const void* buf, const layout* l, const void* p) {
  uintptr_t b = (uintptr_t)buf, a = (uintptr_t)p;
  if (a < b || a - b >= l->bufsize) return 0;
  uint32_t ofs = (uint32_t)(a - b);
  return slot_valid(l, ofs) ? ofs : 0;
}

static int produce_l(void* buf, const layout* l, uint32_t* ppubid, void** telegram) {
  ringcast_header* h = hdr(buf);
  uint32_t scratch = slot_offset(buf, l, *telegram);
  if (scratch == 0) {
    *telegram = NULL;
    poison(h, ppubid);
    return 0;
  }

  /* Still connected before the slot is handed over: a subscriber that set the
   * buffer up anew since our connection check (our copy may have reached a
   * slot it gave away) is found before the exchange can put a slot of ours
   * into its buffer. The check after the exchange stays: this one narrows the
   * window, it does not close it. seq_cst: after the copy. */
  if (!is_connected(h, *ppubid)) {
    *telegram = NULL;
    poison(h, ppubid);
    return 0;
  }
  pubwords w = pubwords_read(h);
  /* We hold the slot we hand over, so at most countpub - 1 are still ours to
   * take. A count that says otherwise was written from outside the
   * connection (a leaver that resumed after the buffer was set up anew hands
   * its share back into the words of ours): with it we would hand back too
   * few slots when we leave. The relaxed read (pubwords_read) is enough: the
   * check needs the value alone, in no order with any other word. Such a
   * write is ordered with this read by nothing (its party synchronises with
   * no word we read), so no memory order would show it sooner: a write this
   * read misses is one that came after it, and the read at the next
   * hand-over finds it (a later read of the word by this thread sees it or a
   * newer value). A count that a reset or a set-up wrote comes with the loss
   * of our connection, which the check of pubid after the exchange finds in
   * any case. */
  if (w.stored >= l->countpub) {
    *telegram = NULL;
    poison(h, ppubid);
    return 0;
  }
  /* seq_cst (release at least): the telegram bytes written into the scratch
   * slot are visible before its offset is; sequentially consistent so that
   * the re-check of pubid below cannot move before it. */
  uint32_t prev = __atomic_exchange_n(&h->ofscurtelegram, scratch, __ATOMIC_SEQ_CST);
  STEP(buf, RINGCAST_STEP_PUB_HANDED);
  if (prev != 0) {
    /* The previous telegram was never consumed: its slot is our next scratch. */
    if (!slot_valid(l, prev)) {
      *telegram = NULL;
      poison(h, ppubid);
      return 0;
    }
    *telegram = (char*)buf + prev;
  } else {
    /* The subscriber took the previous telegram and returned its former held
     * slot to the queue: one more slot is ours to take. */
    w.avail += 1u;
    *telegram = puballoc_l(buf, l, ppubid, w);
    /* A null slot: puballoc_l has poisoned the buffer already. */
    if (*telegram == NULL) return 0;
  }
  if (is_connected(h, *ppubid)) {
    scratch_note(buf, l, ppubid, (uint32_t)((char*)*telegram - (char*)buf));
    return 1;
  }
  *telegram = NULL;
  poison(h, ppubid);
  return 0;
}

int ringcast_produce(void* buf, uint32_t* ppubid, void** telegram) {
  POOLBAY_ASSERT(buf != NULL && ppubid != NULL && telegram != NULL && *telegram != NULL);
  layout l;
  int active;
  if (!layout_active(buf, &l, &active)) {
    if (active) {
      poison(hdr(buf), ppubid);
      *telegram = NULL;
    } else {
      keep_id_if_named(hdr(buf), ppubid);
      if (*ppubid == 0) *telegram = NULL;
    }
    return 0;
  }
  return produce_l(buf, &l, ppubid, telegram);
}

const char* ringcast_publish_copy(void* buf, uint32_t* ppubid, void** internalscratchpad,
                                  const void* telegram) {
  POOLBAY_ASSERT(buf != NULL && ppubid != NULL && internalscratchpad != NULL && telegram != NULL);
  layout l;
  int active;
  if (!layout_active(buf, &l, &active)) {
    if (active) {
      *ppubid = 0;
      return ringcast_fatal_disconnect;
    }
    keep_id_if_named(hdr(buf), ppubid);
    return ringcast_retry;
  }
  STEP(buf, RINGCAST_STEP_PUB_LAYOUT);
  uint32_t n;
  if (!pubcheck_l(buf, &l, ppubid, &n)) return n == 0 ? ringcast_retry : ringcast_fatal_disconnect;
  if (n != 0) {
    /* Just connected: take the first scratch slot. */
    *internalscratchpad = puballoc_l(buf, &l, ppubid, pubwords_read(hdr(buf)));
    if (*internalscratchpad == NULL) return ringcast_fatal_connect;
    scratch_note(buf, &l, ppubid, (uint32_t)((char*)*internalscratchpad - (char*)buf));
  }
  STEP(buf, RINGCAST_STEP_PUB_COPY);
  /* The scratch pointer is the caller's state: check it against this layout
   * before writing through it (a connected publisher always holds a slot). */
  if (slot_offset(buf, &l, *internalscratchpad) == 0) {
    *internalscratchpad = NULL;
    poison(hdr(buf), ppubid);
    return ringcast_fatal_produce;
  }
  memcpy(*internalscratchpad, telegram, l.size);
  return produce_l(buf, &l, ppubid, internalscratchpad) ? NULL : ringcast_fatal_produce;
}

/*
 * True when the subscriber is between two consumes: no hand-over of its own is
 * half done. Called by a leaving publisher that holds the reset state and has
 * withdrawn the current telegram, so the subscriber cannot begin a new one.
 * outside is the number of slots that are neither held nor queued: the
 * leaving publisher's own (countpub - telegrampubavail) and the withdrawn one.
 * A half-done hand-over shows as one of: a taken slot in no role (the count
 * below is one short), the old held slot both held and queued, a filled entry
 * at freeqwrite, or ofssubtelegram or freeqwrite changing while we look.
 * seq_cst loads: the subscriber writes these words in that order. Slow path.
 */
static int subscriber_at_rest(void* buf, const layout* l, uint64_t outside) {
  ringcast_header* h = hdr(buf);
  uint32_t held = __atomic_load_n(&h->ofssubtelegram, __ATOMIC_SEQ_CST);
  uint32_t w = __atomic_load_n(&h->freeqwrite, __ATOMIC_SEQ_CST);
  if (!slot_valid(l, held) || !queue_valid(l, w)) return 0;
  if (__atomic_load_n(&h->ofscurtelegram, __ATOMIC_SEQ_CST) != 0) return 0;
  uint64_t filled = 0;
  for (uint32_t q = l->ofsfreeq; q < l->freeqend; q += ATOMICOFS_SIZE) {
    uint32_t e = __atomic_load_n(word_at(buf, q), __ATOMIC_SEQ_CST);
    if (e == 0) continue;
    if (e == held || q == w) return 0;
    ++filled;
  }
  if (__atomic_load_n(&h->ofssubtelegram, __ATOMIC_SEQ_CST) != held ||
      __atomic_load_n(&h->freeqwrite, __ATOMIC_SEQ_CST) != w)
    return 0;
  return filled + 1u + outside == l->count;
}

/*
 * A leaving publisher's hold on its reset. The reset is the leaver's only
 * while pubid is 2 and nextpubid is still the value read before taking it:
 * a subscriber that set the buffer up anew drew from nextpubid, and so did
 * every publisher that connected since, so a later reset (2 again) never
 * looks like this one. Each write of the leaver has a check before it (lost:
 * nothing more is written) and after it (lost: the write may have reached a
 * buffer set up anew, so the leaver poisons it and the subscriber's next read
 * reports it). See the buffer's protocol in ringcast.h.
 */
typedef struct reset_hold {
  ringcast_header* h;
  uint32_t nextpubid; /* read before the reset was taken */
  int unchecked;      /* a write since the last check that passed */
} reset_hold;

/* 1 while the reset is ours; else acts on its loss and returns 0. seq_cst:
 * a check must see every draw and every change of pubid that came before it,
 * and it must come after the write it follows. */
static int reset_held(reset_hold* r) {
  ringcast_header* h = r->h;
  uint32_t pubid = __atomic_load_n(&h->pubid, __ATOMIC_SEQ_CST);
  if (pubid == RINGCAST_PUBID_RESET &&
      __atomic_load_n(&h->nextpubid, __ATOMIC_SEQ_CST) == r->nextpubid) {
    r->unchecked = 0;
    return 1;
  }
  if (r->unchecked) {
    /* Our last write may have reached a buffer set up anew. */
    __atomic_exchange_n(&h->pubid, RINGCAST_PUBID_POISONED, __ATOMIC_SEQ_CST);
  } else if (pubid == RINGCAST_PUBID_RESET) {
    /* A reset with nextpubid moved on: a set-up's or a late connection's
     * draw. It may be ours, and then only we can end it; it may be a later
     * party's. Either way the buffer must not be left as it is. */
    uint32_t expected = RINGCAST_PUBID_RESET;
    __atomic_compare_exchange_n(&h->pubid, &expected, RINGCAST_PUBID_POISONED, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
  return 0;
}

/* Stores value into the word at ofs if it still holds expected: one guarded
 * write of a leaver. Returns 1 written, 0 not (the word is not as the leaver
 * left it). seq_cst: between two checks of the reset. */
static int leaver_write(reset_hold* r, void* buf, uint32_t ofs, uint32_t expected, uint32_t value) {
  if (expected == value) return 1;
  if (!__atomic_compare_exchange_n(word_at(buf, ofs), &expected, value, 0, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return 0;
  r->unchecked = 1;
  return 1;
}

/*
 * Hands slots back to the free queue behind freeqread, as if the publisher
 * had never taken them: the entries there are empty and the subscriber never
 * writes them (it writes at freeqwrite, at the other end of the filled part of
 * the ring, and the ring has an entry more than there are slots). Nothing of
 * the subscriber's is touched, so a hand-over it is in the middle of, or one
 * it stopped in, stays valid. Run by the leaving publisher while it holds the
 * reset state. Returns 1 done, 0 nothing changed (an entry is not empty: the
 * caller rebuilds the queue instead), -1 the reset was lost (the caller stops;
 * reset_held acted on it).
 */
static int untake(reset_hold* r, void* buf, const layout* l, const uint32_t* slots, uint32_t n) {
  ringcast_header* h = hdr(buf);
  /* relaxed: our own words while we hold the reset. */
  const uint32_t read0 = __atomic_load_n(&h->freeqread, __ATOMIC_RELAXED);
  const uint32_t avail0 = __atomic_load_n(&h->telegrampubavail, __ATOMIC_RELAXED);
  if (!queue_valid(l, read0)) return 0;
  uint32_t q[2];
  uint32_t e = read0;
  for (uint32_t i = 0; i < n; ++i) {
    e = e == l->ofsfreeq ? l->freeqend - ATOMICOFS_SIZE : e - ATOMICOFS_SIZE;
    if (__atomic_load_n(word_at(buf, e), __ATOMIC_SEQ_CST) != 0) return 0;
    q[i] = e;
  }
  /* Each entry only if it is still empty (seq_cst: ordered with the
   * subscriber's exchanges on the entries); one that is not empty after all
   * makes us take back what we put. */
  for (uint32_t i = 0; i < n; ++i) {
    if (!reset_held(r)) return -1;
    if (!leaver_write(r, buf, q[i], 0, slots[i])) {
      for (uint32_t j = 0; j < i; ++j) {
        if (!reset_held(r)) return -1;
        leaver_write(r, buf, q[j], slots[j], 0);
      }
      return reset_held(r) ? 0 : -1;
    }
    if (!reset_held(r)) return -1;
    STEP(buf, RINGCAST_STEP_PUBEXIT_HANDBACK);
  }
  if (!reset_held(r)) return -1;
  leaver_write(r, buf, (uint32_t)offsetof(ringcast_header, freeqread), read0, e);
  if (!reset_held(r)) return -1;
  leaver_write(r, buf, (uint32_t)offsetof(ringcast_header, telegrampubavail), avail0, l->countpub);
  return reset_held(r) ? 1 : -1;
}

/* Ends the leaver's reset: the free queue is whole again. seq_cst (release at
 * least): publishes the queue to the next publisher's compare-and-swap from 0. */
static void end_reset(reset_hold* r) {
  if (!reset_held(r)) return;
  uint32_t expected = RINGCAST_PUBID_RESET;
  __atomic_compare_exchange_n(&r->h->pubid, &expected, RINGCAST_PUBID_NONE, 0, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
}

void ringcast_pubexit(void* buf, uint32_t* ppubid) {
  POOLBAY_ASSERT(ppubid != NULL);
  uint32_t id = *ppubid;
  *ppubid = 0;
  if (id < RINGCAST_PUBID_FIRST) return;
  POOLBAY_ASSERT(buf != NULL);
  ringcast_header* h = hdr(buf);
  uint32_t notedsize;
  uint32_t scratch = scratch_take(buf, ppubid, id, &notedsize);

  /* Slow path. A buffer that reads inactive while pubid still names us is in
   * the last step of a set-up or the first of a take-down: with the size of
   * our last publish we leave it as usual (a take-down waits for our reset). */
  layout l;
  int active;
  if (!layout_active(buf, &l, &active) &&
      (active || notedsize == 0 || !layout_read(buf, notedsize, &l)))
    return;
  reset_hold r = {h, __atomic_load_n(&h->nextpubid, __ATOMIC_SEQ_CST), 0};
  uint32_t expected = id;
  /* Take the reset state: it keeps every other publisher out while the queue
   * is rebuilt. seq_cst: excludes the subscriber's time-out reset of the same
   * id. */
  if (!__atomic_compare_exchange_n(&h->pubid, &expected, RINGCAST_PUBID_RESET, 0, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return;
  if (!reset_held(&r)) return;
  STEP(buf, RINGCAST_STEP_PUBEXIT_RESET);
  /* An unconsumed telegram is withdrawn; from here on the subscriber takes
   * nothing. Like every write of ours it is a compare-and-swap from what we
   * left: the telegram found current while the reset held (the check after
   * the look). A subscriber that took it meanwhile keeps it; a buffer set up
   * anew while we were stopped loses nothing, unless its current telegram
   * lies in that very slot (the offset is all there is to compare): then the
   * subscriber's next read finds a slot in no role and drops that publisher,
   * and the rebuilt queue is whole again (slots_accounted).
   * seq_cst: the look comes before the check after it. */
  const uint32_t current = __atomic_load_n(&h->ofscurtelegram, __ATOMIC_SEQ_CST);
  uint32_t withdrawn = 0;
  if (current != 0) {
    if (!reset_held(&r)) return;
    STEP(buf, RINGCAST_STEP_PUBEXIT_WITHDRAWING);
    if (leaver_write(&r, buf, (uint32_t)offsetof(ringcast_header, ofscurtelegram), current, 0))
      withdrawn = current;
    STEP(buf, RINGCAST_STEP_PUBEXIT_WITHDRAW_TRIED);
  }
  if (!reset_held(&r)) return;
  STEP(buf, RINGCAST_STEP_PUBEXIT_WITHDRAWN);
  /* Our own word: slots we hold are countpub minus what we may still take. */
  uint32_t avail = __atomic_load_n(&h->telegrampubavail, __ATOMIC_RELAXED);
  uint64_t outside = (avail <= l.countpub ? (uint64_t)(l.countpub - avail) : UINT64_MAX / 2u) +
                     (withdrawn != 0u);

  /* Usual path: we hold one scratch slot and know which, or none (connected
   * by ringcast_pubcheck alone). Hand it and the withdrawn telegram back
   * behind freeqread and the reset is complete, with no wait, whatever the
   * subscriber is doing. */
  uint32_t slots[2], n = 0;
  int known = avail == l.countpub;
  if (avail + 1u == l.countpub && scratch != 0 && slot_valid(&l, scratch) && scratch != withdrawn &&
      scratch != __atomic_load_n(&h->ofssubtelegram, __ATOMIC_SEQ_CST)) {
    slots[n++] = scratch;
    known = 1;
  }
  if (withdrawn != 0) slots[n++] = withdrawn;
  if (known) {
    const int done = n == 0 ? 1 : untake(&r, buf, &l, slots, n);
    if (done < 0) return;
    if (done) {
      end_reset(&r);
      return;
    }
  }

  /* Wait, bounded, for a hand-over the subscriber began before the
   * withdrawal; normally there is none. A subscriber that is dead, stopped or
   * never consumes again is at rest or, if it stopped inside a hand-over, is
   * given up on after the wait. A subscriber that sets the buffer up anew
   * meanwhile ends it (our reset is gone). */
  waiter w;
  wait_begin(&w, RINGCAST_HANDOVER_WAIT_MS);
  for (;;) {
    if (!reset_held(&r)) return;
    if (subscriber_at_rest(buf, &l, outside)) break;
    STEP(buf, RINGCAST_STEP_PUBEXIT_SUB_BUSY);
    if (!wait_pass(&w)) break;
  }
  /* Rebuild the queue around the held slot and free the buffer for the next
   * publisher. The rebuild is a run of plain stores: checked before and
   * after, like every write of ours. */
  if (!reset_held(&r)) return;
  freeqinit(buf, &l);
  r.unchecked = 1;
  end_reset(&r);
}

/* ------------------------------------------------------------------------ */
/* Diagnostics (slow path; plain relaxed reads, the state may be changing)   */
/* ------------------------------------------------------------------------ */

typedef struct printer {
  FILE* fp;
  int total; /* characters written */
  int error; /* first failed write's result, 0 = none */
} printer;

__attribute__((format(printf, 2, 3))) static void emit(printer* pr, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfprintf(pr->fp, fmt, ap);
  va_end(ap);
  if (r < 0) {
    if (pr->error == 0) pr->error = r;
  } else {
    pr->total += r;
  }
}

static inline uint32_t peek(const void* buf, uint32_t ofs) {
  return __atomic_load_n((const uint32_t*)((const char*)buf + ofs), __ATOMIC_RELAXED);
}

#define PEEK(buf, field) peek((buf), (uint32_t)offsetof(ringcast_header, field))

int ringcast_instconfigshow(FILE* fp, const char* desc, const void* buf) {
  POOLBAY_ASSERT(fp != NULL && desc != NULL && buf != NULL);
  printer pr = {fp, 0, 0};
  emit(&pr, "%s config: bufsize=%u timeoutcycle=%u freeqcount=%u\n", desc, PEEK(buf, bufsize),
       PEEK(buf, timeoutcycle), PEEK(buf, freeqcount));
  emit(&pr, "  telegram: size=%u sizealign=%u countpub=%u count=%u\n", PEEK(buf, size),
       PEEK(buf, sizealign), PEEK(buf, countpub), PEEK(buf, count));
  emit(&pr, "  ofs: ofsfreeq=%u telegrams=%u\n", PEEK(buf, ofsfreeq), PEEK(buf, telegrams));
  return pr.error ? pr.error : pr.total;
}

int ringcast_inststatshow(FILE* fp, const char* desc, const void* buf) {
  POOLBAY_ASSERT(fp != NULL && desc != NULL && buf != NULL);
  printer pr = {fp, 0, 0};
  emit(&pr, "%s status: nextpubid=%u pubid=%u subcycle=%u pubcycle=%u telegrampubavail=%u\n", desc,
       PEEK(buf, nextpubid), PEEK(buf, pubid), PEEK(buf, subcycle), PEEK(buf, pubcycle),
       PEEK(buf, telegrampubavail));
  uint32_t cur = PEEK(buf, ofscurtelegram), sub = PEEK(buf, ofssubtelegram);
  emit(&pr, "  ofs: freeqread=%3u freeqwrite=%3u ofscurtelegram=%3u ofssubtelegram=%3u\n",
       PEEK(buf, freeqread), PEEK(buf, freeqwrite), cur, sub);

  uint32_t bufsize = PEEK(buf, bufsize);
  if (bufsize == 0) {
    emit(&pr, "<dead>\n");
    return pr.error ? pr.error : pr.total;
  }
  layout l;
  if (!layout_read(buf, bufsize, &l)) {
    /* Walking a corrupt layout would read outside the buffer. */
    emit(&pr, "<corrupt>\n");
    return pr.error ? pr.error : pr.total;
  }

  emit(&pr, "  freeq:");
  for (uint32_t q = l.ofsfreeq; q < l.freeqend; q += ATOMICOFS_SIZE)
    emit(&pr, "  %3u", peek(buf, q));
  emit(&pr, "\n");

  for (uint32_t i = 0, ofs = l.telegrams; i < l.count; ++i, ofs += l.sizealign) {
    int roles = (ofs == cur) + (ofs == sub);
    int queued = 0;
    for (uint32_t q = l.ofsfreeq; q < l.freeqend; q += ATOMICOFS_SIZE)
      queued += peek(buf, q) == ofs;
    roles += queued;
    const char* role = roles >= 2   ? "<BAD>"
                       : queued     ? "free"
                       : ofs == cur ? "cur"
                       : ofs == sub ? "sub"
                                    : "pub";
    emit(&pr, "  %5.5s:", role);
    const unsigned char* bytes = (const unsigned char*)buf + ofs;
    for (uint32_t b = 0; b < l.size; ++b) emit(&pr, " %02x", bytes[b]);
    emit(&pr, " '");
    for (uint32_t b = 0; b < l.size; ++b)
      emit(&pr, "%c", bytes[b] < 0x20 || bytes[b] > 0x7E ? '.' : (char)bytes[b]);
    emit(&pr, "'\n");
  }
  return pr.error ? pr.error : pr.total;
}
