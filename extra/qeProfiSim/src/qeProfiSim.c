/*
 * qeProfiSim: stands in for the fieldbus side of the mount in a test set-up.
 *
 * It takes the axis command telegrams of "AzAlt_Cmd", moves two simulated axes
 * toward the commanded positions at a limited speed, and publishes axis status
 * telegrams in "AzAlt_Stat" and clock-reference status telegrams in
 * "WUK_Stat", once per millisecond, until it is interrupted or a telegram
 * exchange fails. It also creates the three process-image segments of the real
 * fieldbus side. One thread; the exit status is the stop code.
 */
#define _GNU_SOURCE

#include <math.h>
#include <sched.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "QE_GAN_Interface.h"
#include "poolbay.h"
#include "ringcast.h"

/* Stop codes. */
enum {
  QEPROFISIM_USERINTERUPT = 2,
  QEPROFISIM_USERTERM = 15,
  QEPROFISIM_ERRORSHMINIT = 66,
  QEPROFISIM_FATALAZALTPUB = 67,
  QEPROFISIM_FATALAZALTSUB = 68,
  QEPROFISIM_FATALWUKPUB = 69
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
    {69, "FatalDataCorruptWukPub"},
    {70, "ErrorParam"},
    {71, "ErrorCoreIx"},
    {72, "ErrorPrioPerm"},
    {73, "ErrorCifX"},
};

static const char* qeProfiSim_errorname(int code) {
  for (size_t i = 0; i < sizeof(errorIds) / sizeof(errorIds[0]); ++i) {
    if (errorIds[i].code == code) {
      return errorIds[i].name;
    }
  }
  return "unknown";
}

/* Simulated mount: speed limit (rad/s) and travel ranges (rad). */
#define QEPROFISIM_SPEED 0.1
#define QEPROFISIM_ALT_MIN 0.0
#define QEPROFISIM_ALT_MAX 1.570796
#define QEPROFISIM_AZ_MIN (-3.141593)
#define QEPROFISIM_AZ_MAX 6.283185
/* One simulated fieldbus cycle, s. */
#define QEPROFISIM_CYCLE 0.001

/* Exit-line text of a refused second subscriber of "AzAlt_Cmd". */
#define QEPROFISIM_CMD_IN_USE QE_GAN_SEGMENT_AZALT_CMD " is in use by another subscriber"

/* 32-bit words of "profinet_Health" written by the simulator (byte offsets). */
#define QEPROFISIM_HEALTH_STATUS_OFS 4
#define QEPROFISIM_HEALTH_COMMAND_OFS 8
#define QEPROFISIM_HEALTH_EXIT_OFS 16

typedef struct qeProfiSim_context {
  uint32_t cmdtimeout; /* ringcast time-out of "AzAlt_Cmd", subscriber cycles */
  double firstcycle;   /* TAI s of the first cycle */
  double cyclestart;   /* TAI s of the start of the latest cycle */
  bool started;        /* a first cycle has run */

  poolbay_id* profinetIn;
  poolbay_id* profinetOut;
  poolbay_id* profinetHealth;
  poolbay_id* wukStat;
  poolbay_id* azaltStat;
  poolbay_id* azaltCmd;
  void* profinetInBase;
  void* profinetOutBase;
  void* profinetHealthBase;
  void* wukStatBase;
  void* azaltStatBase;
  void* azaltCmdBase;
  bool cmdsubscribed;

  uint32_t wukPubId;
  void* wukScratch;
  uint32_t azaltPubId;
  void* azaltScratch;

  s_WUK_Adapter_Status wukStatus;
  AzAlt_Status_Measurement azaltStatus;
  AzAlt_Command command;            /* consumed in this cycle */
  s_WUK_Adapter_Command wukCommand; /* prepared in this cycle */
  const char* ringcastError;        /* text of the last ringcast failure (or of a refused start) */

  /* Kept between cycles. */
  AzAlt_Command lastCommand;            /* the last consumed command */
  s_WUK_Adapter_Command lastWukCommand; /* as of the last completed cycle */
  double posAlt;                        /* rad */
  double posAz;                         /* rad */
  double lastUpdate;                    /* TAI s, 0 = none yet */
} qeProfiSim_context;

