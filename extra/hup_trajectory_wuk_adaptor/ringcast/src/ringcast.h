/*
 * ringcast: a lock-free latest-value buffer for fixed-size telegrams, passed
 * from one publisher process to one subscriber process through a shared-memory
 * segment (opened with poolbay_memopen).
 *
 * It is not a queue: the subscriber always reads the newest complete telegram
 * that has been handed over; telegrams overwritten before the subscriber looked
 * are lost without notice. Neither side ever blocks the other; the two sides
 * meet only through atomic operations on the 32-bit words of the shared header.
 *
 * The subscriber creates and owns the buffer (ringcast_subinit,
 * ringcast_consume / ringcast_consume_copy once per cycle, ringcast_subexit).
 * A publisher attaches with an id of its own (ringcast_pubinit), sends
 * (ringcast_publish_copy once per telegram) and detaches (ringcast_pubexit).
 * Exactly one publisher is connected at a time; one that stops sending for
 * longer than the subscriber's time-out is dropped so another can take over.
 *
 * Conventions:
 *   - buf is the buffer's base address (the segment base).
 *   - All sizes and offsets are bytes; offsets are unsigned 32-bit values
 *     relative to buf, so a buffer lies in different processes at different
 *     addresses. Offset 0 never names a slot: it means none / empty.
 *   - Header words are unsigned 32-bit integers in host byte order.
 *   - Cycles are counts of ringcast_consume calls, not time.
 *   - A null buf, id pointer, scratch pointer, telegram or stream is a broken
 *     precondition and stops the process (always-compiled assertion).
 *   - Every value read from the shared header is range-checked before it is
 *     used as an offset or a size: a bad one is reported as data corruption
 *     (the fatal texts below), never turned into an out-of-bounds access.
 *
 * Links poolbay (assertions) and libc only. C11; usable from C++.
 */
#ifndef RINGCAST_H
#define RINGCAST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus)
#define RINGCAST_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define RINGCAST_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ------------------------------------------------------------------------ */
/* Shared-memory format                                                      */
/* ------------------------------------------------------------------------ */

#define ATOMICOFS_MAX 0xFFFFFFFFu /* every offset and the whole buffer fit below */
#define ATOMICOFS_SIZE 4u         /* bytes of one stored offset */
#define MEMALIGN_SIZE 8u          /* slot alignment, bytes */
/* Raises a size (bytes) to the next multiple of MEMALIGN_SIZE, in the
 * argument's own width (a u32 near its top wraps; callers check for that). */
#define MEMALIGN_UP(x) (((x) + (MEMALIGN_SIZE - 1u)) & ~(MEMALIGN_SIZE - 1u))

enum {
  ofsdata = 72,         /* header size in bytes: the free queue begins here */
  telegramcountsub = 3  /* slots beyond the publisher's share */
};

/* ------------------------------------------------------------------------ */
/* The buffer's protocol: the connection word pubid                          */
/* ------------------------------------------------------------------------ */

