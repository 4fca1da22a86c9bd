/*
 * QE_GAN_Interface: the records exchanged with the fieldbus side of the mount
 * (axis command and status, their azimuth-altitude pairs, the clock-reference
 * adapter's command and status), and a table-driven codec between their two
 * forms:
 *   - host form: a plain structure in host byte order and alignment; this is
 *     what travels through the ringcast segments;
 *   - process-image form: the packed, big-endian byte layout of the fieldbus.
 *
 * Units: times are TAI seconds (double), positions radians, velocities radians
 * per second. Flags are one byte each in host form, 0 or 1.
 *
 * The layouts below are a wire format shared between processes: every size
 * and offset is asserted at compile time.
 *
 * Links poolbay (assertions) and libc only. C11; usable from C++.
 */
#ifndef QE_GAN_INTERFACE_H
#define QE_GAN_INTERFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus)
#define QE_GAN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QE_GAN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ------------------------------------------------------------------------ */
/* Descriptor tables                                                         */
/* ------------------------------------------------------------------------ */

/* Element type codes of a descriptor row. */
#define PROCESSIMAGE_TYPE_PACKEDBITS 0u /* image: bit i%8 of byte pioff+i/8, LSB first; host: one byte per element */
#define PROCESSIMAGE_TYPE_BIT 1u        /* image: bit `shift` of each of count bytes; host: one byte per element */
#define PROCESSIMAGE_TYPE_BYTES 8u      /* bytes, copied */
#define PROCESSIMAGE_TYPE_BE16 16u      /* image 16-bit big-endian; host 16-bit host order */
#define PROCESSIMAGE_TYPE_BE32 32u      /* image 32-bit big-endian; host 32-bit host order */
#define PROCESSIMAGE_TYPE_BE64 64u      /* image 64-bit big-endian; host 64-bit host order */

/* One field of a record. A table is an array of rows ended by a row whose
 * count is 0. Offsets are bytes from the start of the host record / image. */
typedef struct ProcessImage_Desc {
  uint32_t count;   /* number of elements; 0 ends the table */
  uint32_t type;    /* PROCESSIMAGE_TYPE_* */
  uint32_t hostoff; /* offset of the first element in the host record */
  uint32_t pioff;   /* offset of the first element in the process image */
  uint32_t shift;   /* bit number, for PROCESSIMAGE_TYPE_BIT */
  const char* name; /* the field's name */
} ProcessImage_Desc;

/* The four exported tables (constant; the same for every program). */
extern const ProcessImage_Desc Axis_Command_Struct[];            /* s_Axis_Command */
extern const ProcessImage_Desc Axis_Status_Measurement_Struct[]; /* s_Axis_Status_Measurement */
extern const ProcessImage_Desc WUK_Adapter_Command_Struct[];     /* s_WUK_Adapter_Command */
extern const ProcessImage_Desc WUK_Adapter_Status_Struct[];      /* s_WUK_Adapter_Status */

/* ------------------------------------------------------------------------ */
/* Host records                                                              */
/* ------------------------------------------------------------------------ */

/* Command of one axis: two set-points (40 bytes; image 40 bytes). */
typedef struct s_Axis_Command {
  bool Axis_Command_DummyA; /* the axis is commanded (the simulator moves only a flagged axis) */
  bool Axis_Command_DummyB; /* second flag, echoed in the status */
  /* bytes 2..7 padding */
  double RefTime0; /* TAI seconds of the first set-point */
  double RefPos0;  /* radians at RefTime0 */
  double RefTime1; /* TAI seconds of the second set-point */
  double RefPos1;  /* radians at RefTime1 */
} s_Axis_Command;

/* Status and measurements of one axis (472 bytes; image 448 bytes). */
typedef struct s_Axis_Status_Measurement {
  bool Axis_Status_DummyA;
  bool Axis_Status_DummyB;
  /* bytes 2..7 padding */
  double Fast_Time_Stamp; /* TAI seconds */
  double Time_Stamp;      /* TAI seconds */
  double Pos_Ideal;       /* radians */
  double Pos_Traj;        /* radians */
  double Pos_Actual;      /* radians */
  float Pos_Error;        /* radians */
  float Pos_Error_Perfo[3];
  bool Pos_Enc_Head_dummyStatA[16];
  bool Pos_Enc_Head_dummyStatB[16];
  float Pos_Enc_Head_Actual[16];
  float Vel_Actual; /* radians per second */
  float Vel_Error;
  float Vel_Ref;
  bool Vel_Enc_Head_dummyStatA[16];
  bool Vel_Enc_Head_dummyStatB[16];
  float Vel_Enc_Head_Actual[16];
  float Torque_Ref;
  float Cable_Wrap_Diff_Pos;
  int16_t Drive_Actual_Torque[96];
  /* bytes 468..471 padding */
} s_Axis_Status_Measurement;