static void qeProfiSim_health_write(qeProfiSim_context* ctx, size_t offset, uint32_t value) {
  memcpy((char*)ctx->profinetHealthBase + offset, &value, sizeof(value));
}

static int context_cleanup(void* arg) {
  qeProfiSim_context* ctx = arg;
  struct sched_param param = {.sched_priority = 0};
  int schedsetret = sched_setscheduler(0, SCHED_OTHER, &param);
  POOLBAY_ASSERT(-1 != schedsetret);

  if (NULL != ctx->profinetHealthBase) {
    qeProfiSim_health_write(ctx, QEPROFISIM_HEALTH_EXIT_OFS, 0);
  }
  if (NULL != ctx->wukStatBase) {
    ringcast_pubexit(ctx->wukStatBase, &ctx->wukPubId);
  }
  if (ctx->cmdsubscribed) {
    ringcast_subexit(ctx->azaltCmdBase);
    ctx->cmdsubscribed = false;
  }
  if (NULL != ctx->azaltStatBase) {
    ringcast_pubexit(ctx->azaltStatBase, &ctx->azaltPubId);
  }

  poolbay_memclose(ctx->azaltCmd);
  poolbay_memclose(ctx->azaltStat);
  poolbay_memclose(ctx->wukStat);
  poolbay_memclose(ctx->profinetHealth);
  poolbay_memclose(ctx->profinetOut);
  poolbay_memclose(ctx->profinetIn);
  ctx->azaltCmd = ctx->azaltStat = ctx->wukStat = NULL;
  ctx->profinetHealth = ctx->profinetOut = ctx->profinetIn = NULL;
  ctx->azaltCmdBase = ctx->azaltStatBase = ctx->wukStatBase = NULL;
  ctx->profinetHealthBase = ctx->profinetOutBase = ctx->profinetInBase = NULL;
  return 0;
}

static int context_init(void* arg) {
  qeProfiSim_context* ctx = arg;
  const uint32_t inSize = AzAlt_Status_Measurement_ProcessImage_Size() + 64;
  const uint32_t outSize = AzAlt_Command_ProcessImage_Size() + 64;

  struct {
    const char* name;
    uint32_t size;
    poolbay_id** id;
  } segments[] = {
      {QE_GAN_SEGMENT_PROFINET_IN, inSize, &ctx->profinetIn},
      {QE_GAN_SEGMENT_PROFINET_OUT, outSize, &ctx->profinetOut},
      {QE_GAN_SEGMENT_PROFINET_HEALTH, QE_GAN_SEGMENT_PROFINET_HEALTH_SIZE, &ctx->profinetHealth},
      {QE_GAN_SEGMENT_WUK_STAT, ringcast_buffersize(1, sizeof(s_WUK_Adapter_Status)),
       &ctx->wukStat},
      {QE_GAN_SEGMENT_AZALT_STAT, ringcast_buffersize(1, sizeof(AzAlt_Status_Measurement)),
       &ctx->azaltStat},
      {QE_GAN_SEGMENT_AZALT_CMD, ringcast_buffersize(1, sizeof(AzAlt_Command)), &ctx->azaltCmd},
  };
  for (size_t i = 0; i < sizeof(segments) / sizeof(segments[0]); ++i) {
    *segments[i].id = poolbay_memopen(segments[i].name, segments[i].size);
    if (NULL == *segments[i].id) {
      context_cleanup(ctx);
      memctrlc_raise(QEPROFISIM_ERRORSHMINIT);
      return QEPROFISIM_ERRORSHMINIT;
    }
  }
  /* The command buffer has one subscriber: initialising it under another one
   * would take the buffer away from it. Refused before any base address is
   * taken, so the clean-up touches nothing the running one uses. */
  if (0 != poolbay_memlock_exclusive(ctx->azaltCmd)) {
    context_cleanup(ctx);
    ctx->ringcastError = QEPROFISIM_CMD_IN_USE;
    memctrlc_raise(QEPROFISIM_ERRORSHMINIT);
    return QEPROFISIM_ERRORSHMINIT;
  }

  ctx->profinetInBase = poolbay_membase(ctx->profinetIn);
  ctx->profinetOutBase = poolbay_membase(ctx->profinetOut);
  ctx->profinetHealthBase = poolbay_membase(ctx->profinetHealth);
  ctx->wukStatBase = poolbay_membase(ctx->wukStat);
  ctx->azaltStatBase = poolbay_membase(ctx->azaltStat);
  ctx->azaltCmdBase = poolbay_membase(ctx->azaltCmd);

  ringcast_subinit(ctx->azaltCmdBase, 1, sizeof(AzAlt_Command), ctx->cmdtimeout);
  ctx->cmdsubscribed = true;
  ringcast_pubinit(ctx->wukStatBase, &ctx->wukPubId);
  ringcast_pubinit(ctx->azaltStatBase, &ctx->azaltPubId);
  return 0;
}

