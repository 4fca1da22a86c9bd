/* TAI clock, absolute waits and the periodic control loop. */
#define _GNU_SOURCE
#include "poolbay_internal.h"

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef CLOCK_TAI
/* Supplies the clock id when the system headers do not define CLOCK_TAI, so the code below still
   compiles. */
#define CLOCK_TAI 11
#endif

#define NANO_PER_SEC 1000000000LL
/* Seconds from 1900-01-01 (the leap-second table's epoch) to 1970-01-01. */
#define NTP_UNIX_EPOCH_DIFF 2208988800LL

/* Emits the processor's spin-wait hint on x86 and AArch64 and does nothing on other architectures;
   it only slows the probe's passes slightly and changes no value. */
static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield");
#endif
}

/* ---- time arithmetic ---------------------------------------------------- */

int64_t memtime_timespec_to_nano(struct timespec ts)
{
    return (int64_t)ts.tv_sec * NANO_PER_SEC + (int64_t)ts.tv_nsec;
}

/* Floors toward minus infinity, so tv_nsec always ends in [0, 1e9). For example, -1 ns gives sec 0
   and nsec -1 from C's truncating division, which the fix-up turns into sec -1 and nsec 999999999. */
void memtime_nano_to_timespec(int64_t nano, struct timespec *ts)
{
    int64_t sec = nano / NANO_PER_SEC;
    int64_t nsec = nano - sec * NANO_PER_SEC;
    if (nsec < 0) {
        sec -= 1;
        nsec += NANO_PER_SEC;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)nsec;
}

/* C's % keeps the dividend's sign, so a negative a is shifted up by b. For example, a = -7 and b =
   3 give -7 % 3 = -1, and then 2. */
int64_t memtime_remint64(int64_t a, int64_t b)
{
    /* A divisor of 0 or less has no meaning on a time grid. */
    POOLBAY_ASSERT(b > 0);
    int64_t r = a % b;
    if (a < 0)
        r += b;
    return r;
}

/* Companion of memtime_remint64 for negative dividends. For example, a = -7 and b = 3 give -7 / 3
   = -2 with C's truncation, and then -3. */
int64_t memtime_divint64(int64_t a, int64_t b)
{
    POOLBAY_ASSERT(b > 0);
    int64_t q = a / b;
    if (a < 0)
        q -= 1;
    return q;
}

/* On overflow the sign of b tells the direction: a positive b can only overflow upward, so the
   result is INT64_MAX, otherwise INT64_MIN. */
static int64_t sat_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

/* Subtracting a negative b can only overflow upward, so the result is INT64_MAX in that case and
   INT64_MIN otherwise. */
