/*
 * Named steps of the buffer's operations, for tests that stop a party at an
 * exact step (and resume it later). Only a build of ringcast.c with
 * RINGCAST_STEP_HOOKS defined calls the hook; the library itself has no hook
 * and no cost.
 */
#ifndef RINGCAST_STEPS_H
#define RINGCAST_STEPS_H

#ifdef __cplusplus
extern "C" {
#endif

enum ringcast_step {
  /* ringcast_consume: the current telegram was taken; the held slot is not
   * yet back in the free queue. */
  RINGCAST_STEP_SUB_TAKEN = 1,
  /* ringcast_consume: the old held slot is back in the queue; the new held
   * slot is not yet noted. */
  RINGCAST_STEP_SUB_RETURNED,
  /* ringcast_consume: the time-out check (or a slot found in no role) moved
   * pubid to 2; the free queue is not yet rebuilt. */
  RINGCAST_STEP_SUB_RESET,
  /* ringcast_subinit: bufsize is 0 and pubid carries the subscriber's mark;
   * nothing else is rewritten yet. */
  RINGCAST_STEP_SUBINIT_MARKED,
  /* ringcast_subinit: header and slots rewritten; the free queue is not yet
   * built. */
  RINGCAST_STEP_SUBINIT_CLEARED,
  /* ringcast_subinit: the buffer is complete; pubid still carries the mark
   * and bufsize is still 0. */
  RINGCAST_STEP_SUBINIT_BUILT,
  /* ringcast_subinit: the mark is removed (pubid 0); bufsize is still 0. */
  RINGCAST_STEP_SUBINIT_FREED,
  /* ringcast_publish_copy: bufsize and the layout were read; nothing else. */
  RINGCAST_STEP_PUB_LAYOUT,
  /* ringcast_pubcheck (and publish_copy): a reset was found; the wait
   * begins. */
  RINGCAST_STEP_PUB_WAITING,
  /* ringcast_publish_copy: connected, with a scratch slot; the telegram is
   * not yet copied into it. */
  RINGCAST_STEP_PUB_COPY,
  /* ringcast_produce (and publish_copy): the scratch slot is the current
   * telegram; the next scratch slot is not yet taken. */
  RINGCAST_STEP_PUB_HANDED,
  /* ringcast_puballoc (and connect, produce): a slot was taken from its
   * free-queue entry; telegrampubavail and freeqread are not yet moved. */
  RINGCAST_STEP_PUB_TAKEN,
  /* A publisher (ringcast_puballoc, ringcast_produce, ringcast_publish_copy)
   * poisoned the buffer; its call has not returned yet. */
  RINGCAST_STEP_PUB_POISONED,
  /* ringcast_pubexit: pubid moved to 2; nothing withdrawn yet. */
  RINGCAST_STEP_PUBEXIT_RESET,
  /* ringcast_pubexit: a telegram was found current and the reset checked
   * after that look; the compare-and-swap that withdraws it comes next. */
  RINGCAST_STEP_PUBEXIT_WITHDRAWING,
  /* ringcast_pubexit: that compare-and-swap was made (whether it wrote or
   * not); the reset is not yet checked after it. */
  RINGCAST_STEP_PUBEXIT_WITHDRAW_TRIED,
  /* ringcast_pubexit: the current telegram was withdrawn; no slot handed
   * back yet. */
  RINGCAST_STEP_PUBEXIT_WITHDRAWN,
  /* ringcast_pubexit without the note of its scratch slot: the subscriber
   * was found inside a hand-over; the publisher waits for its end. */
  RINGCAST_STEP_PUBEXIT_SUB_BUSY,
  /* ringcast_pubexit, handing its slots back: a slot is back in its free-queue
   * entry; freeqread and telegrampubavail are not yet moved. */
  RINGCAST_STEP_PUBEXIT_HANDBACK
};

/* Called at each step with the buffer and the step; NULL: no hook. */
extern void (*ringcast_step_hook)(void* buf, int step);

#ifdef __cplusplus
}
#endif

#endif /* RINGCAST_STEPS_H */
