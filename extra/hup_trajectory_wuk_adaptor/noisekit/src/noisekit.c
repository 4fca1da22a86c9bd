/* Gaussian noise by the Box-Muller transform on libc's rand(). */
#include "noisekit.h"

#include <math.h>
#include <stdlib.h>

/* The second value of the last Box-Muller pair; NaN = empty. */
static double randomgaussstandard_storedval = NAN;

/* Draws a pair: stores one value, returns the other. */
static double randomgaussstandardpair_store_ret(void)
{
    /* In double arithmetic: rand() + 1 would overflow int at RAND_MAX.
     * Both lie strictly between 0 and 1, so the logarithm is finite. */
    const double u1 = ((double)rand() + 1.0) / 2147483649.0;
    const double u2 = ((double)rand() + 1.0) / 2147483649.0;
    const double r = sqrt(-2.0 * log(u1));
    const double a = 6.283185307179586 * u2;
    randomgaussstandard_storedval = r * sin(a);
    return r * cos(a);
}

static double randomgaussstandard(void)
{
    if (!isnan(randomgaussstandard_storedval)) {
        const double z = randomgaussstandard_storedval;
        randomgaussstandard_storedval = NAN;
        return z;
    }
    return randomgaussstandardpair_store_ret();
}

double randomgauss(double mean, double sigma)
{
    const double z = randomgaussstandard();
    return sigma * z + mean;
}

double randomgausslimit(double mean, double sigma, double limit)
{
    if (0.0 == sigma)
        return mean;
    double z = randomgaussstandard();
    if (limit > 0.0) {
        if (fabs(z) > limit)
            z = copysign(limit, z);
    } else if (limit < 0.0) {
        /* A tiny limit would redraw almost forever: after the cap the value
         * is clipped, which keeps it inside the limit. */
        int redraws = 0;
        while (fabs(z) > -limit) {
            if (++redraws > NOISEKIT_REDRAW_MAX) {
                z = copysign(-limit, z);
                break;
            }
            z = randomgaussstandard();
        }
    }
    return mean + sigma * z;
}