static int64_t sat_sub(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

/* Seconds (double) to ns, truncated; out-of-range values saturate. */
static int64_t sec_to_nano_saturated(double sec)
{
    /* The literal 9223372036854775807.0 rounds to 2^63 as a double, so >= catches every value the
       cast could not hold. For example, 1e10 s gives 1e19 ns and saturates to INT64_MAX. */
    const double ns = sec * 1e9;
    if (ns >= 9223372036854775807.0)
        return INT64_MAX;
    if (ns <= -9223372036854775808.0)
        return INT64_MIN;
    return (int64_t)ns;
}

/* ---- leap-second table -------------------------------------------------- */

int poolbay_leapseconds_tai_utc(const char *path, int64_t utc_sec, int *tai_minus_utc)
{
    /* Returns -1 for a null argument, an unreadable file, or a table with no entry at or before
       utc_sec. *tai_minus_utc is written only on success. */
    if (NULL == path || NULL == tai_minus_utc)
        return -1;
    FILE *fp = fopen(path, "re");
    if (NULL == fp)
        return -1;
    char line[256];
    int found = 0;
    long long best_ntp = 0;
    int best_offset = 0;
    while (fgets(line, sizeof line, fp)) {
        size_t len = strlen(line);
        /* Discards the rest of an overlong line so that its tail is not parsed as a line of its
           own. */
        if (len > 0 && line[len - 1] != '\n' && !feof(fp)) {
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n')
                ;
        }
        if ('#' == line[0])
            continue;
        long long ntp;
        int offset;
        if (2 != sscanf(line, "%lld %d", &ntp, &offset))
            continue;
        /* Skips negative times and offsets outside 0..1000 as well as lines that do not start with
           two numbers. */
        if (ntp < 0 || offset < 0 || offset > 1000)
            continue;
        /* Keeps the latest entry not after utc_sec, and on equal times the later line wins. For
           example, entries at Unix 1000 (36) and 2000 (37) give 36 for utc_sec 1500 and 37 for
           2500. */
        if (ntp - NTP_UNIX_EPOCH_DIFF <= utc_sec && (!found || ntp >= best_ntp)) {
            found = 1;
            best_ntp = ntp;
            best_offset = offset;
        }
    }
    fclose(fp);
    if (!found)
        return -1;
    *tai_minus_utc = best_offset;
    return 0;
}

/* ---- TAI clock probe ---------------------------------------------------- */

typedef int (*clock_gettime_rtn)(clockid_t, struct timespec *);

/* The probe settings: the version file is read once by clock_gettime_tai_init, and the clock id
   and the offsets are then used by every read and every sleep. */
static pthread_once_t clock_gettime_tai_once = PTHREAD_ONCE_INIT;
static const char *proc_version_path = "/proc/version";

/* Set once by the probe, read-only afterwards. */
static clock_gettime_rtn clock_gettime_tai_rtn = NULL;
/* The clock that reads and sleeps actually use: CLOCK_TAI, or CLOCK_MONOTONIC on a legacy kernel. */
static int clock_tai_monotonic_id = CLOCK_TAI;
/* The nanoseconds added to clock_tai_monotonic_id's time to get TAI, kept both as a count and as a
   normalized timespec. */
static int64_t clock_tai_monotonic_offset_nano = 0;
static struct timespec clock_tai_monotonic_offset = {0, 0};
/* The TAI-UTC seconds taken from the leap-second table, in ns, and 0 when the kernel's offset is
   used. */
static int64_t clock_tai_leap_correction_nano = 0;

static int clock_gettime_tai_direct(clockid_t clkid, struct timespec *ts)
{
    (void)clkid;
    return clock_gettime(CLOCK_TAI, ts);
}

/* Reads the chosen clock and adds the offset (the clock id argument is
 * ignored): the monotonic clock on old kernels, or CLOCK_TAI plus the
 * leap-second correction. */
static int clock_gettime_tai_legacy(clockid_t clkid, struct timespec *ts)
{
    (void)clkid;
    /* The offset timespec is normalized with tv_nsec below 1e9, so the sum stays below 2e9 and one
       carry is enough. */
    int ret = clock_gettime(clock_tai_monotonic_id, ts);
    if (ret)
        return ret;
    ts->tv_sec += clock_tai_monotonic_offset.tv_sec;
    ts->tv_nsec += clock_tai_monotonic_offset.tv_nsec;
    if (ts->tv_nsec >= NANO_PER_SEC) {
        ts->tv_nsec -= NANO_PER_SEC;
        ts->tv_sec += 1;
    }
    return 0;
}

/* For example, "Linux version 5.3.18" gives 1, "5.4.0" gives 0 and "6.1" gives 0, and text without
   two numbers after the prefix gives -1. */
int poolbay_internal_kernel_is_legacy(const char *version_text)
{
    unsigned major = 0, minor = 0;
    if (NULL == version_text || 2 != sscanf(version_text, "Linux version %u.%u", &major, &minor))
        return -1;
    return (major > 5 || (5 == major && minor > 3)) ? 0 : 1;
}

void poolbay_internal_set_proc_version_path(const char *path)
{
    /* A null path restores the default. Because the probe runs once, a later change has no effect. */
    proc_version_path = path ? path : "/proc/version";
}

/* clock_nanosleep returns its error number rather than setting errno, so EINTR is tested on the
   return value and the same absolute deadline is reused. */
static void sleep_realtime_until_sec(time_t sec)
{
    struct timespec ts = {sec, 0};
    int retsleep;
    do {
        retsleep = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, NULL);
    } while (EINTR == retsleep);
    POOLBAY_ASSERT(!retsleep);
}

