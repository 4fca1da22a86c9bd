/*
 * motionmock: plays trajectory files as two-point axis command telegrams into
 * "AzAlt_Cmd", in the track controller's place, and subscribes "AzAlt_Stat" so
 * that a fieldbus side can run against it.
 *
 * Threads:
 *   - main: parses the options, starts and joins the two others;
 *   - reader (motionmock_file_thread): parses the files and sends point
 *     records through a local SOCK_SEQPACKET socket pair; it runs ahead until
 *     the socket's queue is full and then blocks in send;
 *   - shared-memory thread (trajShare_thread): receives the points, paces on a
 *     simulated clock and publishes one telegram per point (pinned, real-time
 *     when a priority is given; no file input).
 *
 * The program ends with a numeric stop code; the first code recorded wins.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <float.h>
#include <getopt.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "QE_GAN_Interface.h"
#include "noisekit.h"
#include "poolbay.h"
#include "ringcast.h"
#include "trajtelegram.h"

/* Stop codes. */
enum {
  MOTIONMOCK_USERINTERUPT = 2,
  MOTIONMOCK_USERTERM = 15,
  MOTIONMOCK_COMPLETED = 65,
  MOTIONMOCK_ERRORSHMINIT = 66,
  MOTIONMOCK_FATALAZALTPUB = 67,
  MOTIONMOCK_FATALAZALTSUB = 68,
  MOTIONMOCK_ERRORCOREIX = 71,
  MOTIONMOCK_ERRORPRIOPERM = 72,
  MOTIONMOCK_ERRORFILE = 73,
  MOTIONMOCK_ERRORFILEDATA = 74,
  MOTIONMOCK_ERRORQUEUE = 75
};

static const struct {
  int code;
  const char* name;
} errorIds[] = {
    {2, "UserInterupt"},
    {15, "UserTerm"},
    {65, "Completed"},
    {66, "ErrorShmInit"},
    {67, "FatalDataCorruptAzAltPub"},
    {68, "FatalDataCorruptAzAltSub"},
    {69, "__reserved1"},
    {70, "ErrorParam"},
    {71, "ErrorCoreIx"},
    {72, "ErrorPrioPerm"},
    {73, "ErrorFile"},
    {74, "ErrorFileData"},
    {75, "ErrorQueue"},
};

static const char* motionmock_errorname(int code) {
  for (size_t i = 0; i < sizeof(errorIds) / sizeof(errorIds[0]); ++i) {
    if (errorIds[i].code == code) {
      return errorIds[i].name;
    }
  }
  return "unknown";
}

/* The largest number of seconds whose nanoseconds fit a signed 64-bit integer. */
#define MOTIONMOCK_SEC_MAX 9223372036.854774
/* Telegrams sent with the axes not yet commanded, before the first commanded one. */
#define MOTIONMOCK_WAITCYCLES 9u
/* Trajectory lines and file-list lines (bytes, line end included). */
#define MOTIONMOCK_LINE_SIZE 256
#define MOTIONMOCK_LISTLINE_SIZE 4096

typedef struct motionmock_context {
  /* Options (main thread, before the threads start; read-only afterwards). */
  const char* cmdname;
  size_t cmdnamelen;
  int coreIx;              /* processor of the shared-memory thread */
  int priority;            /* SCHED_FIFO priority, 0 = leave alone */
  double lead;             /* s: send a telegram this long before its first point is due */
  double jitter;           /* s: standard deviation of the lead */
  double truncjitter;      /* s: limit of the lead's deviation, 0 = none */
  double jitterlimfactor;  /* truncjitter / jitter, in standard deviations */
  double start;            /* TAI s at which the playback starts, 0 = first pass */
  double now;              /* simulated due time (TAI s) at the start, 0 = start */
  double go;               /* TAI s: skip points due before, 0 = first point */
  double duration;         /* s of data to play, 0 = unlimited */
  double velocity;         /* speed factor of the simulated clock, > 0 */
  double buscyclesim;      /* s: bus period, 0 = learn from the data */
  uint32_t maxcylesuspend; /* ringcast time-out of the "AzAlt_Stat" subscription */
  uint32_t repeat;         /* plays of the file set, 0 = endless */
  const char* filelist;
  int filecount;
  char** files;

  /* Socket pair: the reader sends on [0], the shared-memory thread receives
   * on [1]. Exchanged to -1 when closed, so a late signal routine does not
   * shut a reused descriptor. */
  _Atomic int sock[2];

  /* Outcome: claimed once by compare-and-swap; the message is written by the
   * winner only and read by main after both threads were joined. */
  _Atomic int recorded;
  char message[MOTIONMOCK_LISTLINE_SIZE + 32];

  /* The reader's current sampling period (s), read by the shared-memory thread. */
  _Atomic double step;

  /* Shared-memory thread only. */
  poolbay_id* cmdseg;
  poolbay_id* statseg;
  void* cmdbase;
  void* statbase;
  bool statsubscribed;
  bool cmdattached;
  uint32_t pubid;
  void* scratch;
  AzAlt_Command command;
  AzAlt_Status_Measurement status;
  int64_t waitlead; /* ns, the adaptive lead of the waits */
  bool firstpassdone;
  double t0;    /* TAI s of the playback start */
  double s0;    /* simulated time at t0 */
  double shift; /* s added to every point's time */
  trajtelegram_point pointA;
  uint32_t telegramcount;
  double period; /* s, the bus period of the latest telegram, 0 = none */
} motionmock_context;

