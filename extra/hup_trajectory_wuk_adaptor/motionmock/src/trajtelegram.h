/*
 * Trajectory files and the axis command telegrams built from them, shared by
 * the trajectory players (motionmock, trajcmd).
 *
 * A trajectory file is text; each line ends with LF, CR or CR LF. Empty lines
 * and lines beginning with "#" are skipped; every other line holds exactly
 * three finite numbers separated by white space: the due time (TAI seconds),
 * the altitude and the azimuth (radians), optionally followed by white space.
 *
 * C11; links QE_GAN_Interface and libc/libm only.
 */
#ifndef TRAJTELEGRAM_H
#define TRAJTELEGRAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "QE_GAN_Interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One set-point of both axes (24 bytes, doubles in host order). This is also
 * the record motionmock passes between its threads, so the order is fixed:
 * 0 due time (TAI s), 8 azimuth (rad), 16 altitude (rad). */
typedef struct trajtelegram_point {
  double time; /* TAI seconds */
  double az;   /* radians */
  double alt;  /* radians */
} trajtelegram_point;

QE_GAN_STATIC_ASSERT(sizeof(trajtelegram_point) == 24, "point record is 24 bytes");
QE_GAN_STATIC_ASSERT(offsetof(trajtelegram_point, az) == 8, "azimuth at 8");
QE_GAN_STATIC_ASSERT(offsetof(trajtelegram_point, alt) == 16, "altitude at 16");

/* Results of trajtelegram_readline. */
enum {
  TRAJTELEGRAM_LINE = 0,  /* a line, its end removed */
  TRAJTELEGRAM_EOF = -1,  /* end of input before any character */
  TRAJTELEGRAM_NOEND = -2 /* no line end within size - 1 characters, or end
                             of input inside the line */
};

/*
 * Reads one line into buf (size bytes, at least 2). A line ends with LF, CR or
 * CR LF; the line end must come within size - 1 characters (it counts as one
 * of them). On TRAJTELEGRAM_LINE buf holds the line without its end,
 * null-terminated. After TRAJTELEGRAM_NOEND the stream stands somewhere inside
 * the over-long line.
 */
int trajtelegram_readline(FILE* fp, char* buf, size_t size);

/* Results of trajtelegram_parse_line. */
enum {
  TRAJTELEGRAM_POINT = 0, /* *point filled */
  TRAJTELEGRAM_SKIP = 1,  /* empty or comment line */
  TRAJTELEGRAM_BAD = -1   /* not exactly three finite numbers */
};

/*
 * Parses one line (without its line end) as "time altitude azimuth".
 * NaN and infinite values are refused: they would reach the axes.
 */
int trajtelegram_parse_line(const char* line, trajtelegram_point* point);

/*
 * True when period (s) can space a grid: positive, finite and a normal
 * number. Below that (a denormal difference of two times) the number of grid
 * steps in a second is no longer finite.
 */
bool trajtelegram_period_ok(double period);

/*
 * Raises x (TAI s) to the next multiple of period (s) when period > 0; x is
 * kept when it already is one. For periods below one second the multiples are
 * counted from the whole second of x (the remainder is taken on the fraction
 * of x), which keeps the grid exact for large TAI times.
 */
double trajtelegram_grid_up(double x, double period);

/*
 * Fills an axis command telegram from two consecutive set-points a and b:
 * per axis RefTime0/RefPos0 from a, RefTime1/RefPos1 from b,
 * Axis_Command_DummyA = commanded, Axis_Command_DummyB = 0.
 */
void trajtelegram_fill(AzAlt_Command* cmd, bool commanded, const trajtelegram_point* a,
                       const trajtelegram_point* b);

#ifdef __cplusplus
}
#endif

#endif /* TRAJTELEGRAM_H */