/* TAI minus CLOCK_MONOTONIC, from the narrowest of 20 bracketed readings. */
static int64_t measure_tai_monotonic_offset(void)
{
    struct timespec clock_temp;
    /* These first reads stop the process if any of the three clocks cannot be read, so the
       unchecked reads in the loop below can rely on them. */
    POOLBAY_ASSERT(!clock_gettime(CLOCK_REALTIME, &clock_temp));
    POOLBAY_ASSERT(!clock_gettime(CLOCK_MONOTONIC, &clock_temp));
    POOLBAY_ASSERT(!clock_gettime(CLOCK_TAI, &clock_temp));

    int64_t best_width = INT64_MAX;
    int used = 0;
    int64_t offset = 0;
    /* Each pass brackets one TAI read between realtime and monotonic reads. The narrowest
       monotonic span (m2 - m1) wins, as long as r2 and r3 fall in the same second and the whole
       pass spans at most one second. */
    for (int pass = 0; pass < 20; ++pass) {
        struct timespec r1, m1, r2, t, r3, m2, r4;
        cpu_relax();
        clock_gettime(CLOCK_REALTIME, &r1);
        clock_gettime(CLOCK_MONOTONIC, &m1);
        clock_gettime(CLOCK_REALTIME, &r2);
        clock_gettime(CLOCK_TAI, &t);
        clock_gettime(CLOCK_REALTIME, &r3);
        clock_gettime(CLOCK_MONOTONIC, &m2);
        clock_gettime(CLOCK_REALTIME, &r4);
        const int64_t width = memtime_timespec_to_nano(m2) - memtime_timespec_to_nano(m1);
        if (!(width < best_width && r4.tv_sec - r1.tv_sec <= 1 && r2.tv_sec == r3.tv_sec))
            continue;
        /* The last or first second of a UTC day may hold a leap second:
         * wait until it is over and measure again. */
        const int64_t d1 = ((int64_t)r1.tv_sec + 1) % 86400;
        /* (sec + 1) % 86400 is 0 for the last second of a UTC day and 1 for the first second of
           the next day. */
        const int64_t d4 = ((int64_t)r4.tv_sec + 1) % 86400;
        if (d1 == 0 || d1 == 1 || d4 == 0 || d4 == 1) {
            /* Sleeps to the next odd second after r4. For example, r4 = 86399 wakes at 86401, past
               the day's first second. */
            sleep_realtime_until_sec((r4.tv_sec + 1) | 1);
            continue;
        }
        /* Because TAI and realtime share their nanoseconds, t.tv_sec - r3.tv_sec is the
           whole-second TAI-UTC. The midpoint of r2 and r3, taken with r3's seconds, minus the
           midpoint of m1 and m2 adds realtime minus monotonic, giving TAI minus monotonic. */
        struct timespec r2s = {r3.tv_sec, r2.tv_nsec};
        best_width = width;
        used = 1;
        offset = ((int64_t)t.tv_sec - (int64_t)r3.tv_sec) * NANO_PER_SEC +
                 ((memtime_timespec_to_nano(r2s) + memtime_timespec_to_nano(r3)) -
                  (memtime_timespec_to_nano(m1) + memtime_timespec_to_nano(m2))) / 2;
    }
    /* Stops the process when every one of the 20 passes was rejected. */
    POOLBAY_ASSERT_TEXT(used, "clock_gettime bad timing");
    return offset;
}

/* The kernel's TAI offset is 0 when no time daemon set it (usual in
 * containers); CLOCK_TAI then reads UTC. */
static int kernel_tai_offset_is_zero(void)
{
    /* A failed read counts as a nonzero offset, so no table correction is applied in that case. */
    struct timespec r1, t, r2;
    if (clock_gettime(CLOCK_REALTIME, &r1) || clock_gettime(CLOCK_TAI, &t) ||
        clock_gettime(CLOCK_REALTIME, &r2))
        return 0;
    const int64_t mid = (memtime_timespec_to_nano(r1) + memtime_timespec_to_nano(r2)) / 2;
    const int64_t diff = memtime_timespec_to_nano(t) - mid;
    /* The kernel's offset is a whole number of seconds, so any TAI reading within half a second of
       the realtime midpoint means the offset is 0. */
    return diff > -500000000LL && diff < 500000000LL;
}

/* TAI-UTC from the leap-second table where the kernel does not know it, so
 * that this process's TAI agrees with a correctly configured host. */
static int64_t leap_correction_nano(void)
{
    if (!kernel_tai_offset_is_zero())
        return 0;
    /* secure_getenv yields null in secure-execution mode, so such a process always uses the
       default table. An empty value also falls back to the default. */
    const char *path = secure_getenv(POOLBAY_LEAPSECONDS_ENV);
    if (NULL == path || '\0' == path[0])
        path = POOLBAY_LEAPSECONDS_DEFAULT;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int tai_minus_utc = 0;
    if (0 != poolbay_leapseconds_tai_utc(path, (int64_t)now.tv_sec, &tai_minus_utc)) {
        fprintf(stderr,
                "poolbay: warning: the kernel's TAI offset is 0 and the leap-second table %s "
                "cannot be read: TAI reads as UTC\n",
                path);
        return 0;
    }
    fprintf(stderr,
            "poolbay: warning: the kernel's TAI offset is 0: adding TAI-UTC = %d s from %s\n",
            tai_minus_utc, path);
    /* For example, a table value of 37 returns 37000000000 ns. */
    return (int64_t)tai_minus_utc * NANO_PER_SEC;
}

