/*
 * noisekit: normally distributed random numbers (Box-Muller on libc's rand).
 *
 * The library never seeds rand(): every process draws the same sequence
 * unless the program seeds it. Not safe for concurrent use (one process-wide
 * cached value; rand() is process-wide).
 */
#ifndef NOISEKIT_H
#define NOISEKIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Redraws allowed for one value of randomgausslimit with a negative limit;
 * after that the value is clipped to the limit (only reached when the limit
 * is tiny). */
#define NOISEKIT_REDRAW_MAX 1000

/* mean + sigma * z, z standard normal. A sigma of 0 still uses up a value. */
double randomgauss(double mean, double sigma);

/*
 * mean + sigma * z with z limited:
 *   limit > 0: |z| clipped to limit (sign kept);
 *   limit < 0: z redrawn while |z| > -limit (truncated normal);
 *   limit 0 or NaN: no limit.
 * sigma 0 returns mean without using up a value.
 */
double randomgausslimit(double mean, double sigma, double limit);

#ifdef __cplusplus
}
#endif

#endif
