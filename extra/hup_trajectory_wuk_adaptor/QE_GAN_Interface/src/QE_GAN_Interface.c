/*
 * QE_GAN_Interface: descriptor tables of the fieldbus records and the
 * table-driven codec between host form and process-image form.
 *
 * The codec walks a table row by row, in one pass, without allocation. Host
 * values are moved with memcpy, so neither side needs to be aligned.
 */
#include "QE_GAN_Interface.h"

#include <stdlib.h>
#include <string.h>

#include "poolbay.h"

/* Arguments follow the field order of ProcessImage_Desc, so each row is a positional initializer:
   count, type, host offset, image offset, bit, name. */
#define ROW(count, type, hostoff, pioff, shift, name) \
  { (count), (type), (hostoff), (pioff), (shift), (name) }
/* A count of 0 is the sentinel that every loop in the codec stops at; any rows placed after it are
   never read. */
#define END_OF_TABLE \
  { 0, 0, 0, 0, 0, NULL }

#define T_PACKED PROCESSIMAGE_TYPE_PACKEDBITS
#define T_BIT PROCESSIMAGE_TYPE_BIT
#define T_BYTES PROCESSIMAGE_TYPE_BYTES
/* The number type codes equal their bit widths (16, 32, 64), and the codec divides them by 8 to
   get the element width in bytes. */
#define T_16 PROCESSIMAGE_TYPE_BE16
#define T_32 PROCESSIMAGE_TYPE_BE32
#define T_64 PROCESSIMAGE_TYPE_BE64

/* ------------------------------------------------------------------------ */
/* Descriptor tables: count, type, host offset, image offset, bit, name      */
/* ------------------------------------------------------------------------ */

const ProcessImage_Desc Axis_Command_Struct[] = {
    ROW(1, T_BIT, 0, 0, 0, "Axis_Command_DummyA"),
    ROW(1, T_BIT, 1, 0, 1, "Axis_Command_DummyB"),
    ROW(1, T_64, 8, 8, 0, "RefTime0"),
    ROW(1, T_64, 16, 16, 0, "RefPos0"),
    ROW(1, T_64, 24, 24, 0, "RefTime1"),
    ROW(1, T_64, 32, 32, 0, "RefPos1"),
    END_OF_TABLE,
};

/* Host and image offsets part at Pos_Enc_Head_dummyStatB. The host keeps the A and B flags in two
   16-byte arrays, but the image packs both into bits 0 and 1 of the same 16 bytes at 64. So later
   image offsets are 16 smaller, then 32 smaller after the velocity flags, until the image skips to
   256 for Drive_Actual_Torque. No row names image bytes 1..7 or 244..255, so Encode keeps them and
   Decode ignores them. The last row ends the image at 256 + 96 * 2 = 448. */
const ProcessImage_Desc Axis_Status_Measurement_Struct[] = {
    ROW(1, T_BIT, 0, 0, 0, "Axis_Status_DummyA"),
    ROW(1, T_BIT, 1, 0, 1, "Axis_Status_DummyB"),
    ROW(1, T_64, 8, 8, 0, "Fast_Time_Stamp"),
    ROW(1, T_64, 16, 16, 0, "Time_Stamp"),
    ROW(1, T_64, 24, 24, 0, "Pos_Ideal"),
    ROW(1, T_64, 32, 32, 0, "Pos_Traj"),
    ROW(1, T_64, 40, 40, 0, "Pos_Actual"),
    ROW(1, T_32, 48, 48, 0, "Pos_Error"),
    ROW(3, T_32, 52, 52, 0, "Pos_Error_Perfo"),
    ROW(16, T_BIT, 64, 64, 0, "Pos_Enc_Head_dummyStatA"),
    ROW(16, T_BIT, 80, 64, 1, "Pos_Enc_Head_dummyStatB"),
    ROW(16, T_32, 96, 80, 0, "Pos_Enc_Head_Actual"),
    ROW(1, T_32, 160, 144, 0, "Vel_Actual"),
    ROW(1, T_32, 164, 148, 0, "Vel_Error"),
    ROW(1, T_32, 168, 152, 0, "Vel_Ref"),
    ROW(16, T_BIT, 172, 156, 0, "Vel_Enc_Head_dummyStatA"),
    ROW(16, T_BIT, 188, 156, 1, "Vel_Enc_Head_dummyStatB"),
    ROW(16, T_32, 204, 172, 0, "Vel_Enc_Head_Actual"),
    ROW(1, T_32, 268, 236, 0, "Torque_Ref"),
    ROW(1, T_32, 272, 240, 0, "Cable_Wrap_Diff_Pos"),
    ROW(96, T_16, 276, 256, 0, "Drive_Actual_Torque"),
    END_OF_TABLE,
};