static void clock_gettime_tai_init(void)
{
    FILE *fp = fopen(proc_version_path, "re");
    POOLBAY_ASSERT(NULL != fp);
    char text[256] = "";
    if (NULL == fgets(text, sizeof text, fp))
        text[0] = '\0';
    fclose(fp);
    const int legacy = poolbay_internal_kernel_is_legacy(text);
    /* An unreadable or unparsable version text stops the process here. */
    const int retval = legacy < 0 ? 0 : 2;
    POOLBAY_ASSERT(2 == retval);

    int64_t offset = 0;
    int clkid = CLOCK_TAI;
    if (legacy) {
        offset = measure_tai_monotonic_offset();
        clkid = CLOCK_MONOTONIC;
    }
    clock_tai_leap_correction_nano = leap_correction_nano();
    offset += clock_tai_leap_correction_nano;

    clock_tai_monotonic_offset_nano = offset;
    memtime_nano_to_timespec(offset, &clock_tai_monotonic_offset);
    clock_tai_monotonic_id = clkid;
    /* Reads go straight to CLOCK_TAI only on a newer kernel with no correction. Any nonzero offset
       routes them through the adding routine. */
    clock_gettime_tai_rtn = (legacy || 0 != offset) ? clock_gettime_tai_legacy
                                                    : clock_gettime_tai_direct;

    struct timespec clock_temp;
    /* Stops the process if the chosen routine cannot read its clock. */
    POOLBAY_ASSERT(!clock_gettime_tai_rtn(CLOCK_TAI, &clock_temp));
}

static inline void clock_probe(void)
{
    /* Once per process: concurrent first callers wait for one measurement
     * and all use it. */
    pthread_once(&clock_gettime_tai_once, clock_gettime_tai_init);
}

/* The probe must run first: clock_gettime_tai_rtn stays null until clock_gettime_tai_init sets it. */
int memtime_tai_timespec(struct timespec *ts)
{
    clock_probe();
    return clock_gettime_tai_rtn(CLOCK_TAI, ts);
}

static int64_t tai_now_nano(void)
{
    struct timespec ts;
    memtime_tai_timespec(&ts);
    return memtime_timespec_to_nano(ts);
}