/* Moves one axis toward its commanded position by at most step (rad). */
static double qeProfiSim_axis_move(const s_Axis_Command* cmd, double pos, double step) {
  /* A non-finite set-point holds the axis: it would make the position NaN
   * for good. */
  if (!cmd->Axis_Command_DummyA || !isfinite(cmd->RefPos0)) {
    return pos;
  }
  double delta = cmd->RefPos0 - pos;
  if (delta > step) {
    delta = step;
  } else if (delta < -step) {
    delta = -step;
  }
  return pos + delta;
}

static double qeProfiSim_clamp(double value, double lo, double hi) {
  if (value > hi) {
    return hi;
  }
  if (value < lo) {
    return lo;
  }
  return value;
}

static void qeProfiSim_axis_status(s_Axis_Status_Measurement* status, const s_Axis_Command* cmd,
                                   double now, double pos, double prevpos, double lastUpdate) {
  memset(status, 0, sizeof(*status));
  status->Axis_Status_DummyA = cmd->Axis_Command_DummyA;
  status->Axis_Status_DummyB = cmd->Axis_Command_DummyB;
  status->Fast_Time_Stamp = now;
  status->Pos_Ideal = cmd->RefPos0;
  status->Pos_Traj = cmd->RefPos0;
  status->Pos_Actual = pos;
  status->Pos_Error = (float)(cmd->RefPos0 - pos);
  status->Vel_Actual = now != lastUpdate ? (float)((pos - prevpos) / (now - lastUpdate)) : 0.0f;
}

/* Ends the cycle with a telegram failure: the text goes to the exit line. */
static int qeProfiSim_fail(qeProfiSim_context* ctx, int code, const char* text) {
  ctx->ringcastError = text;
  memctrlc_raise(code);
  return code;
}

