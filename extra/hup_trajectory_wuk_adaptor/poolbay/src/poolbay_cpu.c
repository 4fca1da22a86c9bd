/* CPU pinning, SCHED_FIFO priority and the time-stamp counter. */
#define _GNU_SOURCE
#include "poolbay_internal.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
static inline uint64_t tsc_read(void) { return __rdtsc(); }
static inline void cpu_pause(void) { _mm_pause(); }
#elif defined(__aarch64__)
static inline uint64_t tsc_read(void)
{
    uint64_t v;
    /* The isb keeps the counter read from being taken ahead of earlier instructions; cntvct_el0 is
       the virtual counter, read in place of the x86 time-stamp counter. */
    __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(v));
    return v;
}
static inline void cpu_pause(void) { __asm__ volatile("yield"); }
#else
#error "poolbay needs a time-stamp counter"
#endif

/* Per-thread state: each real-time thread sets up its own. */
static _Thread_local int cpuIx_affinity = -1;
/* These values are thread-local, so every conversion and spin delay below uses the frequency set
   by poolbay_affinity_init in the calling thread; in a thread that never called it, cpuFreqkHz
   stays 0 and those functions assert. */
static _Thread_local int sched_realtimeprio = 0;
static _Thread_local double cpuFreqHz = 0;
static _Thread_local uint64_t cpuFreqScale = 0;
static _Thread_local uint64_t cpuGigaScale = 0;
static _Thread_local uint32_t cpuFreqkHz = 0;

/* Process-wide: built once, published by compare-and-swap. */
static _Atomic(double *) coreFreqTable_Inst = NULL;
static _Atomic int coreCount_Inst = 0;
/* When nonzero, poolbay_affinity_init uses this frequency instead of the table, for every thread
   that initializes after it is stored. */
static _Atomic uint32_t debug_override_freqkHz = 0;

#define POOLBAY_CPU_SETSIZE 1024

double *poolbay_internal_cpufreq_table_read(const char *path, int *count)
{
    /* The table has room for POOLBAY_CPU_SETSIZE processors and starts zeroed, so a processor with
       no bogomips line reads as 0 Hz. */
    double *tscfreqtab = calloc(POOLBAY_CPU_SETSIZE, sizeof(double));
    POOLBAY_ASSERT(tscfreqtab);
    FILE *fp = fopen(path, "r");
    POOLBAY_ASSERT_TEXT(fp, "no frequency");

    char line[128];
    int cpuIx = -1;
    while (fgets(line, sizeof line, fp)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] != '\n') {
            /* The rest of an over-long line is not scanned. */
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n')
                ;
        }
        char word[24];
        double val;
        /* Only lines of the form "word : number" count; for a line like "model name : x", %23s
           stops at "model" and the colon does not match, so the line is skipped. */
        if (2 != sscanf(line, "%23s : %lf", word, &val))
            continue;
        if (0 == strcmp(word, "processor")) {
            /* Processor numbers must strictly increase, so after the loop cpuIx is the highest one
               and each bogomips line belongs to the processor line before it. */
            POOLBAY_ASSERT_TEXT(val > cpuIx && val < CPU_SETSIZE, "val>cpuIx && val < CPU_SETSIZE");
            cpuIx = (int)val;
        } else if (0 == strcmp(word, "bogomips")) {
            POOLBAY_ASSERT(cpuIx >= 0);
            POOLBAY_ASSERT_TEXT(val > 0 && val < 120000, "val>0 && val < 120000");
            /* For example, a bogomips of 4800.00 stores 4800 * 500000 = 2.4e9 Hz. */
            tscfreqtab[cpuIx] = val * 500000.0;
        }
    }
    POOLBAY_ASSERT(!ferror(fp));
    fclose(fp);
    POOLBAY_ASSERT(cpuIx >= 0);
    /* The table is cut down to entries 0..cpuIx, and *count gives that length to the caller, who
       owns the memory. */
    double *shortened = realloc(tscfreqtab, (size_t)(cpuIx + 1) * sizeof(double));
    POOLBAY_ASSERT(shortened);
    *count = cpuIx + 1;
    return shortened;
}

static void coreFreqTable_internal(void)
{
    if (atomic_load(&coreFreqTable_Inst))
        return;
    int count = 0;
    double *tab = poolbay_internal_cpufreq_table_read("/proc/cpuinfo", &count);
    double *expected = NULL;
    /* Concurrent builders each build a table; one wins, the others free theirs. */
    if (!atomic_compare_exchange_strong(&coreFreqTable_Inst, &expected, tab))
        free(tab);
    int zero = 0;
    /* The count is stored only while it is still 0, so the first builder to get here sets it. */
    atomic_compare_exchange_strong(&coreCount_Inst, &zero, count);
}