/*
 * pubid holds one value of these classes:
 *   none       0                        no publisher connected
 *   poisoned   1                        unusable until the subscriber sets the
 *                                       buffer up again
 *   reset      2                        one party rebuilds the free queue, or
 *                                       hands slots back to it
 *   id         3 and above              the connected publisher; drawn from
 *                                       nextpubid, so it lies just below it
 *   mark       nextpubid + 0xC0000000   the subscriber rewrites the buffer
 *                                       (ringcast_subinit) or has left it
 *                                       (ringcast_subexit)
 * A starting publisher's value, nextpubid + 0x80000000, is a seventh class that
 * lives only in the publisher's own id variable (ringcast_pubinit), never in
 * pubid; ids and the mark lie far from it, so a publisher that has not
 * connected never finds its value in pubid.
 *
 * Every change of pubid is one atomic operation:
 *
 *   from         party                                 operation        to
 *   none         a publisher connecting                draw an id,      id
 *                (ringcast_pubcheck, _publish_copy)    CAS 0 -> id
 *   id           that publisher, finding that the      CAS id -> 0      none
 *                layout changed since it read it
 *   id           that publisher leaving                CAS id -> 2      reset
 *                (ringcast_pubexit)
 *   id           the subscriber, the heartbeat older   CAS id -> 2      reset
 *                than timeoutcycle, or a slot missing
 *                from every role (ringcast_consume)
 *   reset        the party that moved it to 2, once    CAS 2 -> 0       none
 *                the free queue is whole again
 *   reset        a leaver that resumed and cannot      CAS 2 -> 1       poisoned
 *                tell its reset from a later one
 *   none, id,    a publisher that lost its connection  exchange -> 1    poisoned
 *   reset, mark  in the middle of a call, found the
 *                header corrupt, or found its share
 *                count (telegrampubavail) saying that
 *                it holds no slot as it hands one over,
 *                or that it has none left to take while
 *                still connected (once per connection:
 *                the call ends with it); a leaver whose
 *                write may have reached a buffer set up
 *                anew
 *   none, id,    the subscriber finding the buffer     exchange -> 1    poisoned
 *   reset        corrupt (after the reset wait below)
 *   any          ringcast_subinit, ringcast_subexit    exchange -> mark mark
 *                (bufsize 0 first, then the reset wait
 *                below; subinit draws from nextpubid)
 *   mark         ringcast_subinit, the buffer rebuilt  CAS mark -> 0    none
 *                (bufsize is written right after)
 * A mark that a poison replaced makes ringcast_subinit rebuild once more. Only
 * ringcast_subinit leaves the poisoned state.
 *
 * Why each party is safe:
 *   - The free queue and the words around it (freeqread, freeqwrite,
 *     telegrampubavail, ofssubtelegram) are rebuilt only by the party that
 *     moved pubid to 2, or by ringcast_subinit under its mark. Nobody else
 *     takes a reset over: a publisher that finds one waits (bounded) and, if it
 *     is still there, is refused (ringcast_fatal_disconnect) having written
 *     nothing, because the owner may be merely stopped and would go on writing.
 *   - A publisher writes telegram bytes only into a slot it took while pubid
 *     held its own id, and re-checks pubid before and after each exchange that
 *     hands a slot over; a connection lost meanwhile makes it poison the
 *     buffer (its copy may have reached a slot given away), which the
 *     subscriber's next read reports. Ids are never drawn twice in the life of
 *     a segment (nextpubid survives subscriber restarts), so a publisher from
 *     before a restart never passes that check. One that hands over while
 *     telegrampubavail says it holds no slot (a share handed back into its
 *     connection's words from outside) poisons the buffer too.
 *   - The subscriber takes the current telegram and returns its held slot,
 *     each by an exchange, and otherwise writes its own words. A returned slot
 *     that finds its queue entry filled, a current slot that is the held one,
 *     or any offset or size out of range, is corruption that a peer caused. So
 *     is a held slot found in the free queue after a reset that overlapped the
 *     hand-over (pubid not the same id before and after it; checked once the
 *     reset has ended): a peer that rebuilds the queue without this library's
 *     additions can put the slot just taken there. Each is reported
 *     (ringcast_fatal_consume, the buffer poisoned), never asserted. A slot
 *     missing from every role is repaired instead: between two hand-overs of
 *     the subscriber the connected publisher holds at most countpub slots at
 *     every instant, so fewer than count - 1 - countpub slots current or
 *     queued means a slot that nobody holds (checked after each consume while
 *     a publisher is connected, in a look that no hand-over of the publisher
 *     overlapped). The subscriber then drops the publisher as on a time-out,
 *     and the rebuilt queue gives every slot a role again; the publisher
 *     connects anew on its next call, or, dropped in the middle of a call,
 *     finds its connection gone and poisons the buffer. (A report would make
 *     the subscriber set the buffer up anew, and a publisher in the middle of
 *     its copy could then write into the new held telegram.)
 *   - ringcast_subinit makes the buffer inactive (bufsize 0: publishers that
 *     look now retry), waits (bounded) for a reset in progress, draws a value
 *     from nextpubid and marks pubid before it rewrites anything; no publisher
 *     connects under the mark, and the buffer turns active only when it is
 *     whole.
 *   - A leaver may be stopped inside its reset for longer than that wait, and
 *     resume after the buffer was set up anew. It holds its reset only while
 *     pubid is 2 and nextpubid is still the value it read before taking the
 *     reset (every set-up and every connection draws from nextpubid, so a
 *     later reset never looks like its own), and it checks that before and
 *     after each of its writes. Found lost before a write: it writes nothing
 *     more. Found lost after a write: that write may have reached the new
 *     buffer, so it poisons it (nothing tells it whether the write came
 *     before the set-up or after it; a compare-and-swap that found the word
 *     changed wrote nothing and poisons nothing). What no check can close
 *     with this header is the gap between a passed check and the one write it
 *     guards. On the usual path every write of the leaver is therefore a
 *     compare-and-swap from the value it left (the withdrawal from the
 *     telegram it found current, a hand-back into an entry only if it is
 *     empty, freeqread and telegrampubavail only from the values it read): a
 *     leaver stopped in the gap writes into the new buffer only where that
 *     word holds the same value again, and poisons it at its next check.
 *     Killed right after that write, it checks nothing, and the new buffer's
 *     parties find the damage instead: a slot handed back into an empty entry
 *     when the subscriber's return reaches it (the entry filled), freeqread
 *     moved back at the publisher's next take (an empty entry), its share in
 *     telegrampubavail at the publisher's next hand-over; a withdrawn
 *     telegram of the new publisher's (one lying in the same slot) is lost,
 *     and the subscriber's next read repairs the queue (a slot missing from
 *     every role). The withdrawal is a compare-and-swap on every path; the
 *     slow path (a leaver that does not know its scratch slot, see
 *     ringcast_pubexit) rebuilds the free queue with plain stores, checked
 *     only before and after the whole run: stopped anywhere inside it, the
 *     leaver poisons the new buffer when it goes on; killed inside it, it can
 *     leave entries and words of the new buffer overwritten, which the new
 *     buffer's parties find as above or the subscriber repairs (entries
 *     emptied: slots missing from every role). Before its final CAS 2 -> 0
 *     the gap can end a later party's reset early.
 *
 * A peer that implements the protocol without this library's additions keeps
 * working with it: the additions use no word and no value other than those
 * above.
 */
