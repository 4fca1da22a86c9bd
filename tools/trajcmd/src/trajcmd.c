/*
 * trajcmd: a test tool that plays a trajectory file as axis command telegrams
 * into "AzAlt_Cmd". Unlike motionmock it does not subscribe "AzAlt_Stat", so
 * the fieldbus-side simulator and a track estimator (the status segment's one
 * subscriber) can run beside it.
 *
 * The first point is due one period after the start, on the grid of the
 * data's sampling period (the last time step of the file); each telegram
 * carries two consecutive points and goes out one period before its first
 * point is due. While it waits, the current telegram is sent again every
 * 20 ms, so the subscriber's time-out never drops the connection.
 *
 * Exit status: 0 after the file was played or after SIGTERM/SIGINT; 1 bad
 * command line; 66 segment; 67 publishing failed; 73 file; 74 file data.
 */
#define _GNU_SOURCE

#include <getopt.h>
#include <math.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QE_GAN_Interface.h"
#include "poolbay.h"
#include "ringcast.h"
#include "trajtelegram.h"

enum {
  TRAJCMD_OK = 0,
  TRAJCMD_ERRORSHMINIT = 66,
  TRAJCMD_ERRORPUB = 67,
  TRAJCMD_ERRORFILE = 73,
  TRAJCMD_ERRORFILEDATA = 74
};

/* Resend interval of the current telegram while waiting, s. */
#define TRAJCMD_HEARTBEAT 0.02
/* Period used for a file of one point, s. */
#define TRAJCMD_DEFAULT_PERIOD 0.05
/* Longest wait for the subscriber to take the last telegram, s. */
#define TRAJCMD_LINGER_MAX 1.0
#define TRAJCMD_LINE_SIZE 256

typedef enum { TRAJCMD_END_STOP, TRAJCMD_END_LOOP, TRAJCMD_END_HOLD } trajcmd_endmode;

typedef struct trajcmd_points {
  trajtelegram_point* data;
  size_t count;
  size_t capacity;
} trajcmd_points;

typedef struct trajcmd_publisher {
  poolbay_id* segment;
  void* base;
  uint32_t pubid;
  void* scratch;
  AzAlt_Command telegram;
  bool havetelegram;
  unsigned long sent;
  double period; /* s, the data's sampling period */
} trajcmd_publisher;

static const char* cmdname = "trajcmd";

static void trajcmd_usage(FILE* fp) {
  fprintf(fp,
          "Usage: %s [-h|--help] [-l|--loop | -k|--hold-last] file\n"
          "\n"
          "play a trajectory file (due time [TAI s], altitude, azimuth [rad] per line)\n"
          "as axis command telegrams into AzAlt_Cmd, without subscribing AzAlt_Stat\n"
          "\n"
          "-h|--help       print this information\n"
          "-l|--loop       replay the file endlessly, each play following the last\n"
          "-k|--hold-last  after the last point keep commanding its position\n"
          "Without -l or -k the program ends after the last point. SIGTERM ends it.\n",
          cmdname);
}