/* For example, with processors 0, 1 and 3 allowed: 2 gives -1 (not allowed), -1 gives 3, -2 gives
   1, -3 gives 0 and -4 gives -1. */
int poolbay_internal_choose_cpu(const unsigned char *allowed, int n, int cpuIndex)
{
    if (cpuIndex >= 0) {
        if (cpuIndex >= POOLBAY_CPU_SETSIZE || cpuIndex >= n || !allowed[cpuIndex])
            return -1;
        return cpuIndex;
    }
    /* -1 is the highest allowed processor, -2 the next lower one, ...
     * An index below -n names none; checking it first also keeps the
     * negation below from overflowing for INT_MIN. */
    if (cpuIndex < -n)
        return -1;
    int want = -cpuIndex;
    for (int i = n - 1; i >= 0; --i) {
        /* want counts down once per allowed processor, scanning from the top, so the |cpuIndex|-th
           allowed one is returned. */
        if (allowed[i] && 0 == --want)
            return i;
    }
    return -1;
}

int poolbay_affinity_init(int cpuIndex, int realtimeprio)
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    POOLBAY_ASSERT_TEXT(0 == sched_getaffinity(0, sizeof(cpu_set_t), &cores),
                        "get available Cores");

    unsigned char allowed[POOLBAY_CPU_SETSIZE];
    for (int i = 0; i < POOLBAY_CPU_SETSIZE; ++i)
        allowed[i] = CPU_ISSET(i, &cores) ? 1 : 0;
    /* The choice is limited to the processors the thread is allowed to run on now. */
    int cpu = poolbay_internal_choose_cpu(allowed, POOLBAY_CPU_SETSIZE, cpuIndex);
    if (cpu < 0)
        return POOLBAY_AFFINITY_NO_CPU;

    CPU_ZERO(&cores);
    CPU_SET(cpu, &cores);
    POOLBAY_ASSERT_TEXT(0 == sched_setaffinity(0, sizeof(cpu_set_t), &cores), "set affinity");
    cpu_set_t corei;
    CPU_ZERO(&corei);
    /* Reading the mask back confirms that the thread is now bound to exactly the one chosen
       processor. */
    POOLBAY_ASSERT(0 == sched_getaffinity(0, sizeof (cpu_set_t), &corei));
    POOLBAY_ASSERT(CPU_EQUAL(&cores, &corei));
    cpuIx_affinity = cpu;

    uint32_t override = atomic_load(&debug_override_freqkHz);
    if (0 != override) {
        printf("Debug: Timestamp Freq=%u kHz\n", cpuFreqkHz);
        cpuFreqkHz = override;
        printf("Debug: Override  Freq=%u kHz\n", cpuFreqkHz);
        cpuFreqHz = (double)cpuFreqkHz * 1000.0;
    } else {
        coreFreqTable_internal();
        /* The table is indexed by the chosen processor: a negative cpuIndex
         * would read before its start. */
        int cpuIndexChosen = cpu;
        int coreCount = atomic_load(&coreCount_Inst);
        POOLBAY_ASSERT_TEXT(cpuIndexChosen < coreCount, "cpuIndex < coreCount_Inst");
        cpuFreqHz = atomic_load(&coreFreqTable_Inst)[cpuIndexChosen];
        cpuFreqkHz = (uint32_t)(cpuFreqHz / 1000.0);
    }

    cpuGigaScale = 1000000000ull;
    /* If the value is at least 2^34 Hz, both scales are halved together. For example, at 2e10 Hz,
       lz is 29 and the shift is 1, so F becomes 1e10 and G becomes 5e8. G*F is then 5e18, which
       fits in 64 bits, whereas 2e10*1e9 would not. */
    cpuFreqScale = (uint64_t)cpuFreqkHz * 1000ull;
    if (0 != cpuFreqScale) {
        int lz = __builtin_clzll(cpuFreqScale);
        if (lz < 30) {
            /* Keep the products of the integer conversions inside 64 bits. */
            int shift = (31 - lz) / 2;
            cpuFreqScale >>= shift;
            cpuGigaScale >>= shift;
        }
    }

    if (0 != override) {
        printf("Debug: Timestamp cpuFreqHz=%.0f\n", cpuFreqHz);
        printf("Debug: Timestamp cpuFreqScale=%lu\n", (unsigned long)cpuFreqScale);
        printf("Debug: Timestamp cpuGigaScale=%lu\n", (unsigned long)cpuGigaScale);
    }

    if (0 == realtimeprio)
        return POOLBAY_AFFINITY_OK;
    POOLBAY_ASSERT(realtimeprio <= sched_get_priority_max(SCHED_FIFO) && realtimeprio >= sched_get_priority_min(SCHED_FIFO));
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = realtimeprio;
    /* A refused priority is returned as a code, not asserted. By this point the affinity and
       frequency are already set. */
    if (0 != pthread_setschedparam(pthread_self(), SCHED_FIFO, &param))
        return POOLBAY_AFFINITY_PRIO_REFUSED;
    sched_realtimeprio = realtimeprio;
    return POOLBAY_AFFINITY_OK;
}