/* Four flags share image byte 4 (bits 0, 1, 2 and 7) and the fifth is bit 0 of byte 5. The
   timestamp sits at image byte 8 but at host byte 16, past the host padding, so the image ends at
   8 + 8 = 16. */
const ProcessImage_Desc WUK_Adapter_Command_Struct[] = {
    ROW(1, T_32, 0, 0, 0, "QE_time_sync_cycle_counter"),
    ROW(1, T_BIT, 4, 4, 0, "QE_time_sync_local_clock"),
    ROW(1, T_BIT, 5, 4, 1, "QE_time_sync_simulation"),
    ROW(1, T_BIT, 6, 4, 2, "QE_time_sync_suspected_disconnect"),
    ROW(1, T_BIT, 7, 4, 7, "QE_time_sync_clear_faults"),
    ROW(1, T_BIT, 8, 5, 0, "QE_time_sync_heartbeat_ok"),
    ROW(1, T_64, 16, 8, 0, "QE_time_sync_timestamp"),
    END_OF_TABLE,
};

/* Byte 4 carries five flags at bits 0, 1, 3, 4 and 7, so no row names bits 2, 5 and 6; bit 0 of
   byte 5 is the heartbeat. From the timestamps on, each image offset is 8 below its host offset,
   and the last counter ends the image at 32 + 4 = 36. */
const ProcessImage_Desc WUK_Adapter_Status_Struct[] = {
    ROW(1, T_32, 0, 0, 0, "QE_LCU_cycle_counter"),
    ROW(1, T_BIT, 4, 4, 0, "QE_LCU_time_suspected_loss"),
    ROW(1, T_BIT, 5, 4, 1, "QE_LCU_time_device_failed"),
    ROW(1, T_BIT, 6, 4, 3, "QE_LCU_time_out_of_date"),
    ROW(1, T_BIT, 7, 4, 4, "QE_LCU_time_incomplete_sync"),
    ROW(1, T_BIT, 8, 4, 7, "QE_LCU_time_clear_faults"),
    ROW(1, T_BIT, 9, 5, 0, "QE_LCU_time_heartbeat_ok"),
    ROW(1, T_64, 16, 8, 0, "QE_LCU_calculated_timestamp"),
    ROW(1, T_64, 24, 16, 0, "QE_LCU_last_received_timestamp"),
    ROW(1, T_32, 32, 24, 0, "QE_LCU_metrics_avg_cycle_time"),
    ROW(1, T_32, 36, 28, 0, "QE_LCU_metrics_curr_time_error"),
    ROW(1, T_32, 40, 32, 0, "QE_LCU_last_received_counter"),
    END_OF_TABLE,
};

/* ------------------------------------------------------------------------ */
/* Codec                                                                     */
/* ------------------------------------------------------------------------ */

#define ILLEGAL_DESC "Illegal Processimage Desc:"

/* Image bytes of one row; an unknown type code (or a bit number outside a
 * byte) is a broken table and stops the process. */
static uint32_t row_image_bytes(const ProcessImage_Desc* d) {
  /* Returns the bytes the row spans in the image, not in the host. For example, 10 packed bits
     take (10 + 7) / 8 = 2 bytes, while 10 BIT elements take 10 bytes with one bit used in each. */
  switch (d->type) {
    case PROCESSIMAGE_TYPE_PACKEDBITS:
      return (d->count + 7u) / 8u;
    case PROCESSIMAGE_TYPE_BIT:
      /* A shift of 8 or more would name a bit outside the byte, so such a row counts as a broken
         table. */
      POOLBAY_ASSERT_TEXT(d->shift < 8u, ILLEGAL_DESC);
      return d->count;
    case PROCESSIMAGE_TYPE_BYTES:
      return d->count;
    case PROCESSIMAGE_TYPE_BE16:
      return 2u * d->count;
    case PROCESSIMAGE_TYPE_BE32:
      return 4u * d->count;
    case PROCESSIMAGE_TYPE_BE64:
      return 8u * d->count;
    default:
      /* Any type code other than 0, 1, 8, 16, 32 or 64 lands here. */
      POOLBAY_ASSERT_TEXT(0, ILLEGAL_DESC);
      return 0;
  }
}

