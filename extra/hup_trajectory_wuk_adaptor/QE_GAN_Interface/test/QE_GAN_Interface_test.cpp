// Descriptor tables, sizes and the big-endian process-image codec.
#include "QE_GAN_Interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Expected row, written independently of the library table. Its field order puts type before
// count, the reverse of ProcessImage_Desc, so {64, 1, ...} means a 64-bit type with one element.
struct Row {
  const char* name;
  uint32_t type, count, hostoff, pioff, shift;
  size_t hostField;  // offsetof the field in the host record
};

// Each macro gives the compiler's offset of a field in one host record, to be checked against the
// table's hostoff.
#define AX(field) offsetof(s_Axis_Command, field)
#define AS(field) offsetof(s_Axis_Status_Measurement, field)
#define WC(field) offsetof(s_WUK_Adapter_Command, field)
#define WS(field) offsetof(s_WUK_Adapter_Status, field)

// Entries list name, type, count, host offset, image offset, bit and the real field offset, in the
// library table's row order.
const std::vector<Row> kAxisCommand = {
    {"Axis_Command_DummyA", 1, 1, 0, 0, 0, AX(Axis_Command_DummyA)},
    {"Axis_Command_DummyB", 1, 1, 1, 0, 1, AX(Axis_Command_DummyB)},
    {"RefTime0", 64, 1, 8, 8, 0, AX(RefTime0)},
    {"RefPos0", 64, 1, 16, 16, 0, AX(RefPos0)},
    {"RefTime1", 64, 1, 24, 24, 0, AX(RefTime1)},
    {"RefPos1", 64, 1, 32, 32, 0, AX(RefPos1)},
};

const std::vector<Row> kAxisStatus = {
    {"Axis_Status_DummyA", 1, 1, 0, 0, 0, AS(Axis_Status_DummyA)},
    {"Axis_Status_DummyB", 1, 1, 1, 0, 1, AS(Axis_Status_DummyB)},
    {"Fast_Time_Stamp", 64, 1, 8, 8, 0, AS(Fast_Time_Stamp)},
    {"Time_Stamp", 64, 1, 16, 16, 0, AS(Time_Stamp)},
    {"Pos_Ideal", 64, 1, 24, 24, 0, AS(Pos_Ideal)},
    {"Pos_Traj", 64, 1, 32, 32, 0, AS(Pos_Traj)},
    {"Pos_Actual", 64, 1, 40, 40, 0, AS(Pos_Actual)},
    {"Pos_Error", 32, 1, 48, 48, 0, AS(Pos_Error)},
    {"Pos_Error_Perfo", 32, 3, 52, 52, 0, AS(Pos_Error_Perfo)},
    {"Pos_Enc_Head_dummyStatA", 1, 16, 64, 64, 0, AS(Pos_Enc_Head_dummyStatA)},
    {"Pos_Enc_Head_dummyStatB", 1, 16, 80, 64, 1, AS(Pos_Enc_Head_dummyStatB)},
    {"Pos_Enc_Head_Actual", 32, 16, 96, 80, 0, AS(Pos_Enc_Head_Actual)},
    {"Vel_Actual", 32, 1, 160, 144, 0, AS(Vel_Actual)},
    {"Vel_Error", 32, 1, 164, 148, 0, AS(Vel_Error)},
    {"Vel_Ref", 32, 1, 168, 152, 0, AS(Vel_Ref)},
    {"Vel_Enc_Head_dummyStatA", 1, 16, 172, 156, 0, AS(Vel_Enc_Head_dummyStatA)},
    {"Vel_Enc_Head_dummyStatB", 1, 16, 188, 156, 1, AS(Vel_Enc_Head_dummyStatB)},
    {"Vel_Enc_Head_Actual", 32, 16, 204, 172, 0, AS(Vel_Enc_Head_Actual)},
    {"Torque_Ref", 32, 1, 268, 236, 0, AS(Torque_Ref)},
    {"Cable_Wrap_Diff_Pos", 32, 1, 272, 240, 0, AS(Cable_Wrap_Diff_Pos)},
    {"Drive_Actual_Torque", 16, 96, 276, 256, 0, AS(Drive_Actual_Torque)},
};