#define RINGCAST_PUBID_NONE 0u     /* no publisher connected */
#define RINGCAST_PUBID_POISONED 1u /* unusable until the subscriber re-initialises */
#define RINGCAST_PUBID_RESET 2u    /* a party rebuilds the free queue; publishers wait */
#define RINGCAST_PUBID_FIRST 3u    /* lowest id of a connected publisher */

/* The waits, in milliseconds of the monotonic clock. A wait spins for its
 * first 50 microseconds (a live party finishes within them) and then sleeps
 * in steps of 0.1 ms, so that the party it waits for can run. */
/* A publisher (and the subscriber setting the buffer up, taking it down or
 * reporting corruption) waits this long for a reset in progress to end. */
#define RINGCAST_RESET_WAIT_MS 20u
/* A leaving publisher that does not know its scratch slot (see
 * ringcast_pubexit) waits this long for a hand-over the subscriber began. */
#define RINGCAST_HANDOVER_WAIT_MS 5u

/*
 * The shared header at offset 0 of every buffer (72 bytes).
 *
 * Layout of a buffer for countpub publisher slots and size-byte telegrams:
 *   0                 header (this record)
 *   72                free queue: freeqcount = countpub + 4 entries of 4 bytes,
 *                     padded to sizefreeq = (countpub * 4 + 23) & ~7 bytes
 *   72 + sizefreeq    count = countpub + 3 slots of sizealign bytes each
 * Each slot is at any moment exactly one of: the current telegram
 * (ofscurtelegram), the subscriber's held slot (ofssubtelegram), a free-queue
 * entry, or the connected publisher's scratch slot.
 */
typedef struct ringcast_header {
  /* Subscriber: exchanged in last by ringcast_subinit, out first by
   * ringcast_subexit. 0 = inactive (no subscriber). Total bytes. */
  uint32_t bufsize;
  /* Publishers draw their ids here, ringcast_subinit a value too
   * (fetch-and-add); kept for the life of the segment. */
  uint32_t nextpubid;
  /* Both sides, by exchange / compare-and-swap: the connection word (see the
   * buffer's protocol above). */
  uint32_t pubid;
  /* Subscriber: ringcast_consume calls made while a publisher was connected
   * (fetch-and-add, wraps). */
  uint32_t subcycle;
  /* Publisher: heartbeat, the subcycle value it last saw (exchange). */
  uint32_t pubcycle;
  /* Subscriber, at init: cycles without heartbeat before the publisher is dropped. */
  uint32_t timeoutcycle;
  /* Connected publisher: slots it may still take from the free queue; reset by
   * whoever rebuilds the free queue. */
  uint32_t telegrampubavail;
  /* Subscriber, at init: the configuration. */
  uint32_t size;       /* telegram bytes as requested */
  uint32_t sizealign;  /* slot bytes, MEMALIGN_UP(size) */
  uint32_t countpub;   /* publisher slots */
  uint32_t count;      /* slots in all, countpub + 3 */
  uint32_t freeqcount; /* free-queue entries, countpub + 4 */
  uint32_t ofsfreeq;   /* offset of the free queue, 72 */
  uint32_t telegrams;  /* offset of the first slot, 72 + sizefreeq */
  /* Connected publisher: offset of the next free-queue entry it takes. */
  uint32_t freeqread;
  /* Subscriber: offset of the next free-queue entry it fills. */
  uint32_t freeqwrite;
  /* Publisher puts, subscriber takes (both by exchange): offset of the
   * published and not yet consumed telegram; 0 = none. */
  uint32_t ofscurtelegram;
  /* Subscriber: offset of the slot it holds (the telegram it last consumed). */
  uint32_t ofssubtelegram;
} ringcast_header;

