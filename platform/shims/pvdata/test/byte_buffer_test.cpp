/*
 * Exercises ByteBuffer: round trips of every number type in both byte orders, the exact byte
 * layout each order produces, wrapping foreign memory without owning it, bounds checks that throw
 * std::out_of_range and leave the position unchanged, arrays with alignment padding, and the
 * zero-filled owned buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <pv/byteBuffer.h>

namespace {

using epics::pvData::ByteBuffer;

TEST(ByteBuffer, RoundTripsEveryNumberTypeInBothByteOrders) {
    // Looping over both orders means one run swaps bytes and the other does not, whatever the host
    // order.
    for (int order : {EPICS_ENDIAN_LITTLE, EPICS_ENDIAN_BIG}) {
        SCOPED_TRACE(order);
        ByteBuffer b(64, order);
        b.putBoolean(true);
        b.putByte(-5);
        b.putShort(-12345);
        b.putInt(std::numeric_limits<std::int32_t>::min());
        // Eight distinct bytes, so any misplaced byte changes the value.
        b.putLong(0x0102030405060708LL);
        b.putFloat(1.5f);
        b.putDouble(-2.25e300);
        b.put<std::uint32_t>(0xdeadbeefu);
        // NaN never equals itself, so it is checked with isnan.
        b.put<double>(std::numeric_limits<double>::quiet_NaN());
        // 40 bytes were written (1+1+2+4+8+4+8+4+8); flip sets the limit to 40, so remaining
        // reaches 0 after the last read.
        b.flip();
        EXPECT_TRUE(b.getBoolean());
        EXPECT_EQ(b.getByte(), -5);
        EXPECT_EQ(b.getShort(), -12345);
        EXPECT_EQ(b.getInt(), std::numeric_limits<std::int32_t>::min());
        EXPECT_EQ(b.getLong(), 0x0102030405060708LL);
        EXPECT_EQ(b.getFloat(), 1.5f);
        EXPECT_EQ(b.getDouble(), -2.25e300);
        EXPECT_EQ(b.get<std::uint32_t>(), 0xdeadbeefu);
        EXPECT_TRUE(std::isnan(b.get<double>()));
        EXPECT_EQ(b.getRemaining(), 0u);
    }
}

TEST(ByteBuffer, ByteOrderDecidesTheLayout) {
    ByteBuffer big(4, EPICS_ENDIAN_BIG);
    big.putInt(0x01020304);
    // Big-endian stores the most significant byte first.
    EXPECT_EQ(std::memcmp(big.getBuffer(), "\x01\x02\x03\x04", 4), 0);

    ByteBuffer little(4, EPICS_ENDIAN_LITTLE);
    little.putInt(0x01020304);
    EXPECT_EQ(std::memcmp(little.getBuffer(), "\x04\x03\x02\x01", 4), 0);

    ByteBuffer bigDouble(8, EPICS_ENDIAN_BIG);
    bigDouble.putDouble(1.0);  // 0x3ff0000000000000
    // Floats follow the float word order, which defaults to the byte order, so the sign-exponent
    // byte comes first.
    EXPECT_EQ(static_cast<unsigned char>(bigDouble.getBuffer()[0]), 0x3fu);
    EXPECT_EQ(static_cast<unsigned char>(bigDouble.getBuffer()[1]), 0xf0u);
}

TEST(ByteBuffer, WrapsAValueInPlaceInHostOrder) {
    double value = 3.141592653589793;
    {
        // The default order is the host's, so neither reverse flag is set and the value is read in
        // place.
        ByteBuffer b(reinterpret_cast<char*>(&value), sizeof(value));
        EXPECT_TRUE(b.wrapped());
        EXPECT_FALSE(b.reverse<int>());
        EXPECT_FALSE(b.reverse<double>());
        EXPECT_EQ(b.getBuffer(), reinterpret_cast<char*>(&value));
        EXPECT_EQ(b.getPosition(), 0u);
        EXPECT_EQ(b.getLimit(), 8u);
        EXPECT_EQ(b.getSize(), 8u);
        EXPECT_EQ(b.get<double>(0), 3.141592653589793);
    }
    // The buffer has gone; the value is untouched and was never freed.
    EXPECT_EQ(value, 3.141592653589793);

    std::string text = "abc";
    ByteBuffer t(text.data(), text.size());
    char out[3];
    t.get(out, 0, 3);
    EXPECT_EQ(std::string(out, 3), "abc");

    std::string empty;
    // Wrapping zero bytes gives limit 0, so any read throws.
    ByteBuffer e(empty.data(), empty.size());
    EXPECT_EQ(e.getSize(), 0u);
    EXPECT_EQ(e.getLimit(), 0u);
    EXPECT_THROW(e.getByte(), std::out_of_range);

    const ByteBuffer owned(4);
    EXPECT_FALSE(owned.wrapped());
}

TEST(ByteBuffer, OutOfBoundsAccessThrowsAndChangesNothing) {
    ByteBuffer b(6);
    // 4 of the 6 bytes are now used.
    b.putInt(7);
    EXPECT_THROW(b.putInt(8), std::out_of_range);  // 2 bytes left
    EXPECT_EQ(b.getPosition(), 4u);
    // Index 5 plus 2 bytes reaches 7, past the limit of 6.
    EXPECT_THROW(b.put<std::int16_t>(5, 1), std::out_of_range);
    EXPECT_THROW(b.get<std::int32_t>(3), std::out_of_range);
    // require rejects an index past the limit before it subtracts, so index plus count never wraps
    // around.
    EXPECT_THROW((void)b.get<std::int64_t>(std::numeric_limits<std::size_t>::max() - 2), std::out_of_range);
    EXPECT_THROW(b.setPosition(7), std::out_of_range);
    EXPECT_THROW(b.setLimit(7), std::out_of_range);
    b.flip();
    EXPECT_EQ(b.getLimit(), 4u);
    EXPECT_EQ(b.getInt(), 7);
    // The failed read leaves the position at 4.
    EXPECT_THROW(b.getByte(), std::out_of_range);
    EXPECT_EQ(b.getPosition(), 4u);

    char source[8] = {};
    b.clear();
    // After clear the limit is 6, and 7 bytes do not fit.
    EXPECT_THROW(b.put(source, 0, 7), std::out_of_range);
    EXPECT_EQ(b.getPosition(), 0u);
    std::int32_t many[4] = {};
    // 4 ints need 16 bytes. The whole array is checked up front, so no element is written.
    EXPECT_THROW(b.putArray(many, 4), std::out_of_range);
    // The count times 4 would overflow size_t; checkedBytes throws before multiplying.
    EXPECT_THROW(b.putArray(many, std::numeric_limits<std::size_t>::max() / 2), std::out_of_range);
    EXPECT_EQ(b.getPosition(), 0u);

    try {
        b.setPosition(100);
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "ByteBuffer: position 100 beyond limit 6");
    }
}

TEST(ByteBuffer, ArraysAlignmentAndPositions) {
    ByteBuffer b(32, EPICS_ENDIAN_BIG);
    const std::int16_t in[3] = {1, -2, 300};
    b.putByte(1);
    // The position is 1, so 3 bytes of 0x7f pad it to 4.
    b.align(4, '\x7f');
    EXPECT_EQ(b.getPosition(), 4u);
    EXPECT_EQ(b.getBuffer()[1], '\x7f');
    // The shorts fill bytes 4 to 9; flip then sets the limit to 10.
    b.putArray(in, 3);
    b.flip();
    // Position 4 skips the byte and the padding.
    b.setPosition(4);
    std::int16_t out[3] = {};
    b.getArray(out, 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], 300);
    b.rewind();
    EXPECT_EQ(b.getPosition(), 0u);
    b.setLimit(2);
    EXPECT_EQ(b.getRemaining(), 2u);
}

TEST(ByteBuffer, OwnedBufferStartsZeroed) {
    ByteBuffer b(16);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(b.getBuffer()[i], 0);
    }
    // A zero size still allocates one byte internally but reports size 0, so reads throw.
    ByteBuffer none(0);
    EXPECT_EQ(none.getSize(), 0u);
    EXPECT_THROW(none.getByte(), std::out_of_range);
}

}  // namespace