const std::vector<Row> kWukCommand = {
    {"QE_time_sync_cycle_counter", 32, 1, 0, 0, 0, WC(QE_time_sync_cycle_counter)},
    {"QE_time_sync_local_clock", 1, 1, 4, 4, 0, WC(QE_time_sync_local_clock)},
    {"QE_time_sync_simulation", 1, 1, 5, 4, 1, WC(QE_time_sync_simulation)},
    {"QE_time_sync_suspected_disconnect", 1, 1, 6, 4, 2, WC(QE_time_sync_suspected_disconnect)},
    {"QE_time_sync_clear_faults", 1, 1, 7, 4, 7, WC(QE_time_sync_clear_faults)},
    {"QE_time_sync_heartbeat_ok", 1, 1, 8, 5, 0, WC(QE_time_sync_heartbeat_ok)},
    {"QE_time_sync_timestamp", 64, 1, 16, 8, 0, WC(QE_time_sync_timestamp)},
};

const std::vector<Row> kWukStatus = {
    {"QE_LCU_cycle_counter", 32, 1, 0, 0, 0, WS(QE_LCU_cycle_counter)},
    {"QE_LCU_time_suspected_loss", 1, 1, 4, 4, 0, WS(QE_LCU_time_suspected_loss)},
    {"QE_LCU_time_device_failed", 1, 1, 5, 4, 1, WS(QE_LCU_time_device_failed)},
    {"QE_LCU_time_out_of_date", 1, 1, 6, 4, 3, WS(QE_LCU_time_out_of_date)},
    {"QE_LCU_time_incomplete_sync", 1, 1, 7, 4, 4, WS(QE_LCU_time_incomplete_sync)},
    {"QE_LCU_time_clear_faults", 1, 1, 8, 4, 7, WS(QE_LCU_time_clear_faults)},
    {"QE_LCU_time_heartbeat_ok", 1, 1, 9, 5, 0, WS(QE_LCU_time_heartbeat_ok)},
    {"QE_LCU_calculated_timestamp", 64, 1, 16, 8, 0, WS(QE_LCU_calculated_timestamp)},
    {"QE_LCU_last_received_timestamp", 64, 1, 24, 16, 0, WS(QE_LCU_last_received_timestamp)},
    {"QE_LCU_metrics_avg_cycle_time", 32, 1, 32, 24, 0, WS(QE_LCU_metrics_avg_cycle_time)},
    {"QE_LCU_metrics_curr_time_error", 32, 1, 36, 28, 0, WS(QE_LCU_metrics_curr_time_error)},
    {"QE_LCU_last_received_counter", 32, 1, 40, 32, 0, WS(QE_LCU_last_received_counter)},
};

// Binds a library table to its expected rows, the host record size used to size buffers, and the
// image size ProcessImage_Size must return.
struct Table {
  const char* name;
  const ProcessImage_Desc* desc;
  const std::vector<Row>* rows;
  size_t hostSize;
  uint32_t imageSize;
};

const Table kTables[] = {
    {"Axis_Command_Struct", Axis_Command_Struct, &kAxisCommand, sizeof(s_Axis_Command), 40},
    {"Axis_Status_Measurement_Struct", Axis_Status_Measurement_Struct, &kAxisStatus,
     sizeof(s_Axis_Status_Measurement), 448},
    {"WUK_Adapter_Command_Struct", WUK_Adapter_Command_Struct, &kWukCommand,
     sizeof(s_WUK_Adapter_Command), 16},
    {"WUK_Adapter_Status_Struct", WUK_Adapter_Status_Struct, &kWukStatus,
     sizeof(s_WUK_Adapter_Status), 36},
};

// Walks the library table up to its sentinel. ASSERT_LT stops before indexing past the expected
// rows if the table is longer, and the count check after the loop catches a table that is shorter.
TEST(DescriptorTables, RowsMatchTheRecordLayouts) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    size_t n = 0;
    for (const ProcessImage_Desc* d = t.desc; d->count != 0; ++d, ++n) {
      ASSERT_LT(n, t.rows->size());
      const Row& r = (*t.rows)[n];
      EXPECT_STREQ(d->name, r.name);
      EXPECT_EQ(d->type, r.type) << r.name;
      EXPECT_EQ(d->count, r.count) << r.name;
      EXPECT_EQ(d->hostoff, r.hostoff) << r.name;
      // Compares against offsetof rather than the hand-written offset, so the table cannot drift
      // from the actual struct layout unnoticed.
      EXPECT_EQ(d->hostoff, r.hostField) << r.name << ": table and host record disagree";
      EXPECT_EQ(d->pioff, r.pioff) << r.name;
      EXPECT_EQ(d->shift, r.shift) << r.name;
    }
    EXPECT_EQ(n, t.rows->size());
  }
}

// Expected sizes are 40, 448, 16 and 36.
TEST(DescriptorTables, ImageSizes) {
  for (const Table& t : kTables) EXPECT_EQ(ProcessImage_Size(t.desc), t.imageSize) << t.name;
}