/* Reads the whole file first, so that bad data is found before anything is sent. */
static int trajcmd_load(const char* path, trajcmd_points* points) {
  FILE* fp = fopen(path, "r");
  if (NULL == fp) {
    fprintf(stderr, "%s: cannot open trajectory file %s\n", cmdname, path);
    return TRAJCMD_ERRORFILE;
  }
  char line[TRAJCMD_LINE_SIZE];
  unsigned long lineno = 0;
  int result = TRAJCMD_OK;
  for (;;) {
    int r = trajtelegram_readline(fp, line, sizeof(line));
    if (TRAJTELEGRAM_EOF == r) {
      break;
    }
    ++lineno;
    trajtelegram_point point;
    int parsed = TRAJTELEGRAM_NOEND == r ? TRAJTELEGRAM_BAD : trajtelegram_parse_line(line, &point);
    if (TRAJTELEGRAM_SKIP == parsed) {
      continue;
    }
    if (TRAJTELEGRAM_BAD == parsed) {
      fprintf(stderr, "%s: bad trajectory line %s:%lu\n", cmdname, path, lineno);
      result = TRAJCMD_ERRORFILEDATA;
      break;
    }
    if (points->count > 0 && !(point.time > points->data[points->count - 1].time)) {
      fprintf(stderr, "%s: trajectory times must increase %s:%lu\n", cmdname, path, lineno);
      result = TRAJCMD_ERRORFILEDATA;
      break;
    }
    if (points->count == points->capacity) {
      size_t capacity = 0 == points->capacity ? 256 : 2 * points->capacity;
      trajtelegram_point* data = realloc(points->data, capacity * sizeof(*data));
      POOLBAY_ASSERT(NULL != data);
      points->data = data;
      points->capacity = capacity;
    }
    points->data[points->count++] = point;
  }
  if (ferror(fp)) {
    fprintf(stderr, "%s: cannot read trajectory file %s\n", cmdname, path);
    result = TRAJCMD_ERRORFILE;
  }
  fclose(fp);
  if (TRAJCMD_OK == result && 0 == points->count) {
    fprintf(stderr, "%s: no points in trajectory file %s\n", cmdname, path);
    result = TRAJCMD_ERRORFILEDATA;
  }
  return result;
}

/* Sends the publisher's current telegram; no subscriber is not a failure. */
static int trajcmd_publish(trajcmd_publisher* pub) {
  const char* ret = ringcast_publish_copy(pub->base, &pub->pubid, &pub->scratch, &pub->telegram);
  if (NULL != ret && ringcast_retry != ret) {
    fprintf(stderr, "%s: ringcast_publish_copy: %s\n", cmdname, ret);
    return TRAJCMD_ERRORPUB;
  }
  return TRAJCMD_OK;
}

/*
 * Waits until the TAI time target (s), sending the current telegram again
 * every heartbeat. Returns 0, a publishing failure, or -1 on a stop request.
 */
static int trajcmd_wait(trajcmd_publisher* pub, double target) {
  for (;;) {
    if (0 != memctrlc_requested_check()) {
      return -1;
    }
    const double now = memtime_tai_sec();
    if (now >= target) {
      return TRAJCMD_OK;
    }
    const double until = target - now > TRAJCMD_HEARTBEAT ? now + TRAJCMD_HEARTBEAT : target;
    memtime_tai_waituntil_sec(until, NULL, 0.0);
    if (pub->havetelegram && until < target) {
      int r = trajcmd_publish(pub);
      if (TRAJCMD_OK != r) {
        return r;
      }
    }
  }
}

/* Builds and sends the telegram of the points a and b (times already TAI). */
static int trajcmd_send(trajcmd_publisher* pub, bool commanded, const trajtelegram_point* a,
                        const trajtelegram_point* b) {
  trajtelegram_fill(&pub->telegram, commanded, a, b);
  pub->havetelegram = true;
  pub->sent++;
  return trajcmd_publish(pub);
}

static int trajcmd_play(trajcmd_publisher* pub, const trajcmd_points* points,
                        trajcmd_endmode mode) {
  const size_t n = points->count;
  const double period =
      n >= 2 ? points->data[n - 1].time - points->data[n - 2].time : TRAJCMD_DEFAULT_PERIOD;
  pub->period = period;
  /* Each play follows the previous one by one period. */
  const double playlength = points->data[n - 1].time - points->data[0].time + period;
  const double shift =
      trajtelegram_grid_up(memtime_tai_sec() + period, period) - points->data[0].time;

  /* Point j of the endless sequence of plays, on TAI time. */
#define TRAJCMD_POINT(j, out)                             \
  do {                                                    \
    (out) = points->data[(j) % n];                        \
    (out).time += shift + (double)((j) / n) * playlength; \
  } while (0)

  trajtelegram_point a;
  trajtelegram_point b;
  TRAJCMD_POINT(0, a);
  for (size_t j = 1; TRAJCMD_END_LOOP == mode || j < n; ++j) {
    TRAJCMD_POINT(j, b);
    int r = trajcmd_wait(pub, a.time - period);
    if (TRAJCMD_OK == r) {
      r = trajcmd_send(pub, true, &a, &b);
    }
    if (TRAJCMD_OK != r) {
      return r;
    }
    a = b;
  }
#undef TRAJCMD_POINT

  /* The last point: command its position, then hold it on request. */
  for (;;) {
    int r = trajcmd_wait(pub, a.time - period);
    if (TRAJCMD_OK != r) {
      return r;
    }
    b = a;
    b.time = a.time + period;
    r = trajcmd_send(pub, true, &a, &b);
    if (TRAJCMD_OK != r || TRAJCMD_END_HOLD != mode) {
      return r;
    }
    a = b;
  }
}

