/*
 * poolbay: the real-time shared-memory runtime's base library.
 *
 *   - named POSIX shared-memory segments, mapped and locked into memory
 *   - CPU pinning, SCHED_FIFO priority and the time-stamp counter (memcpu_)
 *   - TAI time, absolute waits and the periodic control loop (memtime_, memcontrol_)
 *   - the stop request of SIGINT/SIGTERM (memctrlc_) and option checks (memgetopt_)
 *   - the always-compiled assertion used by every runtime library
 *
 * Conventions:
 *   - TAI time points are signed 64-bit counts of nanoseconds since
 *     1970-01-01 00:00:00 TAI ("TAI ns"), or the same as seconds in a double.
 *   - Durations are nanoseconds (int64_t) or seconds (double) as named.
 *   - Time-stamp counter values are "ticks" (uint64_t).
 *   - Broken preconditions and failing system calls stop the process with
 *     POOLBAY_ASSERT, which is never compiled out (several asserted expressions
 *     are the system calls themselves).
 *
 * Links libc (with librt/pthread) only. C11; usable from C++.
 */
#ifndef POOLBAY_H
#define POOLBAY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <getopt.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus)
#define POOLBAY_NORETURN [[noreturn]]
#define POOLBAY_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define POOLBAY_NORETURN _Noreturn
#define POOLBAY_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ------------------------------------------------------------------------ */
/* Assertions                                                                */
/* ------------------------------------------------------------------------ */

/*
 * Writes "<file>:<line>: <function>: Assertion `<text>' failed." to standard
 * error and aborts the process. Never returns.
 */
POOLBAY_NORETURN void poolbay_assert_fail(const char *text, const char *file,
                                          int line, const char *function);