// The second pass reads the values cached by the first, so both the computing path and the cached
// path are checked.
TEST(Areas, SizesAreStableAcrossCalls) {
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(AzAlt_Status_Measurement_ProcessImage_Size(), 896u);
    EXPECT_EQ(AzAlt_Command_ProcessImage_Size(), 104u);
    EXPECT_EQ(WUK_Adapter_Status_ProcessImage_Size(), 36u);
    EXPECT_EQ(WUK_Adapter_Command_ProcessImage_Size(), 16u);
  }
  // The process-image segments: areas + 64.
  EXPECT_EQ(AzAlt_Status_Measurement_ProcessImage_Size() + 64, QE_GAN_SEGMENT_PROFINET_IN_SIZE);
  // 896 + 64 = 960 and 104 + 64 = 168: each segment holds its pair area plus the 64 bytes before
  // it.
  EXPECT_EQ(AzAlt_Command_ProcessImage_Size() + 64, QE_GAN_SEGMENT_PROFINET_OUT_SIZE);
}

// ---------------------------------------------------------------------------
// Bits

TEST(Decode, StatusFlagBitsOfByteZero) {
  // Each case gives image byte 0 and the expected DummyA (bit 0) and DummyB (bit 1). 0xFC sets
  // only bits 2..7, so both flags read false.
  struct Case {
    unsigned char byte0;
    bool a, b;
  } cases[] = {{0x00, false, false},
               {0x01, true, false},
               {0x02, false, true},
               {0x03, true, true},
               {0xFC, false, false}};
  for (const Case& c : cases) {
    Bytes image(448, 0);
    image[0] = c.byte0;
    s_Axis_Status_Measurement s;
    // The 0x77 fill shows that Decode writes both flags rather than leaving earlier values.
    memset(&s, 0x77, sizeof s);
    ProcessImage_Decode(Axis_Status_Measurement_Struct, image.data(), &s);
    EXPECT_EQ(s.Axis_Status_DummyA, c.a) << int(c.byte0);
    EXPECT_EQ(s.Axis_Status_DummyB, c.b) << int(c.byte0);
  }
}

TEST(Decode, EncoderHeadFlagsComeFromBits0And1OfTheirOwnBytes) {
  Bytes image(448, 0);
  // Position flag bytes at 64 cycle through 0..3; for example, i = 2 stores 0b10, so A is 0 and B
  // is 1.
  for (int i = 0; i < 16; ++i)
    image[64 + i] = static_cast<unsigned char>(i % 4);  // A = bit 0, B = bit 1
  // Velocity flag bytes at 156 carry 0xFC in their upper bits to show that only bits 0 and 1 are
  // read; i = 0 gives 0xFF, so both flags are 1.
  for (int i = 0; i < 16; ++i) image[156 + i] = static_cast<unsigned char>(0xFC | (3 - i % 4));
  s_Axis_Status_Measurement s{};
  ProcessImage_Decode(Axis_Status_Measurement_Struct, image.data(), &s);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(s.Pos_Enc_Head_dummyStatA[i], (i % 4) & 1) << i;
    EXPECT_EQ(s.Pos_Enc_Head_dummyStatB[i], ((i % 4) >> 1) & 1) << i;
    EXPECT_EQ(s.Vel_Enc_Head_dummyStatA[i], (3 - i % 4) & 1) << i;
    EXPECT_EQ(s.Vel_Enc_Head_dummyStatB[i], ((3 - i % 4) >> 1) & 1) << i;
  }
}

// Only clear_faults (bit 7 of byte 4) is true; every other host field is zero.
TEST(Encode, FlagKeepsTheBitsNoRowNames) {
  s_WUK_Adapter_Status s{};
  s.QE_LCU_time_clear_faults = true;
  Bytes image(36, 0);
  image[4] = 0x7F;  // bits 0..6 set
  image[5] = 0xFF;
  // The heartbeat row clears bit 0 of byte 5 because its host flag is zero, so 0xFF becomes 0xFE.
  // Byte 4 keeps 0x04 | 0x20 | 0x40 and gains 0x80, giving 0xE4.
  ProcessImage_Encode(WUK_Adapter_Status_Struct, image.data(), &s);
  // bit 7 set; bits 0, 1, 3, 4 cleared; bits 2, 5, 6 kept.
  EXPECT_EQ(image[4], 0xE4);
  EXPECT_EQ(image[5], 0xFE);
}

