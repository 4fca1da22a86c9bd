/*
 * The library once more, with a hook called before every atomic operation on
 * a word of the buffer (load, store, exchange, compare-and-swap, add), for the
 * leaver sweep: it stops a party before its n-th operation, or kills it right
 * after. Fences are not operations on a word and call no hook.
 *
 * The source compiled here is whichever ringcast.c the include path finds
 * first, so the same sweep measures an older version of the library too.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "poolbay.h"
#include "ringcast_sweep_atomics.h"

/* Each builtin is wrapped by a macro of its own name: a macro is not expanded
 * again inside its own replacement, so the inner name is the builtin. The
 * headers above are included first, so only the library's own code is
 * wrapped. */
#define __atomic_load_n(p, ...) \
  (ringcast_sweep_atomic((const void*)(p), RINGCAST_SWEEP_LOAD), __atomic_load_n(p, __VA_ARGS__))
#define __atomic_store_n(p, ...) \
  (ringcast_sweep_atomic((const void*)(p), RINGCAST_SWEEP_STORE), __atomic_store_n(p, __VA_ARGS__))
#define __atomic_exchange_n(p, ...) \
  (ringcast_sweep_atomic((const void*)(p), RINGCAST_SWEEP_EXCHANGE), __atomic_exchange_n(p, __VA_ARGS__))
#define __atomic_compare_exchange_n(p, ...)                                    \
  (ringcast_sweep_atomic((const void*)(p), RINGCAST_SWEEP_CAS), \
   __atomic_compare_exchange_n(p, __VA_ARGS__))
#define __atomic_fetch_add(p, ...) \
  (ringcast_sweep_atomic((const void*)(p), RINGCAST_SWEEP_ADD), __atomic_fetch_add(p, __VA_ARGS__))
#define __atomic_add_fetch(p, ...) \
  (ringcast_sweep_atomic((const void*)(p), RINGCAST_SWEEP_ADD), __atomic_add_fetch(p, __VA_ARGS__))

#include "ringcast.c"