int main(int argc, char* argv[]) {
  memgetopt_cmdnamestrip(argc, argv, &cmdname, NULL);
  static const struct option long_options[] = {
      {"help", no_argument, NULL, 'h'},
      {"loop", no_argument, NULL, 'l'},
      {"hold-last", no_argument, NULL, 'k'},
      {NULL, 0, NULL, 0},
  };
  trajcmd_endmode mode = TRAJCMD_END_STOP;
  for (;;) {
    int opt = memgetopt_long(argc, argv, ":hlk", long_options, NULL);
    if (-1 == opt) {
      break;
    }
    switch (opt) {
      case 'h':
        trajcmd_usage(stdout);
        return 0;
      case 'l':
        mode = TRAJCMD_END_LOOP;
        break;
      case 'k':
        mode = TRAJCMD_END_HOLD;
        break;
      default:
        fprintf(stderr, "Command Line Error Unknown Option: %s\n", memgetopt_curoption(argc, argv));
        memgetopt_usageerror(argc, argv);
    }
  }
  if (argc - optind != 1) {
    fputs(argc - optind == 0 ? "Command Line Error No input file\n"
                             : "Command Line Error Only one input file\n",
          stderr);
    memgetopt_usageerror(argc, argv);
  }

  trajcmd_points points = {0};
  int result = trajcmd_load(argv[optind], &points);
  if (TRAJCMD_OK != result) {
    free(points.data);
    return result;
  }

  memctrlc_notify_register(NULL, NULL, NULL, NULL);
  trajcmd_publisher pub = {0};
  pub.segment =
      poolbay_memopen(QE_GAN_SEGMENT_AZALT_CMD, ringcast_buffersize(1, sizeof(AzAlt_Command)));
  if (NULL == pub.segment) {
    fprintf(stderr, "%s: cannot open segment %s\n", cmdname, QE_GAN_SEGMENT_AZALT_CMD);
    free(points.data);
    return TRAJCMD_ERRORSHMINIT;
  }
  pub.base = poolbay_membase(pub.segment);
  ringcast_pubinit(pub.base, &pub.pubid);

  result = trajcmd_play(&pub, &points, mode);
  const int stop = memctrlc_requested_check();
  if (-1 == result) {
    result = TRAJCMD_OK;
  }
  if (pub.havetelegram) {
    if (0 != stop) {
      /* Leave the axes where they are: the last telegram once more, not commanded. */
      pub.telegram.Az.Axis_Command_DummyA = false;
      pub.telegram.Alt.Axis_Command_DummyA = false;
      (void)ringcast_publish_copy(pub.base, &pub.pubid, &pub.scratch, &pub.telegram);
    }
    /* Detaching withdraws an unconsumed telegram: give the subscriber one
     * period to take it, as motionmock does (a subscriber that keeps up with
     * the telegrams needs no more). */
    const double linger = pub.period < TRAJCMD_LINGER_MAX ? pub.period : TRAJCMD_LINGER_MAX;
    memtime_tai_waituntil_sec(memtime_tai_sec() + (linger > TRAJCMD_HEARTBEAT ? linger : TRAJCMD_HEARTBEAT), NULL,
                              0.0);
  }
  ringcast_pubexit(pub.base, &pub.pubid);
  poolbay_memclose(pub.segment);
  free(points.data);

  if (0 != stop) {
    fprintf(stderr, "%s: stopped by signal after %lu telegrams\n", cmdname, pub.sent);
  } else if (TRAJCMD_OK == result) {
    fprintf(stderr, "%s: played %lu telegrams\n", cmdname, pub.sent);
  }
  return result;
}