RINGCAST_STATIC_ASSERT(sizeof(ringcast_header) == ofsdata, "ringcast_header is 72 bytes");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, bufsize) == 0, "bufsize");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, nextpubid) == 4, "nextpubid");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, pubid) == 8, "pubid");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, subcycle) == 12, "subcycle");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, pubcycle) == 16, "pubcycle");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, timeoutcycle) == 20, "timeoutcycle");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, telegrampubavail) == 24, "telegrampubavail");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, size) == 28, "size");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, sizealign) == 32, "sizealign");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, countpub) == 36, "countpub");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, count) == 40, "count");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, freeqcount) == 44, "freeqcount");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, ofsfreeq) == 48, "ofsfreeq");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, telegrams) == 52, "telegrams");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, freeqread) == 56, "freeqread");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, freeqwrite) == 60, "freeqwrite");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, ofscurtelegram) == 64, "ofscurtelegram");
RINGCAST_STATIC_ASSERT(offsetof(ringcast_header, ofssubtelegram) == 68, "ofssubtelegram");

/* ------------------------------------------------------------------------ */
/* Result texts                                                              */
/* ------------------------------------------------------------------------ */

/* Null-terminated constants defined once in the library: callers compare the
 * returned pointer with them (pointer equality), never the text. */

/* "No subscriber daemon. Wait and Retry": the buffer is inactive; nothing was
 * written. Call again next cycle. */
extern const char ringcast_retry[];
/* Another publisher is connected, the buffer is poisoned (or its header is
 * corrupt), or a reset in progress outlasted the publisher's wait (its owner
 * may be stopped; it is never taken over); the buffer was not changed. */
extern const char ringcast_fatal_disconnect[];
/* Connection lost (buffer poisoned) or corruption found while taking the
 * first slot. */
extern const char ringcast_fatal_connect[];
/* Connection lost (buffer poisoned) or corruption found while handing over. */
extern const char ringcast_fatal_produce[];
/* The subscriber found the buffer poisoned, inactive or corrupt; the
 * destination was not touched. Recovery: ringcast_subexit + ringcast_subinit. */
extern const char ringcast_fatal_consume[];

/* ------------------------------------------------------------------------ */
/* Sizes                                                                     */
/* ------------------------------------------------------------------------ */

/*
 * Bytes a buffer needs for countpub publisher slots (>= 1) and telegrams of
 * size bytes (>= 1): 72 + sizefreeq + MEMALIGN_UP(size) * (countpub + 3).
 * With one publisher slot: 96 + 4 * MEMALIGN_UP(size) (80 -> 416, 944 -> 3872,
 * 48 -> 288). Impossible sizes stop the process.
 */
uint32_t ringcast_buffersize(uint32_t countpub, uint32_t size);

/* ------------------------------------------------------------------------ */
/* Subscriber (one thread of one process)                                    */
/* ------------------------------------------------------------------------ */

/*
 * Slow path. Makes the buffer inactive and unavailable to publishers, then
 * zero-fills ringcast_buffersize(countpub, size) bytes at buf except the id
 * counter (nextpubid, kept for the life of the segment so that no id is handed
 * out twice; the set-up draws one value from it), writes the configuration,
 * takes a zero-filled slot as the held telegram and last makes the buffer
 * active. Over a valid header of the same layout the held slot is the old held
 * slot or a queued one, never a slot in no role (a publisher from before may
 * still be copying into its scratch slot). timeoutcycle: consume calls
 * without a publisher heartbeat after which the publisher is dropped. An
 * active buffer is started over: a poisoned one, or one with a reset that a
 * dead party left behind, recovers this way (a reset in progress is given
 * RINGCAST_RESET_WAIT_MS to end first). A publisher that connects meanwhile
 * retries (or, as a peer without this library's additions, is refused); a
 * publisher connected before never finds its id again.
 */
void ringcast_subinit(void *buf, uint32_t countpub, uint32_t size, uint32_t timeoutcycle);

/* Slow path. Makes the buffer inactive, then zero-fills it except the id
 * counter; pubid keeps a mark that no publisher connects to. */
void ringcast_subexit(void *buf);

