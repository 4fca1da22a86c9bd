/* The hook of the library build in ringcast_sweep_atomics.c: called before
 * every atomic operation on a word of the buffer. */
#ifndef RINGCAST_SWEEP_ATOMICS_H
#define RINGCAST_SWEEP_ATOMICS_H

#ifdef __cplusplus
extern "C" {
#endif

enum ringcast_sweep_op {
  RINGCAST_SWEEP_LOAD = 1,
  RINGCAST_SWEEP_STORE,
  RINGCAST_SWEEP_EXCHANGE,
  RINGCAST_SWEEP_CAS,
  RINGCAST_SWEEP_ADD
};

/* word: the word operated on; op: one of the above. Defined by the program. */
void ringcast_sweep_atomic(const void* word, int op);

#ifdef __cplusplus
}
#endif

#endif /* RINGCAST_SWEEP_ATOMICS_H */
