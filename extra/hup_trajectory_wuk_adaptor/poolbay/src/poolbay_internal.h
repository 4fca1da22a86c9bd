/* Internal hooks of poolbay, for its own sources and tests only. */
#ifndef POOLBAY_INTERNAL_H
#define POOLBAY_INTERNAL_H

#include "poolbay.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Processor choice of poolbay_affinity_init over a set of allowed processor
 * numbers (allowed[i] != 0 means processor i may be used, n entries):
 * the processor, or -1. */
int poolbay_internal_choose_cpu(const unsigned char *allowed, int n, int cpuIndex);

/* Builds a frequency table (Hz per processor number) from a cpuinfo-format
 * file; *count = last processor number + 1. Malformed input stops the
 * process, as it does for /proc/cpuinfo. Caller frees. */
double *poolbay_internal_cpufreq_table_read(const char *path, int *count);

/* The calling thread's time-stamp state. */
void poolbay_internal_cpu_state(double *freqHz, uint64_t *freqScale, uint64_t *gigaScale,
                                uint32_t *freqkHz);

/* Kernel version text ("Linux version 5.3.18 ...") -> 1 legacy (5.3 or older,
 * monotonic clock plus a measured offset), 0 direct CLOCK_TAI, -1 unreadable. */
int poolbay_internal_kernel_is_legacy(const char *version_text);

/* Path read in place of /proc/version by the clock probe. Only effective
 * before the first TAI read of the process. */
void poolbay_internal_set_proc_version_path(const char *path);

/* TAI-UTC seconds added to the kernel's TAI clock by the probe (0 when the
 * kernel's own offset was used). Probes first. */
int64_t poolbay_internal_tai_leap_correction_nano(void);

/* The number check of the option parser: 1 when text is not a valid number
 * (end = where strtol/strtod stopped). */
int poolbay_internal_isinvalidnumber(const char *text, const char *end);

#ifdef __cplusplus
}
#endif

#endif