/*
 * Takes the newest telegram if one arrived, sends the time-out check, and
 * returns the held telegram (read-only, valid until the next consume): the
 * same one again when nothing new arrived, zeros before the first one.
 * Returns NULL when the buffer is poisoned, inactive (after printing a line on
 * standard output) or its header is corrupt, and when this hand-over finds
 * the free queue broken by a peer's writes (the buffer is then poisoned; a
 * reset in progress is given RINGCAST_RESET_WAIT_MS first). A slot missing
 * from every role while a publisher is connected makes it drop the publisher
 * and rebuild the free queue, as a time-out does.
 */
const void *ringcast_consume(void *buf);

/*
 * ringcast_consume, then copies the header's size bytes of the held telegram
 * to dst. Returns NULL on success, else ringcast_fatal_consume (poisoned,
 * inactive or corrupt buffer) with dst untouched.
 */
const char *ringcast_consume_copy(void *buf, void *dst);

/* 1 when a subscriber has initialised the buffer (bufsize != 0), else 0. */
int ringcast_checkactive(void *buf);

/* ------------------------------------------------------------------------ */
/* Publisher (one thread of one process per publisher)                       */
/* ------------------------------------------------------------------------ */

/*
 * The publisher keeps its own state: the id variable (*ppubid; 0 = not
 * connected; only ids >= 3 count as connected) and the scratch-slot pointer
 * (*internalscratchpad, NULL at first).
 */

/* Starts a publisher: *ppubid gets a value far from every id handed out
 * recently, so it does not match the connected id. */
void ringcast_pubinit(void *buf, uint32_t *ppubid);

/*
 * Connects, or confirms the connection, and sends the heartbeat.
 * Returns 1 connected (*ppubtelegramcount = countpub when it connected just
 * now, 0 when it was connected already), 0 not (*ppubid = 0;
 * *ppubtelegramcount = 0 when there is no subscriber, else non-zero).
 * Waits (at most RINGCAST_RESET_WAIT_MS) only while a reset is in progress. A
 * reset that outlasts the wait is never taken over (its owner may only be
 * stopped): the publisher is not connected (count non-zero) and nothing was
 * written. A subscriber that left or is setting the buffer up meanwhile gives
 * count 0 (retry); a publisher that pubid still names keeps its id then (the
 * subscriber is about to make the buffer active, or to mark it on leaving),
 * so its next call goes on with its connection or connects anew.
 */
int ringcast_pubcheck(void *buf, uint32_t *ppubid, uint32_t *ppubtelegramcount);

/* Takes a slot from the free queue; NULL when the connection was lost (the
 * buffer is then poisoned) or the header is corrupt. */
void *ringcast_puballoc(void *buf, uint32_t *ppubid);

/*
 * Hands the scratch slot *telegram over as the current telegram and takes a
 * new scratch slot. Returns 1 published, 0 not (connection lost: the buffer is
 * poisoned and *ppubid = 0; or corrupt header).
 */
int ringcast_produce(void *buf, uint32_t *ppubid, void **telegram);

/*
 * Hands one telegram (the header's size bytes) over. Returns NULL on success,
 * ringcast_retry when no subscriber is active, else ringcast_fatal_disconnect,
 * ringcast_fatal_connect or ringcast_fatal_produce.
 */
const char *ringcast_publish_copy(void *buf, uint32_t *ppubid, void **internalscratchpad,
                                  const void *telegram);

/* Slow path. Detaches: when still connected, moves the buffer to the reset
 * state, withdraws an unconsumed telegram, hands it and the scratch slot back
 * to the free queue and frees the connection for the next publisher. Needs
 * nothing from the subscriber and returns with the buffer free whether the
 * subscriber is running, stopped or dead. The scratch slot is known from the
 * publishes of the calling thread; called from another thread it rebuilds the
 * queue instead, after waiting (at most RINGCAST_HANDOVER_WAIT_MS) for a
 * hand-over the subscriber had already begun. Stopped inside its reset and
 * resumed after the subscriber set the buffer up anew, it writes nothing
 * more, or poisons the buffer (see the buffer's protocol above).
 * *ppubid = 0 afterwards. */
void ringcast_pubexit(void *buf, uint32_t *ppubid);

/* ------------------------------------------------------------------------ */
/* Diagnostics                                                               */
/* ------------------------------------------------------------------------ */

/* Write the configuration / the state and slot contents of the buffer to fp,
 * each line led by desc. Return the characters written, or the negative result
 * of the first failed write. */
int ringcast_instconfigshow(FILE *fp, const char *desc, const void *buf);
int ringcast_inststatshow(FILE *fp, const char *desc, const void *buf);

#ifdef __cplusplus
}
#endif

#endif /* RINGCAST_H */