/* Takes the largest end over all rows rather than the last row's end, because rows may share image
   bytes (BIT rows at one pioff) or come in any order. For example, Axis_Command_Struct gives 32 +
   8 = 40. A table whose first row is the sentinel has size 0. Every row passes through
   row_image_bytes, so a broken row stops the process here too. */
uint32_t ProcessImage_Size(const ProcessImage_Desc* desc) {
  POOLBAY_ASSERT(desc != NULL);
  uint32_t size = 0;
  for (const ProcessImage_Desc* d = desc; d->count != 0; ++d) {
    uint32_t end = d->pioff + row_image_bytes(d);
    if (end > size) size = end;
  }
  return size;
}

/* Big-endian <-> host order, one element of `width` bytes. */
static void be_to_host(unsigned char* host, const unsigned char* image, uint32_t width) {
  uint64_t v = 0;
  /* Reads the bytes most significant first, so image bytes 0x12 0x34 give v = 0x1234. */
  for (uint32_t i = 0; i < width; ++i) v = (v << 8) | image[i];
  /* Narrowing into a typed temporary and then using memcpy stores the value at the right width in
     host byte order, whatever the alignment of host. */
  if (width == 2) {
    uint16_t x = (uint16_t)v;
    memcpy(host, &x, 2);
  } else if (width == 4) {
    uint32_t x = (uint32_t)v;
    memcpy(host, &x, 4);
  } else {
    /* For width 8, v already holds all 64 bits, so a double travels as its bit pattern rather than
       as a converted number. */
    memcpy(host, &v, 8);
  }
}

static void host_to_be(unsigned char* image, const unsigned char* host, uint32_t width) {
  uint64_t v;
  if (width == 2) {
    uint16_t x;
    memcpy(&x, host, 2);
    v = x;
  } else if (width == 4) {
    uint32_t x;
    memcpy(&x, host, 4);
    v = x;
  } else {
    memcpy(&v, host, 8);
  }
  /* Writes from the last byte backwards, taking the low byte of v each time. For example,
     0x01020304 at width 4 fills image[3] = 0x04 first and ends as image bytes 01 02 03 04. */
  for (uint32_t i = width; i-- > 0; v >>= 8) image[i] = (unsigned char)(v & 0xFFu);
}

/* Each host element is written from the image alone, so host bytes that no row names (the padding)
   keep their old contents. */
void ProcessImage_Decode(const ProcessImage_Desc* desc, const void* image, void* host) {
  POOLBAY_ASSERT(desc != NULL && image != NULL && host != NULL);
  const unsigned char* pi = (const unsigned char*)image;
  unsigned char* h = (unsigned char*)host;
  for (const ProcessImage_Desc* d = desc; d->count != 0; ++d) {
    (void)row_image_bytes(d); /* rejects a broken row first */
    switch (d->type) {
      case PROCESSIMAGE_TYPE_PACKEDBITS:
        /* Element i is bit i % 8 of byte i / 8, LSB first, and the host byte gets 0 or 1. */
        for (uint32_t i = 0; i < d->count; ++i)
          h[d->hostoff + i] = (unsigned char)((pi[d->pioff + i / 8u] >> (i % 8u)) & 1u);
        break;
      case PROCESSIMAGE_TYPE_BIT:
        /* Each element has its own image byte and reads the same bit number from it. So two BIT
           rows at one pioff with shifts 0 and 1 split one byte between two host arrays. */
        for (uint32_t i = 0; i < d->count; ++i)
          h[d->hostoff + i] = (unsigned char)((pi[d->pioff + i] >> d->shift) & 1u);
        break;
      case PROCESSIMAGE_TYPE_BYTES:
        memcpy(h + d->hostoff, pi + d->pioff, d->count);
        break;
      default: {
        /* After row_image_bytes, only 16, 32 and 64 reach here, giving widths 2, 4 and 8. Array
           elements sit width bytes apart on both sides. */
        uint32_t width = d->type / 8u;
        for (uint32_t i = 0; i < d->count; ++i)
          be_to_host(h + d->hostoff + i * width, pi + d->pioff + i * width, width);
        break;
      }
    }
  }
}

