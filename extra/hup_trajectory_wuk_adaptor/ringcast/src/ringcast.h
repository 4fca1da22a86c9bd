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

/* Connection states held in ringcast_header.pubid; ids of publishers are
 * RINGCAST_PUBID_FIRST and above. */
#define RINGCAST_PUBID_NONE 0u     /* no publisher connected */
#define RINGCAST_PUBID_POISONED 1u /* unusable until the subscriber re-initialises */
#define RINGCAST_PUBID_RESET 2u    /* reset: a publisher left or timed out and the
                                      free queue is being rebuilt; publishers wait */
#define RINGCAST_PUBID_FIRST 3u    /* lowest id of a connected publisher */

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
  /* Publishers: id counter, fetch-and-add. */
  uint32_t nextpubid;
  /* Both sides, by exchange / compare-and-swap: 0 none, 1 poisoned,
   * 2 reset in progress, >= 3 id of the connected publisher. */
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
 * out twice), writes the configuration, takes a zero-filled slot as the held
 * telegram and last makes the buffer active. timeoutcycle: consume calls
 * without a publisher heartbeat after which the publisher is dropped. An
 * active buffer is started over: a poisoned one, or one with a reset that a
 * dead party left behind, recovers this way (a reset in progress is given a
 * bounded wait to end first). A publisher that connects meanwhile retries (or,
 * following the published steps only, is refused); a publisher connected
 * before never finds its id again.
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
 * standard output) or its header is corrupt.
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
 * Waits (bounded) only while a reset is in progress. A reset that outlasts the
 * wait is never taken over (its owner may only be stopped): the publisher is
 * not connected (count non-zero) and nothing was written. A subscriber that
 * left or is setting the buffer up meanwhile gives count 0 (retry).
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
 * queue instead, after waiting (bounded, a quarter of the publishers' reset
 * wait) for a hand-over the subscriber had already begun.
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