TEST(Codec, PackedBitsOfASyntheticTable) {
  // Ten packed bits at image byte 2 span bytes 2..3, since (10 + 7) / 8 = 2, and three raw bytes
  // follow at 4..6, so the image size is 4 + 3 = 7. The host holds 10 flag bytes followed by the 3
  // raw bytes at offset 10.
  const ProcessImage_Desc desc[] = {
      {10, PROCESSIMAGE_TYPE_PACKEDBITS, 0, 2, 0, "bits"},
      {3, PROCESSIMAGE_TYPE_BYTES, 10, 4, 0, "raw"},
      {0, 0, 0, 0, 0, nullptr},
  };
  EXPECT_EQ(ProcessImage_Size(desc), 7u);
  Bytes image = {0xEE, 0xEE, 0xA5, 0xFE, 'x', 'y', 'z'};
  unsigned char host[13];
  // The fill value 9 is neither 0 nor 1, so any host byte that Decode missed would show.
  memset(host, 9, sizeof host);
  ProcessImage_Decode(desc, image.data(), host);
  const unsigned char bits[10] = {1, 0, 1, 0, 0,
                                  1, 0, 1, 0, 1};  // 0xA5 LSB first, then 0xFE's low two bits
  EXPECT_EQ(memcmp(host, bits, 10), 0);
  EXPECT_EQ(memcmp(host + 10, "xyz", 3), 0);

  // Clearing elements 0 and 9 must change only bit 0 of byte 2 (0xA5 to 0xA4) and bit 1 of byte 3
  // (0xFE to 0xFC); bytes 0..1 belong to no row.
  host[0] = 0;
  host[9] = 0;
  ProcessImage_Encode(desc, image.data(), host);
  EXPECT_EQ(image[2], 0xA4);
  EXPECT_EQ(image[3], 0xFC) << "bits 2..7 of the last byte are kept";
  EXPECT_EQ(image[0], 0xEE);
}

// ---------------------------------------------------------------------------
// Big-endian numbers