/* Longest wait for the subscriber to take the last telegram, s. */
#define MOTIONMOCK_LINGER_MAX 1.0
/* Longest stretch the shared-memory thread sleeps without looking at the
 * stop request, s: a far start, a slow simulated clock or a wide grid may
 * put the next telegram hours away. */
#define MOTIONMOCK_WAIT_SLICE 0.01
/* How long main lets the reader end by itself once the playback is over, s. */
#define MOTIONMOCK_READER_GRACE 0.01

/* Records a code: the first non-zero code wins, together with its message. */
static void motionmock_notify_leave(motionmock_context* ctx, int code, const char* message) {
  if (0 == code) {
    return;
  }
  int expected = 0;
  if (atomic_compare_exchange_strong(&ctx->recorded, &expected, code)) {
    snprintf(ctx->message, sizeof(ctx->message), "%s", message ? message : "");
  }
}

/* Records a code and stores it as the stop request, so the other thread stops
 * at its next check. */
static int motionmock_leave(motionmock_context* ctx, int code, const char* message) {
  motionmock_notify_leave(ctx, code, message);
  memctrlc_raise(code);
  return code;
}

static void motionmock_socket_shutdown(motionmock_context* ctx) {
  for (int i = 0; i < 2; ++i) {
    int fd = atomic_load(&ctx->sock[i]);
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Interrupt routines (run on the runtime's signal thread)                   */
/* ------------------------------------------------------------------------ */

static int ctrlc_shutdown_rtn(void* arg) {
  motionmock_context* ctx = arg;
  if (0 == memctrlc_confirm_prompt_rtn(NULL)) {
    return 0;
  }
  memctrlc_raise(MOTIONMOCK_USERINTERUPT);
  motionmock_socket_shutdown(ctx);
  return MOTIONMOCK_USERINTERUPT;
}

static int term_shutdown_rtn(void* arg) {
  motionmock_context* ctx = arg;
  memctrlc_raise(MOTIONMOCK_USERTERM);
  motionmock_socket_shutdown(ctx);
  return MOTIONMOCK_USERTERM;
}

/* ------------------------------------------------------------------------ */
/* Reader thread                                                             */
/* ------------------------------------------------------------------------ */

typedef struct motionmock_reader {
  motionmock_context* ctx;
  FILE* list;
  FILE* fp;
  char path[MOTIONMOCK_LISTLINE_SIZE];
  unsigned long lineno;
  bool firstpointoffile;
  int nextoperand;
  bool pointsinplay; /* a data point was read in the current play */
} motionmock_reader;

/* Results of motionmock_nextfile besides 0 (a file is open). */
enum { MOTIONMOCK_NEXTFILE_PLAYDONE = 1, MOTIONMOCK_NEXTFILE_FAILED = -1 };

static int motionmock_openfile(motionmock_reader* rd, const char* path) {
  snprintf(rd->path, sizeof(rd->path), "%s", path);
  rd->fp = fopen(rd->path, "r");
  if (NULL == rd->fp) {
    motionmock_notify_leave(rd->ctx, MOTIONMOCK_ERRORFILE, rd->path);
    return MOTIONMOCK_NEXTFILE_FAILED;
  }
  rd->lineno = 0;
  rd->firstpointoffile = true;
  return 0;
}

/* Opens the next file: the next operand, then the next path of the file list. */
static int motionmock_nextfile(motionmock_reader* rd) {
  motionmock_context* ctx = rd->ctx;
  if (rd->nextoperand < ctx->filecount) {
    return motionmock_openfile(rd, ctx->files[rd->nextoperand++]);
  }
  if (NULL == rd->list) {
    return MOTIONMOCK_NEXTFILE_PLAYDONE;
  }
  char line[MOTIONMOCK_LISTLINE_SIZE];
  for (;;) {
    int r = trajtelegram_readline(rd->list, line, sizeof(line));
    if (TRAJTELEGRAM_EOF == r) {
      return MOTIONMOCK_NEXTFILE_PLAYDONE;
    }
    if (TRAJTELEGRAM_NOEND == r) {
      motionmock_notify_leave(ctx, MOTIONMOCK_ERRORFILE, ctx->filelist);
      return MOTIONMOCK_NEXTFILE_FAILED;
    }
    if ('\0' == line[0] || '#' == line[0]) {
      continue;
    }
    return motionmock_openfile(rd, line);
  }
}

/* Starts the next play with the first operand and the rewound file list.
 * Returns false when the file set is played the last time. */
static bool motionmock_nextplay(motionmock_reader* rd, uint32_t* playsleft) {
  motionmock_context* ctx = rd->ctx;
  /* A play without a single point would repeat forever without sending. */
  if (!rd->pointsinplay) {
    return false;
  }
  if (0 != ctx->repeat) {
    if (*playsleft <= 1) {
      return false;
    }
    --*playsleft;
  }
  rd->nextoperand = 0;
  rd->pointsinplay = false;
  if (NULL != rd->list && 0 != fseek(rd->list, 0L, SEEK_SET)) {
    motionmock_notify_leave(ctx, MOTIONMOCK_ERRORFILE, ctx->filelist);
    return false;
  }
  return true;
}

static void* motionmock_file_thread(void* arg) {
  motionmock_context* ctx = arg;
  motionmock_reader rd = {.ctx = ctx};
  const int sock = atomic_load(&ctx->sock[0]);
  uint32_t playsleft = ctx->repeat;
  char line[MOTIONMOCK_LINE_SIZE];

  /* Time adjustment: the playback is continuous across files and plays. */
  bool firstpoint = true;
  double last = 0.0;   /* adjusted time of the previous point */
  double offset = 0.0; /* added to the file's times */
  double step = 0.0;   /* difference of the last two adjusted times */
  double gothreshold = 0.0;
  double endthreshold = INFINITY;

  if (NULL != ctx->filelist) {
    rd.list = fopen(ctx->filelist, "r");
    if (NULL == rd.list) {
      motionmock_notify_leave(ctx, MOTIONMOCK_ERRORFILE, ctx->filelist);
      goto end;
    }
  }
  if (0 != motionmock_nextfile(&rd)) {
    /* Nothing to play at all ends as completed, through the end of the stream. */
    goto end;
  }

  for (;;) {
    int r = trajtelegram_readline(rd.fp, line, sizeof(line));
    if (TRAJTELEGRAM_EOF == r) {
      /* A read error (a directory, say) is a file that cannot be read, not its end. */
      if (ferror(rd.fp)) {
        motionmock_notify_leave(ctx, MOTIONMOCK_ERRORFILE, rd.path);
        goto end;
      }
      fclose(rd.fp);
      rd.fp = NULL;
      int next = motionmock_nextfile(&rd);
      if (MOTIONMOCK_NEXTFILE_FAILED == next) {
        goto end;
      }
      if (MOTIONMOCK_NEXTFILE_PLAYDONE == next) {
        if (!motionmock_nextplay(&rd, &playsleft)) {
          goto end;
        }
        next = motionmock_nextfile(&rd);
        if (0 != next) {
          goto end;
        }
      }
      continue;
    }
    rd.lineno++;
    trajtelegram_point point;
    const int parsed =
        TRAJTELEGRAM_NOEND == r ? TRAJTELEGRAM_BAD : trajtelegram_parse_line(line, &point);
    if (TRAJTELEGRAM_BAD == parsed) {
      char where[MOTIONMOCK_LISTLINE_SIZE + 32];
      snprintf(where, sizeof(where), "%s:%lu", rd.path, rd.lineno);
      motionmock_notify_leave(ctx, MOTIONMOCK_ERRORFILEDATA, where);
      goto end;
    }
    if (TRAJTELEGRAM_SKIP == parsed) {
      continue;
    }
    rd.pointsinplay = true;

    const double t = point.time;
    double adjusted;
    if (firstpoint) {
      firstpoint = false;
      gothreshold = 0.0 != ctx->go ? ctx->go : t;
      endthreshold = 0.0 != ctx->duration ? gothreshold + ctx->duration : INFINITY;
      adjusted = t;
    } else if (rd.firstpointoffile || !(offset + t > last)) {
      /* A new file or a time that goes back: follow the previous point by the last step. */
      offset = last + step - t;
      adjusted = last + step;
    } else {
      adjusted = offset + t;
      step = adjusted - last;
      if (!trajtelegram_period_ok(step)) {
        /* The data's sampling period is the bus period: a step too small to
         * divide by (a denormal one) gives no grid to play on. */
        char where[MOTIONMOCK_LISTLINE_SIZE + 32];
        snprintf(where, sizeof(where), "%s:%lu", rd.path, rd.lineno);
        motionmock_notify_leave(ctx, MOTIONMOCK_ERRORFILEDATA, where);
        goto end;
      }
      atomic_store(&ctx->step, step);
    }
    last = adjusted;
    rd.firstpointoffile = false;

    if (adjusted >= endthreshold) {
      goto end;
    }
    if (adjusted >= gothreshold) {
      point.time = adjusted;
      ssize_t retsend = send(sock, &point, sizeof(point), MSG_NOSIGNAL);
      if (retsend < 0) {
        int stop = memctrlc_requested_check();
        motionmock_notify_leave(ctx, 0 != stop ? stop : MOTIONMOCK_ERRORQUEUE, NULL);
        goto end;
      }
      POOLBAY_ASSERT(retsend == sizeof(point));
    }
    int stop = memctrlc_requested_check();
    if (0 != stop) {
      motionmock_notify_leave(ctx, stop, NULL);
      goto end;
    }
  }

end:
  if (NULL != rd.fp) {
    fclose(rd.fp);
  }
  if (NULL != rd.list) {
    fclose(rd.list);
  }
  /* The end of the stream tells the shared-memory thread that all is sent. */
  shutdown(sock, SHUT_WR);
  return NULL;
}

/* ------------------------------------------------------------------------ */
/* Shared-memory thread                                                      */
/* ------------------------------------------------------------------------ */

/* Receives one point record: 0, or the recorded stop code. */
static int motionmock_get_coord(motionmock_context* ctx, trajtelegram_point* coord) {
  ssize_t retrecv = recv(atomic_load(&ctx->sock[1]), coord, sizeof(*coord), 0);
  if (retrecv == (ssize_t)sizeof(*coord)) {
    return 0;
  }
  int stop = memctrlc_requested_check();
  if (0 == retrecv) {
    return motionmock_leave(ctx, 0 != stop ? stop : MOTIONMOCK_COMPLETED, NULL);
  }
  if (retrecv < 0) {
    return motionmock_leave(ctx, 0 != stop ? stop : MOTIONMOCK_ERRORQUEUE, NULL);
  }
  POOLBAY_ASSERT(retrecv == sizeof(*coord));
  return 0;
}

/*
 * Waits until the TAI time target (s) as memtime_tai_waituntil_sec does, but
 * looks at the stop request at least every wait slice on the way: returns the
 * pending stop request as soon as there is one, else 0 at the target.
 */
static int motionmock_waituntil(double target, int64_t* plead, double maxlead) {
  for (;;) {
    const int stop = memctrlc_requested_check();
    if (0 != stop) {
      return stop;
    }
    const double now = memtime_tai_sec();
    if (!(target - now > MOTIONMOCK_WAIT_SLICE)) {
      break;
    }
    memtime_tai_waituntil_sec(now + MOTIONMOCK_WAIT_SLICE, NULL, 0.0);
  }
  /* The last stretch with the adaptive lead, exactly as a single wait. */
  memtime_tai_waituntil_sec(target, plead, maxlead);
  return 0;
}

/* True for the stop codes of SIGINT and SIGTERM. */
static bool motionmock_userstop(int code) {
  return MOTIONMOCK_USERINTERUPT == code || MOTIONMOCK_USERTERM == code;
}

/* Waits until the TAI time target (s) for the subscriber to take the last
 * telegram, looking at the stop request every wait slice: a user's stop,
 * pending or arriving meanwhile, ends the wait at once. */
static void motionmock_linger(double target) {
  for (;;) {
    if (motionmock_userstop(memctrlc_requested_check())) {
      return;
    }
    const double now = memtime_tai_sec();
    if (!(target > now)) {
      return;
    }
    const double rest = target - now;
    memtime_tai_waituntil_sec(now + (rest < MOTIONMOCK_WAIT_SLICE ? rest : MOTIONMOCK_WAIT_SLICE),
                              NULL, 0.0);
  }
}

static int context_cleanup(void* arg) {
  motionmock_context* ctx = arg;
  if (ctx->statsubscribed) {
    ringcast_subexit(ctx->statbase);
    ctx->statsubscribed = false;
  }
  if (ctx->cmdattached) {
    /* Detaching withdraws a telegram the subscriber has not taken yet: give
     * it one bus period for the last one, as the track controller does. A
     * user's stop needs no last telegram and ends the wait at once. */
    if (ctx->telegramcount > 0 && ctx->period > 0.0) {
      double linger = ctx->period < MOTIONMOCK_LINGER_MAX ? ctx->period : MOTIONMOCK_LINGER_MAX;
      motionmock_linger(memtime_tai_sec() + linger);
    }
    ringcast_pubexit(ctx->cmdbase, &ctx->pubid);
    ctx->cmdattached = false;
  }
  struct sched_param param = {.sched_priority = 0};
  int schedsetret = sched_setscheduler(0, SCHED_OTHER, &param);
  POOLBAY_ASSERT(-1 != schedsetret);
  poolbay_memclose(ctx->cmdseg);
  poolbay_memclose(ctx->statseg);
  ctx->cmdseg = NULL;
  ctx->statseg = NULL;
  ctx->cmdbase = NULL;
  ctx->statbase = NULL;
  /* A reader blocked on a full socket ends too. */
  motionmock_socket_shutdown(ctx);
  return 0;
}

static int context_init_fail(motionmock_context* ctx, int code, const char* message) {
  /* Record first: the clean-up shuts the socket pair, and a reader whose send
   * fails then must find this code as the stop request. */
  motionmock_leave(ctx, code, message);
  context_cleanup(ctx);
  return code;
}

static int context_init(void* arg) {
  motionmock_context* ctx = arg;
  ctx->cmdseg =
      poolbay_memopen(QE_GAN_SEGMENT_AZALT_CMD, ringcast_buffersize(1, sizeof(AzAlt_Command)));
  ctx->statseg = poolbay_memopen(QE_GAN_SEGMENT_AZALT_STAT,
                                 ringcast_buffersize(1, sizeof(AzAlt_Status_Measurement)));
  if (NULL == ctx->cmdseg || NULL == ctx->statseg) {
    return context_init_fail(ctx, MOTIONMOCK_ERRORSHMINIT, NULL);
  }
  /* The status buffer has one subscriber: initialising it under another one
   * would corrupt both. */
  if (0 != poolbay_memlock_exclusive(ctx->statseg)) {
    return context_init_fail(ctx, MOTIONMOCK_ERRORSHMINIT,
                             "AzAlt_Stat is in use by another subscriber");
  }
  ctx->cmdbase = poolbay_membase(ctx->cmdseg);
  ctx->statbase = poolbay_membase(ctx->statseg);

  int affinity = poolbay_affinity_init(ctx->coreIx, ctx->priority);
  if (POOLBAY_AFFINITY_NO_CPU == affinity) {
    return context_init_fail(ctx, MOTIONMOCK_ERRORCOREIX, NULL);
  }
  if (POOLBAY_AFFINITY_PRIO_REFUSED == affinity) {
    return context_init_fail(ctx, MOTIONMOCK_ERRORPRIOPERM, NULL);
  }

  ctx->waitlead = memtime_tai_waituntil_precision_scratch_init();
  ringcast_subinit(ctx->statbase, 1, sizeof(AzAlt_Status_Measurement), ctx->maxcylesuspend);
  ctx->statsubscribed = true;
  ringcast_pubinit(ctx->cmdbase, &ctx->pubid);
  ctx->cmdattached = true;
  return 0;
}

/* The bus period (s): the option, else the data's sampling period, else 0 (none). */
static double motionmock_busperiod(motionmock_context* ctx) {
  if (0.0 != ctx->buscyclesim) {
    return ctx->buscyclesim;
  }
  double step = atomic_load(&ctx->step);
  return step > 0.0 ? step : 0.0;
}

static int context_iteration(void* arg) {
  motionmock_context* ctx = arg;

  /* A playback start in the future: the first pass waits for it. */
  if (!ctx->firstpassdone && 0.0 != ctx->start) {
    const int stop = motionmock_waituntil(ctx->start, NULL, 0.0);
    if (0 != stop) {
      return stop;
    }
  }

  /* Simulated clock. */
  const double now = memtime_tai_sec();
  if (!ctx->firstpassdone) {
    ctx->t0 = 0.0 != ctx->start ? ctx->start : now;
    ctx->s0 = 0.0 != ctx->now ? ctx->now : ctx->t0;
  }
  const double sim = (now - ctx->t0) * ctx->velocity + ctx->s0;
  const double lead = randomgausslimit(ctx->lead, ctx->jitter, ctx->jitterlimfactor);

  trajtelegram_point pointB;
  double wake;
  double period;
  if (!ctx->firstpassdone) {
    int code = motionmock_get_coord(ctx, &ctx->pointA);
    if (0 == code) {
      code = motionmock_get_coord(ctx, &pointB);
    }
    if (0 != code) {
      return code;
    }
    /* Read after the first points arrived: only then has the reader seen
     * the data's sampling period. */
    period = motionmock_busperiod(ctx);
    double x = trajtelegram_grid_up(sim + lead, period);
    ctx->shift = x - ctx->pointA.time;
    ctx->pointA.time += ctx->shift;
    pointB.time += ctx->shift;
    wake = x - lead;
    ctx->firstpassdone = true;
  } else {
    int code = motionmock_get_coord(ctx, &pointB);
    if (0 != code) {
      return code;
    }
    period = motionmock_busperiod(ctx);
    pointB.time += ctx->shift;
    /* Send the lead before A is due. */
    wake = ctx->pointA.time - lead;
  }

  ctx->period = period;
  const int stop =
      motionmock_waituntil((wake - ctx->s0) / ctx->velocity + ctx->t0, &ctx->waitlead, period);
  if (0 != stop) {
    return stop;
  }

  const bool commanded = ctx->telegramcount >= MOTIONMOCK_WAITCYCLES;
  if (ctx->telegramcount < UINT32_MAX) {
    ctx->telegramcount++;
  }
  trajtelegram_fill(&ctx->command, commanded, &ctx->pointA, &pointB);
  ctx->pointA = pointB;

  const char* ret = ringcast_publish_copy(ctx->cmdbase, &ctx->pubid, &ctx->scratch, &ctx->command);
  if (NULL != ret && ringcast_retry != ret) {
    motionmock_leave(ctx, MOTIONMOCK_FATALAZALTPUB, ret);
  }
  ret = ringcast_consume_copy(ctx->statbase, &ctx->status);
  if (NULL != ret) {
    motionmock_leave(ctx, MOTIONMOCK_FATALAZALTSUB, ret);
  }
  return memctrlc_requested_check();
}

static void* trajShare_thread(void* arg) {
  motionmock_context* ctx = arg;
  /* The loop starts at once: the first pass waits for --start itself, so a
   * stop request ends that wait too. */
  int code = memcontrol_loop(0, 0, false, ctx, context_init, context_iteration, context_cleanup);
  motionmock_notify_leave(ctx, code, NULL);
  return NULL;
}

/* ------------------------------------------------------------------------ */
/* Command line                                                              */
/* ------------------------------------------------------------------------ */

static const struct option long_options[] = {
    {"help", no_argument, NULL, 'h'},
    {"core", required_argument, NULL, 'c'},
    {"priority", required_argument, NULL, 'p'},
    {"lead", required_argument, NULL, 'l'},
    {"jitter", required_argument, NULL, 'j'},
    {"truncjitter", required_argument, NULL, 't'},
    {"start", required_argument, NULL, 's'},
    {"now", required_argument, NULL, 'n'},
    {"go", required_argument, NULL, 'g'},
    {"duration", required_argument, NULL, 'd'},
    {"velocity", required_argument, NULL, 'v'},
    {"buscyclesim", required_argument, NULL, 'b'},
    {"maxcylesuspend", required_argument, NULL, 'm'},
    {"repeat", required_argument, NULL, 'r'},
    {"filelist", required_argument, NULL, 'f'},
    {NULL, 0, NULL, 0},
};

static void motionmock_usage(const motionmock_context* ctx) {
  const char* cmd = ctx->cmdname;
  const int w = (int)ctx->cmdnamelen;
  fprintf(stderr,
          "Usage: %-s [-h|--help]\n"
          "       %-s [-c|--core coreOfs] [-p|--priority prio]\n",
          cmd, cmd);
  fprintf(stderr,
          "       %*s [-l|--lead seconds] [-j|--jitter seconds] [-t|--truncjitter seconds]\n", w,
          "");
  fprintf(stderr, "       %*s [-s|--start seconds] [-n|--now seconds]\n", w, "");
  fprintf(stderr, "       %*s [-g|--go seconds] [-d|--duration seconds] [-v|--velocity factor]\n",
          w, "");
  fprintf(stderr, "       %*s [-b|--buscyclesim seconds] [-m|--maxcylesuspend cnt]\n", w, "");
  fprintf(stderr, "       %*s [-r|--repeat n] [-f|--filelist name] [file ...]\n", w, "");
  fputs(
      "\n"
      "send simulated trajectory from file to cifx\n"
      "\n"
      "-h|--help                print this information\n"
      "-c|--core coreOfs        processor Core to use, 0..n-1 index or -1..-n from hi\n"
      "-p|--priority prio       realtime priority of process 1..99, 0 for don't touch\n"
      "-l|--lead seconds        time to send positions before the due time\n"
      "-j|--jitter seconds      standard deviation of lead time\n"
      "-t|--truncjitter seconds limjit. >0:clip, <0:rejectretry, 0:unlim eff 6.556*jit\n"
      "-s|--start seconds       start for given due time [epoch tai 1970]\n"
      "-n|--now seconds         simulated due time at start [epoch tai 1970]\n"
      "-g|--go seconds          skip due time points before timestamp\n"
      "-d|--duration seconds    play amount of seconds of data\n"
      "-v|--velocity factor     change speed of simulated time by factor\n"
      "-b|--buscyclesim seconds buscycle period, on 0 learn from simulation data files\n"
      "-m|--maxcylesuspend cnt  max cycles publisher be suspended until disconnection\n"
      "-r|--repeat n            replay simulation data n times, 0==forever\n"
      "-f|--filelist name       read from files in the list. May appended on the fly\n"
      "file ...                 list of files to play\n",
      stderr);
}

static void motionmock_parse(motionmock_context* ctx, int argc, char* argv[]) {
  for (;;) {
    int opt = memgetopt_long(argc, argv, ":hc:p:l:j:t:s:n:g:d:b:v:m:r:f:", long_options, NULL);
    if (-1 == opt) {
      break;
    }
    switch (opt) {
      case 'h':
        motionmock_usage(ctx);
        exit(0);
      case 'c':
        ctx->coreIx = (int)memgetopt_argcheckinteger(argc, argv, INT32_MIN, INT32_MAX);
        break;
      case 'p':
        ctx->priority = (int)memgetopt_argcheckinteger(argc, argv, 0, 99);
        break;
      case 'l':
        ctx->lead = memgetopt_argcheckreal(argc, argv, 0.0, MOTIONMOCK_SEC_MAX);
        break;
      case 'j':
        ctx->jitter = memgetopt_argcheckreal(argc, argv, 0.0, MOTIONMOCK_SEC_MAX);
        break;
      case 't':
        ctx->truncjitter = memgetopt_argcheckreal(argc, argv, DBL_MIN, DBL_MAX);
        break;
      case 's':
        ctx->start = memgetopt_argcheckreal(argc, argv, DBL_MIN, MOTIONMOCK_SEC_MAX);
        break;
      case 'n':
        ctx->now = memgetopt_argcheckreal(argc, argv, DBL_MIN, MOTIONMOCK_SEC_MAX);
        break;
      case 'g':
        ctx->go = memgetopt_argcheckreal(argc, argv, 0.0, MOTIONMOCK_SEC_MAX);
        break;
      case 'd':
        ctx->duration = memgetopt_argcheckreal(argc, argv, 0.0, MOTIONMOCK_SEC_MAX);
        break;
      case 'v': {
        /* The simulated clock divides by the velocity: 0 is refused. */
        double min = ctx->buscyclesim * 1e9 / 9.223372036854775e18;
        ctx->velocity = memgetopt_argcheckreal(argc, argv, min > DBL_MIN ? min : DBL_MIN,
                                               1.7976931348623156e299);
        break;
      }
      case 'b': {
        const double max = 9.223372036854775e18 * ctx->velocity / 1e9;
        ctx->buscyclesim = memgetopt_argcheckreal(argc, argv, 0.0, max);
        /* 0 learns the period from the data; any other period must be one
         * that a grid can be formed of. */
        if (0.0 != ctx->buscyclesim && !trajtelegram_period_ok(ctx->buscyclesim)) {
          (void)memgetopt_argcheckreal(argc, argv, DBL_MIN, max);
        }
        break;
      }
      case 'm':
        ctx->maxcylesuspend = (uint32_t)memgetopt_argcheckinteger(argc, argv, 1, 4294967295LL);
        break;
      case 'r':
        ctx->repeat = (uint32_t)memgetopt_argcheckinteger(argc, argv, 0, 4294967295LL);
        break;
      case 'f':
        ctx->filelist = optarg;
        break;
      case ':':
        fprintf(stderr, "Command Line Error Option Argument missing: %s\n",
                memgetopt_curoption(argc, argv));
        memgetopt_usageerror(argc, argv);
      case '?':
      default:
        fprintf(stderr, "Command Line Error Unknown Option: %s\n", memgetopt_curoption(argc, argv));
        memgetopt_usageerror(argc, argv);
    }
  }
  ctx->files = argv + optind;
  ctx->filecount = argc - optind;
}

/*
 * Joins the reader after the shared-memory thread ended: the playback is over
 * and its outcome recorded. The reader ends by itself at its next stop check
 * or failed send. Its input may block for good, though (a FIFO without a
 * writer blocks in open, a writer that sends nothing in read), and nothing
 * wakes it there: past a short grace it is left to the end of the process.
 */
static void motionmock_reader_join(pthread_t reader) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += (long)(MOTIONMOCK_READER_GRACE * 1e9);
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  if (0 != pthread_timedjoin_np(reader, NULL, &deadline)) {
    (void)pthread_detach(reader);
  }
}

/* The context lives for the whole process: the signal routines may run until exit. */
static motionmock_context context;

int main(int argc, char* argv[]) {
  motionmock_context* ctx = &context;
  atomic_init(&ctx->sock[0], -1);
  atomic_init(&ctx->sock[1], -1);
  atomic_init(&ctx->recorded, 0);
  atomic_init(&ctx->step, 0.0);
  ctx->coreIx = -1;
  ctx->priority = 98;
  ctx->velocity = 1.0;
  ctx->maxcylesuspend = 100;
  ctx->repeat = 1;
  memgetopt_cmdnamestrip(argc, argv, &ctx->cmdname, &ctx->cmdnamelen);

  memctrlc_notify_register(ctrlc_shutdown_rtn, ctx, term_shutdown_rtn, ctx);

  motionmock_parse(ctx, argc, argv);
  if (0.0 != ctx->jitter) {
    double factor = ctx->truncjitter / ctx->jitter;
    ctx->jitterlimfactor = isinf(factor) ? 0.0 : factor;
  }
  if (0 == ctx->filecount && NULL == ctx->filelist) {
    fputs("Command Line Error No input file\n", stderr);
    memgetopt_usageerror(argc, argv);
  }

  int sv[2] = {0, 0};
  int ret = socketpair(AF_LOCAL, SOCK_SEQPACKET, 0, sv);
  POOLBAY_ASSERT_TEXT(0 == ret, "socketpair(AF_LOCAL)");
  POOLBAY_ASSERT(0 != sv[0] && 0 != sv[1]);
  atomic_store(&ctx->sock[0], sv[0]);
  atomic_store(&ctx->sock[1], sv[1]);

  pthread_t producer;
  pthread_t consumer;
  if (0 != pthread_create(&producer, NULL, motionmock_file_thread, ctx)) {
    fputs("pthread producer\n", stderr);
    exit(1);
  }
  if (0 != pthread_create(&consumer, NULL, trajShare_thread, ctx)) {
    fputs("pthread consumer\n", stderr);
    exit(1);
  }
  pthread_join(consumer, NULL);
  motionmock_reader_join(producer);
  for (int i = 0; i < 2; ++i) {
    int fd = atomic_exchange(&ctx->sock[i], -1);
    close(fd);
  }

  const int code = atomic_load(&ctx->recorded);
  const int status = (0 == code || MOTIONMOCK_COMPLETED == code) ? 0 : code;
  fprintf(stderr, "%s retcode %d errorstate %d = %s . %s\n", ctx->cmdname, status, code,
          motionmock_errorname(code), ctx->message);
  return status;
}