int poolbay_affinity_get_coreIx(void) { return cpuIx_affinity; }

int poolbay_affinity_get_priority(void) { return sched_realtimeprio; }

void memcpu_debug_override_freqkHz(uint32_t kHz) { atomic_store(&debug_override_freqkHz, kHz); }

void poolbay_internal_cpu_state(double *freqHz, uint64_t *freqScale, uint64_t *gigaScale,
                                uint32_t *freqkHz)
{
    *freqHz = cpuFreqHz;
    *freqScale = cpuFreqScale;
    *gigaScale = cpuGigaScale;
    *freqkHz = cpuFreqkHz;
}

uint64_t memcpu_timestamp_to_nano(uint64_t memcpu_timestamp)
{
    POOLBAY_ASSERT(0 != cpuFreqkHz);
    const uint64_t F = cpuFreqScale, G = cpuGigaScale, t = memcpu_timestamp;
    /* Splitting t into whole periods and a remainder keeps every product below G*F. For example,
       with F=2.4e9, G=1e9 and t=3.6e9, the result is 1e9*1 + 1e9*1.2e9/2.4e9 = 1.5e9 ns. */
    return G * (t / F) + G * (t % F) / F;
}

uint64_t memcpu_timestamp_from_nano(int64_t memcpu_timestamp_nano)
{
    POOLBAY_ASSERT(0 != cpuFreqkHz && memcpu_timestamp_nano >= 0);
    const uint64_t F = cpuFreqScale, G = cpuGigaScale, n = (uint64_t)memcpu_timestamp_nano;
    /* This is the same split in the other direction: whole seconds of nanoseconds times F, plus
       the scaled remainder. */
    return F * (n / G) + F * (n % G) / G;
}

double memcpu_timestamp_to_sec(uint64_t memcpu_timestamp)
{
    POOLBAY_ASSERT(0 != cpuFreqkHz);
    return (double)memcpu_timestamp / cpuFreqHz;
}

uint64_t memcpu_timestamp_from_sec(double memcpu_timestamp_sec)
{
    POOLBAY_ASSERT(0 != cpuFreqkHz && memcpu_timestamp_sec >= 0);
    return (uint64_t)(memcpu_timestamp_sec * cpuFreqHz);
}

uint64_t memcpu_timestamp_freq(void)
{
    POOLBAY_ASSERT(0 != cpuFreqkHz);
    return (uint64_t)cpuFreqHz;
}

uint64_t memcpu_timestamp_read(void) { return tsc_read(); }

static void spin_ticks(uint64_t ticks)
{
    const uint64_t t0 = tsc_read();
    do {
        cpu_pause();
    } while (tsc_read() - t0 < ticks);
}

void memcpu_spindelay_raw(uint64_t memcpu_timestamp)
{
    POOLBAY_ASSERT(0 != cpuFreqkHz);
    spin_ticks(memcpu_timestamp);
}

void memcpu_spindelay_nano(int64_t nano)
{
    /* Zero or negative delays return at once, before the frequency check, so they work even in a
       thread that has not initialized. */
    if (nano <= 0)
        return;
    POOLBAY_ASSERT(0 != cpuFreqkHz);
    uint64_t ticks;
    /* Delays of 149999 ns or less use the double product. For example, 1000 ns at 2.4e9 Hz gives
       2400 ticks. Longer delays use the integer conversion. */
    if (nano > 149999)
        ticks = memcpu_timestamp_from_nano(nano);
    else
        ticks = (uint64_t)((double)nano * cpuFreqHz / 1e9);
    spin_ticks(ticks);
}

void memcpu_spindelay_sec(double sec)
{
    /* Written as !(sec > 0), the test also returns on NaN. */
    if (!(sec > 0))
        return;
    POOLBAY_ASSERT(0 != cpuFreqkHz);
    const double ticks = sec * cpuFreqHz;
    /* Converting a double at or above 2^64 to uint64_t is undefined behavior, so those delays are
       clamped to UINT64_MAX ticks. */
    spin_ticks(ticks >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)ticks);
}