double memtime_tai_sec(void)
{
    struct timespec ts;
    memtime_tai_timespec(&ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* This is the value that sleeps subtract from a TAI deadline to get a time on
   clock_tai_monotonic_id. */
int64_t memtime_tai_clock_gettime_offset_nano(void)
{
    clock_probe();
    return clock_tai_monotonic_offset_nano;
}

int memtime_tai_clock_gettime_clkid(void)
{
    clock_probe();
    return clock_tai_monotonic_id;
}

int64_t poolbay_internal_tai_leap_correction_nano(void)
{
    clock_probe();
    return clock_tai_leap_correction_nano;
}

int64_t memtime_tai_waituntil_precision_scratch_init(void) { return 1; }

/* ---- waits -------------------------------------------------------------- */

/* Absolute sleep until the TAI time wake (ns); interrupted sleeps resume
 * with the same deadline. */
static void sleep_until_tai_nano(int64_t wake)
{
    clock_probe();
    struct timespec ts;
    /* Converts the TAI deadline to the underlying clock. For example, with an offset of 37e9 ns, a
       wake of 100e9 sleeps until 63e9 on that clock. */
    memtime_nano_to_timespec(sat_sub(wake, clock_tai_monotonic_offset_nano), &ts);
    int retsleep;
    do {
        retsleep = clock_nanosleep(clock_tai_monotonic_id, TIMER_ABSTIME, &ts, NULL);
    } while (EINTR == retsleep);
    POOLBAY_ASSERT(!retsleep);
}

/* The lead only grows, and only while 30 times it stays below the limit. */
static void lead_grow(int64_t *lead, int64_t rem, int64_t maxlead)
{
    /* Only a late wake-up (rem < 0) grows the lead, and it grows by the lateness. For example,
       lead 1000 and rem -500 give 1500, kept only if 45000 < maxlead, so a maxlead of 0 never lets
       it grow. */
    if (rem >= 0)
        return;
    const int64_t newlead = sat_sub(*lead, rem);
    int64_t times30;
    if (!__builtin_mul_overflow(newlead, (int64_t)30, &times30) && times30 < maxlead)
        *lead = newlead;
}

void memtime_tai_waituntil_nano(int64_t target_tai_nano, int64_t *plead, int64_t maxlead_nano)
{
    int64_t lead = 0;
    /* The lead is used only when the caller passes one and the thread has a real-time priority;
       otherwise this is a plain absolute sleep. */
    if (NULL != plead && 0 != poolbay_affinity_get_priority()) {
        lead = *plead;
        const int64_t now = tai_now_nano();
        /* If the target is already within the lead, the remaining time is spun without sleeping. A
           zero lead means a deadline that has already passed. */
        if (now >= sat_sub(target_tai_nano, lead)) {
            if (0 != lead)
                memcpu_spindelay_nano(sat_sub(target_tai_nano, now));
            return;
        }
        sleep_until_tai_nano(sat_sub(target_tai_nano, lead));
    } else {
        const int64_t now = tai_now_nano();
        if (now >= target_tai_nano)
            return;
        sleep_until_tai_nano(target_tai_nano);
    }
    /* *plead is written only after a sleep and spin with a nonzero lead. */
    if (0 == lead)
        return;
    const int64_t rem = sat_sub(target_tai_nano, tai_now_nano());
    memcpu_spindelay_nano(rem);
    lead_grow(&lead, rem, maxlead_nano);
    *plead = lead;
}

void memtime_tai_waituntil_sec(double target_tai_sec, int64_t *plead, double maxlead_sec)
{
    /* A NaN target can never be reached nor passed: do not wait for it. */
    if (isnan(target_tai_sec))
        return;
    /* A NaN limit becomes 0, so the lead can never grow. */
    const int64_t maxlead = isnan(maxlead_sec) ? 0 : sec_to_nano_saturated(maxlead_sec);
    memtime_tai_waituntil_nano(sec_to_nano_saturated(target_tai_sec), plead, maxlead);
}

/* ---- control loop ------------------------------------------------------- */

int memcontrol_loop(int64_t interval_nano, int64_t start_tai_nano, bool precise,
                    void *context, memcontrol_rtn init, memcontrol_rtn iteration_rtn,
                    memcontrol_rtn cleanup)
{
    /* A nonzero init result is returned at once, and cleanup is not called in that case. */
    POOLBAY_ASSERT(NULL != iteration_rtn && interval_nano >= 0 && start_tai_nano >= 0);

    if (NULL != init) {
        const int ret = init(context);
        if (0 != ret)
            return ret;
    }

    /* Spinning only pays on a real-time thread. */
    int64_t lead = (precise && 0 != interval_nano && 0 != poolbay_affinity_get_priority()) ? 1 : 0;

    int first = 1;
    int ret;
    for (;;) {
        /* With no interval and no start time, no wait happens and iterations run back to back. */
        if ((first && 0 != start_tai_nano) || interval_nano > 0) {
            const int64_t now = tai_now_nano();
            int64_t p;
            if (first && 0 != start_tai_nano) {
                /* A future start is rounded up to the grid, with start itself counting if it lies
                   on the grid. For example, interval 1000 and start 5000 give 4999, then 5000;
                   start 5200 gives 5199, then 6000. */
                p = start_tai_nano > now ? start_tai_nano - 1 : sat_add(now, lead + 1);
                if (interval_nano > 0)
                    p = sat_add(p, interval_nano - memtime_remint64(p, interval_nano));
            } else {
                /* The next grid point strictly after now: never "now" itself,
                 * even when it lies exactly on the grid. */
                const int64_t q = sat_add(now, lead + 1);
                /* For example, now 5000, lead 1 and interval 1000 give q = 5002, and p = 5002 +
                   1000 - 2 = 6000. */
                p = sat_add(q, interval_nano - memtime_remint64(q, interval_nano));
            }
            /* Sleeps until the lead before the grid point and then spins the rest, so the
               iteration begins as close to p as the spin allows. */
            sleep_until_tai_nano(sat_sub(p, lead));
            if (0 != lead) {
                const int64_t rem = sat_sub(p, tai_now_nano());
                memcpu_spindelay_nano(rem);
                lead_grow(&lead, rem, interval_nano);
            }
        }
        first = 0;
        ret = iteration_rtn(context);
        if (0 != ret)
            break;
    }

    /* Cleanup runs after a nonzero iteration result, its own result is ignored, and the
       iteration's value is returned. */
    if (NULL != cleanup)
        (void)cleanup(context);
    return ret;
}