TEST(Encode, BigEndianNumbers) {
  // As IEEE 754 doubles, 1.0 and -2.0 are 0x3FF0... and 0xC000..., which must appear most
  // significant byte first at image bytes 16 and 24.
  s_Axis_Command c{};
  c.RefPos0 = 1.0;
  c.RefTime1 = -2.0;
  Bytes image(40, 0);
  ProcessImage_Encode(Axis_Command_Struct, image.data(), &c);
  EXPECT_EQ(Bytes(image.begin() + 16, image.begin() + 24), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(image.begin() + 24, image.begin() + 32), (Bytes{0xC0, 0x00, 0, 0, 0, 0, 0, 0}));

  s_Axis_Status_Measurement s{};
  s.Pos_Error = 1.5f;  // 0x3FC00000
  s.Drive_Actual_Torque[1] = 0x1234;
  s.Drive_Actual_Torque[95] = -2;  // 0xFFFE
  Bytes si(448, 0);
  ProcessImage_Encode(Axis_Status_Measurement_Struct, si.data(), &s);
  EXPECT_EQ(Bytes(si.begin() + 48, si.begin() + 52), (Bytes{0x3F, 0xC0, 0x00, 0x00}));
  // Torque element i lies at image byte 256 + 2i, so element 1 is at 258 and element 95 at 446.
  EXPECT_EQ(Bytes(si.begin() + 258, si.begin() + 260), (Bytes{0x12, 0x34}));
  EXPECT_EQ(Bytes(si.begin() + 446, si.begin() + 448), (Bytes{0xFF, 0xFE}));

  s_WUK_Adapter_Status w{};
  w.QE_LCU_cycle_counter = 0x01020304u;
  w.QE_LCU_last_received_counter = 0xA0B0C0D0u;
  Bytes wi(36, 0);
  ProcessImage_Encode(WUK_Adapter_Status_Struct, wi.data(), &w);
  // Both 32-bit counters come out most significant byte first, at image bytes 0 and 32.
  EXPECT_EQ(Bytes(wi.begin(), wi.begin() + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(wi.begin() + 32, wi.begin() + 36), (Bytes{0xA0, 0xB0, 0xC0, 0xD0}));
}

TEST(Codec, DecodeThenEncodeLeavesEveryImageUnchanged) {
  // The fixed seed keeps failures reproducible.
  std::mt19937 rng(12345);
  for (const Table& t : kTables) {
    for (int round = 0; round < 20; ++round) {
      Bytes image(t.imageSize);
      for (auto& b : image) b = static_cast<unsigned char>(rng());
      const Bytes original = image;
      // The random image bytes include arbitrary float and double bit patterns. The round trip
      // still holds because numbers move as integers, decoded bits are 0 or 1 and go back to the
      // same bit, and bytes no row names are never touched.
      Bytes host(t.hostSize, 0);
      ProcessImage_Decode(t.desc, image.data(), host.data());
      ProcessImage_Encode(t.desc, image.data(), host.data());
      ASSERT_EQ(image, original) << t.name << " round " << round;
    }
  }
}

// ---------------------------------------------------------------------------
// Pair areas

TEST(Areas, AzimuthAndAltitudeRecordsLieAtTheirOffsets) {
  // The area is 896 bytes: the azimuth record at 0 and the altitude record at 448.
  Bytes area(896, 0);
  area[0] = 0x01;         // azimuth DummyA
  area[448] = 0x02;       // altitude DummyB
  area[448 + 24] = 0x40;  // altitude Pos_Ideal = 2.0
  AzAlt_Status_Measurement st;
  // With the 0x55 fill, every expected value must come from Decode, including Az.Pos_Ideal = 0.0
  // read from the zeroed area.
  memset(&st, 0x55, sizeof st);
  AzAlt_Status_Measurement_Decode(area.data(), &st);
  EXPECT_TRUE(st.Az.Axis_Status_DummyA);
  EXPECT_FALSE(st.Az.Axis_Status_DummyB);
  EXPECT_FALSE(st.Alt.Axis_Status_DummyA);
  EXPECT_TRUE(st.Alt.Axis_Status_DummyB);
  EXPECT_EQ(st.Alt.Pos_Ideal, 2.0);
  EXPECT_EQ(st.Az.Pos_Ideal, 0.0);

  AzAlt_Command cmd{};
  cmd.Az.RefPos0 = 1.0;
  cmd.Alt.RefPos0 = 1.0;
  cmd.Alt.Axis_Command_DummyA = true;
  // 0xAB is 1010 1011. Az byte 0 loses bits 0 and 1 (both flags false), giving 0xA8; Alt byte 64
  // keeps bit 0 set and loses bit 1, giving 0xA9.
  Bytes out(104, 0xAB);
  AzAlt_Command_Encode(out.data(), &cmd);
  // This is the first byte of RefPos0 = 1.0 (0x3F), at image offset 16 within each record.
  EXPECT_EQ(out[16], 0x3F);
  EXPECT_EQ(out[64 + 16], 0x3F);
  EXPECT_EQ(out[64], 0xA9) << "altitude DummyA set, DummyB cleared, other bits kept";
  EXPECT_EQ(out[0], 0xA8);
  EXPECT_EQ(out[40], 0xAB) << "the gap between the records is not touched";

  s_WUK_Adapter_Command wc{};
  wc.QE_time_sync_heartbeat_ok = true;
  wc.QE_time_sync_timestamp = 1.0;
  Bytes wuk(16, 0);
  WUK_Adapter_Command_Encode(wuk.data(), &wc);
  // The heartbeat is bit 0 of byte 5, and the timestamp's first byte is at image 8, not host 16.
  EXPECT_EQ(wuk[5], 0x01);
  EXPECT_EQ(wuk[8], 0x3F);

  Bytes ws(36, 0);
  // Bit 7 of byte 4 is clear_faults, and byte 3 is the lowest byte of the big-endian cycle
  // counter, so 7 decodes as 7.
  ws[4] = 0x80;
  ws[3] = 7;
  s_WUK_Adapter_Status w{};
  WUK_Adapter_Status_Decode(ws.data(), &w);
  EXPECT_TRUE(w.QE_LCU_time_clear_faults);
  EXPECT_EQ(w.QE_LCU_cycle_counter, 7u);
}

TEST(CodecDeathTest, UnknownTypeCodeStopsTheProcess) {
  // Type 3 is none of the known codes. Decode, Encode and Size each pass every row through the
  // same check first.
  const ProcessImage_Desc bad[] = {{1, 3, 0, 0, 0, "bad"}, {0, 0, 0, 0, 0, nullptr}};
  unsigned char image[8] = {}, host[8] = {};
  EXPECT_DEATH(ProcessImage_Decode(bad, image, host),
               ::testing::HasSubstr("Illegal Processimage Desc:"));
  EXPECT_DEATH(ProcessImage_Encode(bad, image, host),
               ::testing::HasSubstr("Illegal Processimage Desc:"));
  EXPECT_DEATH(ProcessImage_Size(bad), ::testing::HasSubstr("Illegal Processimage Desc:"));
}

}  // namespace
