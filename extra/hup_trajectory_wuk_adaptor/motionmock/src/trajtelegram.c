/* Trajectory lines and axis command telegrams shared by the trajectory players. */
#include "trajtelegram.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

int trajtelegram_readline(FILE* fp, char* buf, size_t size) {
  size_t n = 0;
  for (;;) {
    int c = getc(fp);
    if (EOF == c) {
      buf[n] = '\0';
      return 0 == n ? TRAJTELEGRAM_EOF : TRAJTELEGRAM_NOEND;
    }
    if ('\n' == c || '\r' == c) {
      if ('\r' == c) {
        /* CR LF is one line end. */
        int next = getc(fp);
        if ('\n' != next && EOF != next) {
          ungetc(next, fp);
        }
      }
      buf[n] = '\0';
      return TRAJTELEGRAM_LINE;
    }
    /* The line end itself needs one of the size - 1 characters. */
    if (n + 2 >= size) {
      buf[n] = '\0';
      return TRAJTELEGRAM_NOEND;
    }
    buf[n++] = (char)c;
  }
}

int trajtelegram_parse_line(const char* line, trajtelegram_point* point) {
  if ('\0' == line[0] || '#' == line[0]) {
    return TRAJTELEGRAM_SKIP;
  }
  double t = 0.0;
  double alt = 0.0;
  double az = 0.0;
  int used = -1;
  /* The line must be used up: three numbers, then nothing but white space. */
  if (3 != sscanf(line, "%lf %lf %lf %n", &t, &alt, &az, &used) || used < 0 || '\0' != line[used]) {
    return TRAJTELEGRAM_BAD;
  }
  if (!isfinite(t) || !isfinite(alt) || !isfinite(az)) {
    return TRAJTELEGRAM_BAD;
  }
  point->time = t;
  point->az = az;
  point->alt = alt;
  return TRAJTELEGRAM_POINT;
}

bool trajtelegram_period_ok(double period) { return period > 0.0 && isnormal(period); }

double trajtelegram_grid_up(double x, double period) {
  if (!(period > 0.0) || !isfinite(x) || !isfinite(period)) {
    return x;
  }
  const double base = period < 1.0 ? floor(x) : 0.0;
  const double q = (x - base) / period;
  /* A quotient a rounding error above a whole number lies on the grid. */
  if (q - floor(q) < 1e-9) {
    return x;
  }
  return base + ceil(q) * period;
}

void trajtelegram_fill(AzAlt_Command* cmd, bool commanded, const trajtelegram_point* a,
                       const trajtelegram_point* b) {
  memset(cmd, 0, sizeof(*cmd));
  cmd->Az.Axis_Command_DummyA = commanded;
  cmd->Az.Axis_Command_DummyB = false;
  cmd->Az.RefTime0 = a->time;
  cmd->Az.RefPos0 = a->az;
  cmd->Az.RefTime1 = b->time;
  cmd->Az.RefPos1 = b->az;
  cmd->Alt.Axis_Command_DummyA = commanded;
  cmd->Alt.Axis_Command_DummyB = false;
  cmd->Alt.RefTime0 = a->time;
  cmd->Alt.RefPos0 = a->alt;
  cmd->Alt.RefTime1 = b->time;
  cmd->Alt.RefPos1 = b->alt;
}