static int context_iteration(void* arg) {
  qeProfiSim_context* ctx = arg;

  /* 1. Pacing: at least one millisecond from the start of the previous cycle. */
  double t = memtime_tai_sec();
  if (!ctx->started) {
    ctx->firstcycle = t;
    ctx->started = true;
  } else {
    const double elapsed = t - ctx->cyclestart;
    if (elapsed < QEPROFISIM_CYCLE) {
      usleep((useconds_t)((QEPROFISIM_CYCLE - elapsed) / 1e-6));
      /* The cycle starts after the sleep; the time before it would let every
       * other cycle skip its sleep. */
      t = memtime_tai_sec();
    }
  }
  ctx->cyclestart = t;

  /* 2. */
  const double now = memtime_tai_sec();

  /* 3. Clock-reference status. */
  memset(&ctx->wukStatus, 0, sizeof(ctx->wukStatus));
  ctx->wukStatus.QE_LCU_calculated_timestamp = now;
  ctx->wukStatus.QE_LCU_last_received_timestamp = ctx->lastWukCommand.QE_time_sync_timestamp;
  ctx->wukStatus.QE_LCU_last_received_counter = ctx->lastWukCommand.QE_time_sync_cycle_counter;

  /* 4. Axis motion, from the last consumed command. */
  double alt = ctx->posAlt;
  double az = ctx->posAz;
  if (0.0 != ctx->lastUpdate) {
    const double step = QEPROFISIM_SPEED * (now - ctx->lastUpdate);
    alt = qeProfiSim_axis_move(&ctx->lastCommand.Alt, alt, step);
    az = qeProfiSim_axis_move(&ctx->lastCommand.Az, az, step);
  }

  /* 5. Travel ranges. */
  alt = qeProfiSim_clamp(alt, QEPROFISIM_ALT_MIN, QEPROFISIM_ALT_MAX);
  az = qeProfiSim_clamp(az, QEPROFISIM_AZ_MIN, QEPROFISIM_AZ_MAX);

  /* 6. Axis status. */
  qeProfiSim_axis_status(&ctx->azaltStatus.Az, &ctx->lastCommand.Az, now, az, ctx->posAz,
                         ctx->lastUpdate);
  qeProfiSim_axis_status(&ctx->azaltStatus.Alt, &ctx->lastCommand.Alt, now, alt, ctx->posAlt,
                         ctx->lastUpdate);

  /* 7. */
  qeProfiSim_health_write(ctx, QEPROFISIM_HEALTH_STATUS_OFS, 0);
  ctx->posAlt = alt;
  ctx->posAz = az;
  ctx->lastUpdate = now;

  /* 8, 9. No subscriber is normal: the telegram is dropped. */
  const char* ret =
      ringcast_publish_copy(ctx->wukStatBase, &ctx->wukPubId, &ctx->wukScratch, &ctx->wukStatus);
  if (NULL != ret && ringcast_retry != ret) {
    return qeProfiSim_fail(ctx, QEPROFISIM_FATALWUKPUB, ret);
  }
  ret = ringcast_publish_copy(ctx->azaltStatBase, &ctx->azaltPubId, &ctx->azaltScratch,
                              &ctx->azaltStatus);
  if (NULL != ret && ringcast_retry != ret) {
    return qeProfiSim_fail(ctx, QEPROFISIM_FATALAZALTPUB, ret);
  }

  /* 10. */
  memset(&ctx->wukCommand, 0, sizeof(ctx->wukCommand));
  ctx->wukCommand.QE_time_sync_cycle_counter = ctx->wukStatus.QE_LCU_cycle_counter;
  ctx->wukCommand.QE_time_sync_timestamp = ctx->cyclestart;

  /* 11, 12. A new command takes effect in the next cycle. */
  ret = ringcast_consume_copy(ctx->azaltCmdBase, &ctx->command);
  if (NULL != ret) {
    return qeProfiSim_fail(ctx, QEPROFISIM_FATALAZALTSUB, ret);
  }
  ctx->lastCommand = ctx->command;
  ctx->lastWukCommand = ctx->wukCommand;
  qeProfiSim_health_write(ctx, QEPROFISIM_HEALTH_COMMAND_OFS, 0);

  /* 13. */
  return memctrlc_requested_check();
}

int main(void) {
  static qeProfiSim_context context;
  qeProfiSim_context* ctx = &context;
  ctx->cmdtimeout = QE_GAN_RINGCAST_TIMEOUTCYCLE;

  fputs("qeProfiSim started.\n", stdout);
  fflush(stdout);
  memctrlc_notify_register(NULL, NULL, NULL, NULL);

  const int code =
      memcontrol_loop(0, 0, true, ctx, context_init, context_iteration, context_cleanup);

  fprintf(stderr, "retcode %d = %s . %s\n", code, qeProfiSim_errorname(code),
          NULL != ctx->ringcastError ? ctx->ringcastError : "");
  return code;
}