/* Command of the clock-reference adapter (24 bytes; image 16 bytes). */
typedef struct s_WUK_Adapter_Command {
  uint32_t QE_time_sync_cycle_counter;
  bool QE_time_sync_local_clock;
  bool QE_time_sync_simulation;
  bool QE_time_sync_suspected_disconnect;
  bool QE_time_sync_clear_faults;
  bool QE_time_sync_heartbeat_ok;
  /* bytes 9..15 padding */
  double QE_time_sync_timestamp; /* TAI seconds */
} s_WUK_Adapter_Command;

/* Status of the clock-reference adapter (48 bytes; image 36 bytes). */
typedef struct s_WUK_Adapter_Status {
  uint32_t QE_LCU_cycle_counter;
  bool QE_LCU_time_suspected_loss;
  bool QE_LCU_time_device_failed;
  bool QE_LCU_time_out_of_date;
  bool QE_LCU_time_incomplete_sync;
  bool QE_LCU_time_clear_faults;
  bool QE_LCU_time_heartbeat_ok;
  /* bytes 10..15 padding */
  double QE_LCU_calculated_timestamp;    /* TAI seconds */
  double QE_LCU_last_received_timestamp; /* TAI seconds */
  float QE_LCU_metrics_avg_cycle_time;
  float QE_LCU_metrics_curr_time_error;
  uint32_t QE_LCU_last_received_counter;
  /* bytes 44..47 padding */
} s_WUK_Adapter_Status;

/* Telegram of "AzAlt_Cmd" (80 bytes): azimuth first, altitude second. */
typedef struct AzAlt_Command {
  s_Axis_Command Az;  /* byte 0 */
  s_Axis_Command Alt; /* byte 40 */
} AzAlt_Command;

/* Telegram of "AzAlt_Stat" (944 bytes): azimuth first, altitude second. */
typedef struct AzAlt_Status_Measurement {
  s_Axis_Status_Measurement Az;  /* byte 0 */
  s_Axis_Status_Measurement Alt; /* byte 472 */
} AzAlt_Status_Measurement;

/* The host layouts are a shared format: assert every size and offset. */
QE_GAN_STATIC_ASSERT(sizeof(bool) == 1, "flags are one byte");
QE_GAN_STATIC_ASSERT(sizeof(float) == 4 && sizeof(double) == 8, "IEEE 754 widths");

QE_GAN_STATIC_ASSERT(sizeof(s_Axis_Command) == 40, "s_Axis_Command");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Command, Axis_Command_DummyA) == 0, "Axis_Command_DummyA");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Command, Axis_Command_DummyB) == 1, "Axis_Command_DummyB");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Command, RefTime0) == 8, "RefTime0");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Command, RefPos0) == 16, "RefPos0");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Command, RefTime1) == 24, "RefTime1");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Command, RefPos1) == 32, "RefPos1");

QE_GAN_STATIC_ASSERT(sizeof(s_Axis_Status_Measurement) == 472, "s_Axis_Status_Measurement");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Axis_Status_DummyA) == 0, "Axis_Status_DummyA");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Axis_Status_DummyB) == 1, "Axis_Status_DummyB");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Fast_Time_Stamp) == 8, "Fast_Time_Stamp");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Time_Stamp) == 16, "Time_Stamp");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Pos_Ideal) == 24, "Pos_Ideal");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Pos_Traj) == 32, "Pos_Traj");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Pos_Actual) == 40, "Pos_Actual");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Pos_Error) == 48, "Pos_Error");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Pos_Error_Perfo) == 52, "Pos_Error_Perfo");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Pos_Enc_Head_dummyStatA) == 64, "Pos_Enc_Head_dummyStatA");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Pos_Enc_Head_dummyStatB) == 80, "Pos_Enc_Head_dummyStatB");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Pos_Enc_Head_Actual) == 96, "Pos_Enc_Head_Actual");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Vel_Actual) == 160, "Vel_Actual");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Vel_Error) == 164, "Vel_Error");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Vel_Ref) == 168, "Vel_Ref");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Vel_Enc_Head_dummyStatA) == 172, "Vel_Enc_Head_dummyStatA");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Vel_Enc_Head_dummyStatB) == 188, "Vel_Enc_Head_dummyStatB");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Vel_Enc_Head_Actual) == 204, "Vel_Enc_Head_Actual");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Torque_Ref) == 268, "Torque_Ref");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Cable_Wrap_Diff_Pos) == 272, "Cable_Wrap_Diff_Pos");
QE_GAN_STATIC_ASSERT(offsetof(s_Axis_Status_Measurement, Drive_Actual_Torque) == 276, "Drive_Actual_Torque");