/* Unlike Decode, bit rows are read-modify-written, so the image must already hold its previous
   bytes or a known fill before the call. BYTES and number rows overwrite their bytes whole. */
void ProcessImage_Encode(const ProcessImage_Desc* desc, void* image, const void* host) {
  POOLBAY_ASSERT(desc != NULL && image != NULL && host != NULL);
  unsigned char* pi = (unsigned char*)image;
  const unsigned char* h = (const unsigned char*)host;
  for (const ProcessImage_Desc* d = desc; d->count != 0; ++d) {
    (void)row_image_bytes(d);
    switch (d->type) {
      case PROCESSIMAGE_TYPE_PACKEDBITS:
        /* Read-modify-write: only the bits of this row change. */
        for (uint32_t i = 0; i < d->count; ++i) {
          /* Any nonzero host byte sets the bit and zero clears it; for example, a host flag of 0
             at i = 9 clears bit 1 of byte pioff + 1. */
          unsigned char bit = (unsigned char)(1u << (i % 8u));
          unsigned char* b = &pi[d->pioff + i / 8u];
          *b = h[d->hostoff + i] ? (unsigned char)(*b | bit) : (unsigned char)(*b & ~bit);
        }
        break;
      case PROCESSIMAGE_TYPE_BIT:
        for (uint32_t i = 0; i < d->count; ++i) {
          /* Only bit shift changes in each byte, which lets several BIT rows share one image byte
             without erasing each other. */
          unsigned char bit = (unsigned char)(1u << d->shift);
          unsigned char* b = &pi[d->pioff + i];
          *b = h[d->hostoff + i] ? (unsigned char)(*b | bit) : (unsigned char)(*b & ~bit);
        }
        break;
      case PROCESSIMAGE_TYPE_BYTES:
        memcpy(pi + d->pioff, h + d->hostoff, d->count);
        break;
      default: {
        uint32_t width = d->type / 8u;
        for (uint32_t i = 0; i < d->count; ++i)
          host_to_be(pi + d->pioff + i * width, h + d->hostoff + i * width, width);
        break;
      }
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Areas                                                                     */
/* ------------------------------------------------------------------------ */

void AzAlt_Status_Measurement_Decode(const void* area, AzAlt_Status_Measurement* host) {
  POOLBAY_ASSERT(area != NULL && host != NULL);
  const unsigned char* a = (const unsigned char*)area;
  /* Both records use the same axis table; only the image base (0 and 448) and the host member
     differ. */
  ProcessImage_Decode(Axis_Status_Measurement_Struct,
                      a + ProcessImage_Axis_Status_Measurement_Az_Offset, &host->Az);
  ProcessImage_Decode(Axis_Status_Measurement_Struct,
                      a + ProcessImage_Axis_Status_Measurement_Alt_Offset, &host->Alt);
}

void WUK_Adapter_Status_Decode(const void* area, s_WUK_Adapter_Status* host) {
  POOLBAY_ASSERT(area != NULL && host != NULL);
  ProcessImage_Decode(WUK_Adapter_Status_Struct, area, host);
}

void AzAlt_Command_Encode(void* area, const AzAlt_Command* host) {
  POOLBAY_ASSERT(area != NULL && host != NULL);
  unsigned char* a = (unsigned char*)area;
  /* Area bytes 40..63 lie between the two records and are left untouched. */
  ProcessImage_Encode(Axis_Command_Struct, a + ProcessImage_Axis_Command_Az_Offset, &host->Az);
  ProcessImage_Encode(Axis_Command_Struct, a + ProcessImage_Axis_Command_Alt_Offset, &host->Alt);
}

void WUK_Adapter_Command_Encode(void* area, const s_WUK_Adapter_Command* host) {
  POOLBAY_ASSERT(area != NULL && host != NULL);
  ProcessImage_Encode(WUK_Adapter_Command_Struct, area, host);
}

/* The clock-reference areas lie before the azimuth-altitude areas of the same
 * image; these checks guard the tables against growing into each other. */
static void WukAzAlt_Status_overlap_check(void) {
  /* With the header's offsets this is 0 + 36 <= 64. */
  POOLBAY_ASSERT(ProcessImage_WUK_Status_Offset + ProcessImage_Size(WUK_Adapter_Status_Struct) <=
                 ProcessImage_AzAlt_Status_Offset);
}

static void WukAzAlt_Command_overlap_check(void) {
  /* With the header's offsets this is 0 + 16 <= 64. */
  POOLBAY_ASSERT(ProcessImage_WUK_Command_Offset + ProcessImage_Size(WUK_Adapter_Command_Struct) <=
                 ProcessImage_AzAlt_Command_Offset);
}

/* Area sizes are computed once per process. Any thread may compute one first;
 * all compute the same value, so relaxed loads and stores of the cache are
 * enough (0 = not computed yet). */
static uint32_t AzAlt_Status_Size_Cache;
/* Each cache holds 0 or the value its own getter stored. A computed size of 0 could not be told
   apart from "not computed" and would be recomputed on every call. */
static uint32_t AzAlt_Command_Size_Cache;
static uint32_t WUK_Status_Size_Cache;
static uint32_t WUK_Command_Size_Cache;

uint32_t AzAlt_Status_Measurement_ProcessImage_Size(void) {
  uint32_t size = __atomic_load_n(&AzAlt_Status_Size_Cache, __ATOMIC_RELAXED);
  /* On a cache miss the checks run before any value is stored, so a layout that fails them stops
     the process instead of being cached. */
  if (size == 0) {
    uint32_t axis = ProcessImage_Size(Axis_Status_Measurement_Struct);
    /* The 448-byte axis record must fit between the azimuth and altitude bases: 448 <= |448 - 0|. */
    POOLBAY_ASSERT_TEXT(axis <= (uint32_t)abs(ProcessImage_Axis_Status_Measurement_Alt_Offset -
                                              ProcessImage_Axis_Status_Measurement_Az_Offset),
                        "ProcessImage_Size(Axis_Status_Measurement_Struct) <= "
                        "abs(ProcessImage_Axis_Status_Measurement_Alt_Offset-"
                        "ProcessImage_Axis_Status_Measurement_Az_Offset)");
    WukAzAlt_Status_overlap_check();
    /* The area ends with the altitude record: 448 + 448 = 896. */
    size = ProcessImage_Axis_Status_Measurement_Alt_Offset + axis;
    __atomic_store_n(&AzAlt_Status_Size_Cache, size, __ATOMIC_RELAXED);
  }
  return size;
}

uint32_t AzAlt_Command_ProcessImage_Size(void) {
  uint32_t size = __atomic_load_n(&AzAlt_Command_Size_Cache, __ATOMIC_RELAXED);
  if (size == 0) {
    uint32_t axis = ProcessImage_Size(Axis_Command_Struct);
    POOLBAY_ASSERT_TEXT(axis <= (uint32_t)abs(ProcessImage_Axis_Command_Alt_Offset -
                                              ProcessImage_Axis_Command_Az_Offset),
                        "ProcessImage_Size(Axis_Command_Struct) <= "
                        "abs(ProcessImage_Axis_Command_Alt_Offset-"
                        "ProcessImage_Axis_Command_Az_Offset)");
    WukAzAlt_Command_overlap_check();
    /* 64 + 40 = 104, after the check above has confirmed 40 <= 64. */
    size = ProcessImage_Axis_Command_Alt_Offset + axis;
    __atomic_store_n(&AzAlt_Command_Size_Cache, size, __ATOMIC_RELAXED);
  }
  return size;
}

uint32_t WUK_Adapter_Status_ProcessImage_Size(void) {
  uint32_t size = __atomic_load_n(&WUK_Status_Size_Cache, __ATOMIC_RELAXED);
  if (size == 0) {
    /* The overlap check also runs here, so whichever getter is called first validates the area
       layout. */
    WukAzAlt_Status_overlap_check();
    size = ProcessImage_Size(WUK_Adapter_Status_Struct);
    __atomic_store_n(&WUK_Status_Size_Cache, size, __ATOMIC_RELAXED);
  }
  return size;
}

uint32_t WUK_Adapter_Command_ProcessImage_Size(void) {
  uint32_t size = __atomic_load_n(&WUK_Command_Size_Cache, __ATOMIC_RELAXED);
  if (size == 0) {
    WukAzAlt_Command_overlap_check();
    size = ProcessImage_Size(WUK_Adapter_Command_Struct);
    __atomic_store_n(&WUK_Command_Size_Cache, size, __ATOMIC_RELAXED);
  }
  return size;
}