/* Always compiled, whatever NDEBUG says. The message is the expression. */
#define POOLBAY_ASSERT(expr)                                                   \
    ((expr) ? (void)0 : poolbay_assert_fail(#expr, __FILE__, __LINE__, __func__))

/* Always compiled; the message is the given text instead of the expression. */
#define POOLBAY_ASSERT_TEXT(expr, text)                                        \
    ((expr) ? (void)0 : poolbay_assert_fail((text), __FILE__, __LINE__, __func__))

/* ------------------------------------------------------------------------ */
/* Shared-memory segments                                                    */
/* ------------------------------------------------------------------------ */

/*
 * One open segment. Allocated by poolbay_memopen, owned by the caller,
 * released by poolbay_memclose.
 */
typedef struct poolbay_id {
    void *membase;  /* base address of the mapping */
    uint32_t size;  /* size of the segment and of the mapping, bytes */
    int fd;         /* descriptor of the shared-memory object */
} poolbay_id;

#if defined(__x86_64__) || defined(__aarch64__)
POOLBAY_STATIC_ASSERT(offsetof(poolbay_id, membase) == 0, "poolbay_id.membase");
POOLBAY_STATIC_ASSERT(offsetof(poolbay_id, size) == 8, "poolbay_id.size");
POOLBAY_STATIC_ASSERT(offsetof(poolbay_id, fd) == 12, "poolbay_id.fd");
POOLBAY_STATIC_ASSERT(sizeof(poolbay_id) == 16, "poolbay_id size");
#endif

/* Object-name limit: the name without its leading slashes has at most this
 * many characters ("/" + name must fit the 256-byte name buffer). */
#define POOLBAY_MEMNAME_MAX 254

/* Mode of a segment this library creates: owner and group read/write. */
#define POOLBAY_MEMMODE 0660

/*
 * Opens the segment "/<name>" (leading "/" of name are skipped, so "AzAlt_Cmd"
 * and "//AzAlt_Cmd" are the same object), creating it zero-filled with mode
 * 0660 when missing, maps it shared read/write and locks it into memory.
 * size: bytes, non-zero.
 * Returns a new handle, or NULL when the object cannot be opened or created,
 * exists with another size, or the name is longer than POOLBAY_MEMNAME_MAX
 * (never truncated). Every other failure stops the process.
 * The object is never unlinked.
 */
poolbay_id *poolbay_memopen(const char *name, uint32_t size);

/* Base address of the mapping. A NULL handle stops the process. */
void *poolbay_membase(poolbay_id *id);

/* Unlocks, unmaps, closes and frees the handle; NULL is ignored.
 * The object stays, with its contents. */
void poolbay_memclose(poolbay_id *id);

/*
 * Takes a non-blocking exclusive advisory lock (flock) on the segment's
 * descriptor. Used by the single subscriber of a segment before it
 * initialises the buffer, so that a second subscriber is refused.
 * Returns 0 on success; -1 with errno set (EWOULDBLOCK when another open
 * description holds the lock). The lock is released by poolbay_memclose or
 * by the end of the process.
 */
int poolbay_memlock_exclusive(poolbay_id *id);

/* ------------------------------------------------------------------------ */
/* CPU pinning, real-time priority, time-stamp counter                       */
/* ------------------------------------------------------------------------ */

/* poolbay_affinity_init results */
#define POOLBAY_AFFINITY_OK 0
#define POOLBAY_AFFINITY_NO_CPU (-1)      /* processor not allowed or not there */
#define POOLBAY_AFFINITY_PRIO_REFUSED (-2) /* SCHED_FIFO priority refused */

/*
 * Pins the calling thread to one processor and sets up its time-stamp
 * counter state; with realtimeprio != 0 also makes it SCHED_FIFO.
 * cpuIndex >= 0: that processor (must be < 1024 and allowed);
 * cpuIndex < 0: counts down from the highest allowed processor (-1 = highest).
 * realtimeprio: 0 = leave scheduling alone; else 1..99 (outside stops the process).
 * Returns 0 done, -1 no such processor (nothing changed), -2 priority refused
 * (the thread is pinned but stays not real-time).
 * Must run on the thread that later uses memcpu_ functions or RT waits.
 */
int poolbay_affinity_init(int cpuIndex, int realtimeprio);

/* The calling thread's pinned processor (-1 = none). */
int poolbay_affinity_get_coreIx(void);

/* The calling thread's SCHED_FIFO priority (0 = not a real-time thread). */
int poolbay_affinity_get_priority(void);

/* Time-stamp frequency override in kHz for later poolbay_affinity_init calls
 * of any thread (0 removes it). Debug only; set before threads start. */
void memcpu_debug_override_freqkHz(uint32_t kHz);

/* Tick <-> time conversions of the calling thread (needs poolbay_affinity_init). */
uint64_t memcpu_timestamp_to_nano(uint64_t memcpu_timestamp);       /* ticks -> ns */
uint64_t memcpu_timestamp_from_nano(int64_t memcpu_timestamp_nano); /* ns (>= 0) -> ticks */
double memcpu_timestamp_to_sec(uint64_t memcpu_timestamp);          /* ticks -> s */
uint64_t memcpu_timestamp_from_sec(double memcpu_timestamp_sec);    /* s (>= 0) -> ticks */
uint64_t memcpu_timestamp_freq(void);                               /* Hz */

/* Reads the time-stamp counter (ticks). Needs no set-up. */
uint64_t memcpu_timestamp_read(void);

/* Busy waits on the time-stamp counter (pause between reads). */
void memcpu_spindelay_raw(uint64_t memcpu_timestamp); /* ticks */
void memcpu_spindelay_nano(int64_t nano);             /* ns; <= 0 returns at once */
void memcpu_spindelay_sec(double sec);                /* s; <= 0 or NaN returns at once */

/* ------------------------------------------------------------------------ */
/* TAI clock, absolute waits, control loop                                   */
/* ------------------------------------------------------------------------ */

/*
 * TAI is read from CLOCK_TAI on kernels newer than 5.3, else from
 * CLOCK_MONOTONIC plus an offset measured once per process. Where the
 * kernel's TAI offset is 0 (no time daemon set it), TAI-UTC from the system
 * leap-second table is added, with one warning on standard error, so that
 * this process's TAI agrees with a correctly configured host. The table is
 * tzdata's leap-seconds.list; the environment variable named below overrides
 * its path. The clock and the correction are chosen once per process, by its
 * first TAI read (a leap second during the process's life is not followed).
 */
#define POOLBAY_LEAPSECONDS_ENV "QE_LEAP_SECONDS_FILE"
#define POOLBAY_LEAPSECONDS_DEFAULT "/usr/share/zoneinfo/leap-seconds.list"

/*
 * TAI-UTC in whole seconds valid at utc_sec (seconds since 1970 UTC) from a
 * leap-seconds.list file. Returns 0 and stores it in *tai_minus_utc, or -1
 * when the file cannot be read or holds no entry at or before utc_sec.
 */
int poolbay_leapseconds_tai_utc(const char *path, int64_t utc_sec, int *tai_minus_utc);

/* Current TAI as a timespec; returns 0. */
int memtime_tai_timespec(struct timespec *ts);

/* Current TAI seconds = seconds + nanoseconds / 1e9. */
double memtime_tai_sec(void);

/* TAI minus the clock used for readings and absolute sleeps, ns: 0 on
 * CLOCK_TAI unless the leap-second correction applies (then TAI-UTC). */
int64_t memtime_tai_clock_gettime_offset_nano(void);

/* The clock used for readings and absolute sleeps: CLOCK_TAI or CLOCK_MONOTONIC. */
int memtime_tai_clock_gettime_clkid(void);

/* The initial adaptive lead of a caller's wait, ns: 1. */
int64_t memtime_tai_waituntil_precision_scratch_init(void);

/*
 * Waits until the TAI time target (ns). With plead non-NULL on a real-time
 * thread, sleeps until target - *plead and spins the rest; a lateness grows
 * *plead (never shrinks) while 30 * new lead < maxlead (ns). Otherwise sleeps
 * until target and never spins. Returns at once when the target has passed.
 */
void memtime_tai_waituntil_nano(int64_t target_tai_nano, int64_t *plead, int64_t maxlead_nano);

/* The same in seconds (target TAI s, maxlead s; *plead stays ns). A NaN
 * target returns at once; huge values saturate. */
void memtime_tai_waituntil_sec(double target_tai_sec, int64_t *plead, double maxlead_sec);

/* A routine of memcontrol_loop: called with the context pointer alone.
 * init and iteration: 0 = go on, non-zero ends the loop and is returned.
 * The cleanup routine's result is not used. */
typedef int (*memcontrol_rtn)(void *context);

/*
 * Periodic loop on the calling thread: init (may be NULL), then iteration_rtn
 * pass after pass, then cleanup (may be NULL).
 * interval_nano > 0: each pass wakes at the next multiple of the interval on
 *   the TAI grid strictly after now (never at "now").
 * start_tai_nano > 0: the first pass waits for the start (TAI ns).
 * interval_nano == 0 and start_tai_nano == 0: no waiting at all.
 * precise: on a real-time thread, sleep short and spin the rest.
 * Returns the first non-zero routine result.
 */
int memcontrol_loop(int64_t interval_nano, int64_t start_tai_nano, bool precise,
                    void *context, memcontrol_rtn init, memcontrol_rtn iteration_rtn,
                    memcontrol_rtn cleanup);

/* ns = tv_sec * 1e9 + tv_nsec */
int64_t memtime_timespec_to_nano(struct timespec ts);

/* Floor split: tv_nsec always in 0..999,999,999, also for negative ns. */
void memtime_nano_to_timespec(int64_t nano, struct timespec *ts);

/* a mod b, plus b when a is negative (a negative multiple of b gives b).
 * b must be positive (else the process stops). */
int64_t memtime_remint64(int64_t a, int64_t b);

/* a / b truncated, minus 1 when a is negative; b must be positive.
 * memtime_divint64(a,b) * b + memtime_remint64(a,b) == a. */
int64_t memtime_divint64(int64_t a, int64_t b);

/* ------------------------------------------------------------------------ */
/* Stop request of SIGINT / SIGTERM                                          */
/* ------------------------------------------------------------------------ */

/* Default stop codes */
#define MEMCTRLC_CODE_NONE 0
#define MEMCTRLC_CODE_SIGINT 2   /* SIGINT without a routine; prompt answered y */
#define MEMCTRLC_CODE_SIGTERM 15 /* SIGTERM without a routine */

/* A signal routine: takes its registered argument, returns the stop code to
 * store (0 withdraws an earlier stop request). */
typedef int (*memctrlc_rtn)(void *arg);

/*
 * Stores the routines and installs the SIGINT and SIGTERM handler
 * (SA_RESTART). A signal without a routine stores 2 (SIGINT) or 15 (SIGTERM)
 * at once; a registered routine runs on the library's own thread for that
 * signal, never inside the handler, and its result is stored after it
 * returns. The two signals have a thread each, so a routine that waits (the
 * confirmation prompt on SIGINT) never holds up the other signal's routine;
 * when a signal of the other kind came after it meanwhile, the waiting
 * routine's result does not replace that one's code.
 * Repeatable; the last registration counts.
 */
void memctrlc_notify_register(memctrlc_rtn sigint_rtn, void *sigint_arg,
                              memctrlc_rtn sigterm_rtn, void *sigterm_arg);

/* The stop request code (0 = none). */
int memctrlc_requested_check(void);

/* Stores code as the stop request (replaces what was there). */
void memctrlc_raise(int code);

/*
 * Asks the operator on standard error: text (a const char *) or
 * " Terminate? [y/N] " when NULL. y/Y -> "Terminating." + 20 spaces, returns 2;
 * anything else, end of input or no terminal on standard input ->
 * "Resuming." + 20 spaces, returns 0. A process that exits while the prompt
 * waits gets its terminal settings back.
 */
int memctrlc_confirm_prompt_rtn(void *text);

/* Ignores the signal: returns 0. */
int memctrlc_reject_rtn(void *arg);

/* ------------------------------------------------------------------------ */
/* Command-line option checks (call right after getopt_long returned)        */
/* ------------------------------------------------------------------------ */

/* cmd = part of argv[0] after its last "/"; *len (if len) = its length. */
void memgetopt_cmdnamestrip(int argc, char *const argv[], const char **cmd, size_t *len);

/* "Try '<cmd> --help' for more information." on standard error, exit(1). */
POOLBAY_NORETURN void memgetopt_usageerror(int argc, char *const argv[]);

/* Text of the option being parsed ("-p", "--priority"). The returned text
 * lives in a static buffer overwritten by the next call. */
const char *memgetopt_curoption(int argc, char *const argv[]);

/*
 * optarg as an integer in [min, max] (decimal or 0x hexadecimal; octal and
 * out-of-range numbers refused). A refused argument prints
 * "Command Line Error Option Argument invalid: <option> <argument>" and the
 * usage error, and exits with status 1.
 */
int64_t memgetopt_argcheckinteger(int argc, char *const argv[], int64_t min, int64_t max);

/* optarg as a double in [min, max]; NaN and out-of-range refused as above. */
double memgetopt_argcheckreal(int argc, char *const argv[], double min, double max);

/* getopt_long with optopt cleared for every option it returns other than
 * '?' and ':', so memgetopt_curoption never names an option from an earlier
 * error (getopt_long itself hands back the last error's character). Use it
 * in place of getopt_long when the memgetopt_ checks follow. */
int memgetopt_long(int argc, char *const argv[], const char *optstring,
                   const struct option *longopts, int *longindex);

#ifdef __cplusplus
}
#endif

#endif /* POOLBAY_H */