QE_GAN_STATIC_ASSERT(sizeof(s_WUK_Adapter_Command) == 24, "s_WUK_Adapter_Command");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Command, QE_time_sync_cycle_counter) == 0, "QE_time_sync_cycle_counter");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Command, QE_time_sync_local_clock) == 4, "QE_time_sync_local_clock");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Command, QE_time_sync_simulation) == 5, "QE_time_sync_simulation");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Command, QE_time_sync_suspected_disconnect) == 6, "QE_time_sync_suspected_disconnect");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Command, QE_time_sync_clear_faults) == 7, "QE_time_sync_clear_faults");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Command, QE_time_sync_heartbeat_ok) == 8, "QE_time_sync_heartbeat_ok");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Command, QE_time_sync_timestamp) == 16, "QE_time_sync_timestamp");

QE_GAN_STATIC_ASSERT(sizeof(s_WUK_Adapter_Status) == 48, "s_WUK_Adapter_Status");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_cycle_counter) == 0, "QE_LCU_cycle_counter");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_time_suspected_loss) == 4, "QE_LCU_time_suspected_loss");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_time_device_failed) == 5, "QE_LCU_time_device_failed");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_time_out_of_date) == 6, "QE_LCU_time_out_of_date");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_time_incomplete_sync) == 7, "QE_LCU_time_incomplete_sync");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_time_clear_faults) == 8, "QE_LCU_time_clear_faults");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_time_heartbeat_ok) == 9, "QE_LCU_time_heartbeat_ok");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_calculated_timestamp) == 16, "QE_LCU_calculated_timestamp");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_last_received_timestamp) == 24, "QE_LCU_last_received_timestamp");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_metrics_avg_cycle_time) == 32, "QE_LCU_metrics_avg_cycle_time");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_metrics_curr_time_error) == 36, "QE_LCU_metrics_curr_time_error");
QE_GAN_STATIC_ASSERT(offsetof(s_WUK_Adapter_Status, QE_LCU_last_received_counter) == 40, "QE_LCU_last_received_counter");

QE_GAN_STATIC_ASSERT(sizeof(AzAlt_Command) == 80, "AzAlt_Command");
QE_GAN_STATIC_ASSERT(offsetof(AzAlt_Command, Az) == 0, "AzAlt_Command.Az");
QE_GAN_STATIC_ASSERT(offsetof(AzAlt_Command, Alt) == 40, "AzAlt_Command.Alt");
QE_GAN_STATIC_ASSERT(sizeof(AzAlt_Status_Measurement) == 944, "AzAlt_Status_Measurement");
QE_GAN_STATIC_ASSERT(offsetof(AzAlt_Status_Measurement, Az) == 0, "AzAlt_Status_Measurement.Az");
QE_GAN_STATIC_ASSERT(offsetof(AzAlt_Status_Measurement, Alt) == 472, "AzAlt_Status_Measurement.Alt");

/* ------------------------------------------------------------------------ */
/* Process images (the fieldbus side's view; bytes)                          */
/* ------------------------------------------------------------------------ */

enum {
  /* Input image */
  ProcessImage_WUK_Status_Offset = 0,                   /* clock-reference status area */
  ProcessImage_AzAlt_Status_Offset = 64,                /* azimuth-altitude status area */
  ProcessImage_Axis_Status_Measurement_Az_Offset = 0,   /* azimuth record within that area */
  ProcessImage_Axis_Status_Measurement_Alt_Offset = 448, /* altitude record within that area */
  /* Output image */
  ProcessImage_WUK_Command_Offset = 0,     /* clock-reference command area */
  ProcessImage_AzAlt_Command_Offset = 64,  /* azimuth-altitude command area */
  ProcessImage_Axis_Command_Az_Offset = 0, /* azimuth record within that area */
  ProcessImage_Axis_Command_Alt_Offset = 64 /* altitude record within that area */
};

/* ------------------------------------------------------------------------ */
/* Shared-memory segments of the system (all opened with poolbay_memopen)    */
/* ------------------------------------------------------------------------ */

/* ringcast buffers, one publisher slot each (ringcast_buffersize(1, size)). */
#define QE_GAN_SEGMENT_AZALT_CMD "AzAlt_Cmd"   /* AzAlt_Command telegrams */
#define QE_GAN_SEGMENT_AZALT_CMD_SIZE 416u
#define QE_GAN_SEGMENT_AZALT_STAT "AzAlt_Stat" /* AzAlt_Status_Measurement telegrams */
#define QE_GAN_SEGMENT_AZALT_STAT_SIZE 3872u
#define QE_GAN_SEGMENT_WUK_STAT "WUK_Stat"     /* s_WUK_Adapter_Status telegrams */
#define QE_GAN_SEGMENT_WUK_STAT_SIZE 288u
/* Process images created by the fieldbus-side simulator. */
#define QE_GAN_SEGMENT_PROFINET_IN "profinet_In" /* input image: 896 + 64 */
#define QE_GAN_SEGMENT_PROFINET_IN_SIZE 960u
#define QE_GAN_SEGMENT_PROFINET_OUT "profinet_Out" /* output image: 104 + 64 */
#define QE_GAN_SEGMENT_PROFINET_OUT_SIZE 168u
#define QE_GAN_SEGMENT_PROFINET_HEALTH "profinet_Health" /* five 32-bit words */
#define QE_GAN_SEGMENT_PROFINET_HEALTH_SIZE 20u

/* Time-out (subscriber cycles) of the subscribers of this system. */
#define QE_GAN_RINGCAST_TIMEOUTCYCLE 100u

/* The ringcast sizes follow from the telegram sizes with one publisher slot:
 * 72 + 24 (free queue) + 4 slots of the 8-aligned telegram size. */
#define QE_GAN_RINGCAST_SIZE1(telegram) (72u + 24u + 4u * (((telegram) + 7u) & ~7u))
QE_GAN_STATIC_ASSERT(QE_GAN_RINGCAST_SIZE1(sizeof(AzAlt_Command)) == QE_GAN_SEGMENT_AZALT_CMD_SIZE,
                     "AzAlt_Cmd size");
QE_GAN_STATIC_ASSERT(QE_GAN_RINGCAST_SIZE1(sizeof(AzAlt_Status_Measurement)) ==
                         QE_GAN_SEGMENT_AZALT_STAT_SIZE,
                     "AzAlt_Stat size");
QE_GAN_STATIC_ASSERT(QE_GAN_RINGCAST_SIZE1(sizeof(s_WUK_Adapter_Status)) ==
                         QE_GAN_SEGMENT_WUK_STAT_SIZE,
                     "WUK_Stat size");

/* ------------------------------------------------------------------------ */
/* Codec                                                                     */
/* ------------------------------------------------------------------------ */

/* Image bytes of a table: the largest pioff + image bytes over its rows. */
uint32_t ProcessImage_Size(const ProcessImage_Desc* desc);

/* Image (big-endian, packed) -> host record, row by row. An unknown type code
 * stops the process. */
void ProcessImage_Decode(const ProcessImage_Desc* desc, const void* image, void* host);

/* Host record -> image. The image is read-modify-written: bits that no row
 * names are kept. An unknown type code stops the process. */
void ProcessImage_Encode(const ProcessImage_Desc* desc, void* image, const void* host);

/* Azimuth from area + 0 into host.Az, altitude from area + 448 into host.Alt. */
void AzAlt_Status_Measurement_Decode(const void* area, AzAlt_Status_Measurement* host);
void WUK_Adapter_Status_Decode(const void* area, s_WUK_Adapter_Status* host);
/* host.Az into area + 0, host.Alt into area + 64. */
void AzAlt_Command_Encode(void* area, const AzAlt_Command* host);
void WUK_Adapter_Command_Encode(void* area, const s_WUK_Adapter_Command* host);

/* Area sizes in bytes, computed and checked once per process:
 * 896, 104, 36 and 16. */
uint32_t AzAlt_Status_Measurement_ProcessImage_Size(void);
uint32_t AzAlt_Command_ProcessImage_Size(void);
uint32_t WUK_Adapter_Status_ProcessImage_Size(void);
uint32_t WUK_Adapter_Command_ProcessImage_Size(void);

#ifdef __cplusplus
}
#endif

#endif /* QE_GAN_INTERFACE_H */
