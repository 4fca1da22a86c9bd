/*
 * Serializes a data point into one flat message and decodes it back. Each field is copied in the
 * host's byte order, packed with no padding: message type, format version, data type, timestamp,
 * quality, location, trace length and trace, slices, element size, element count, value length,
 * then the value bytes. build sizes the buffer exactly and writes the fields in that order.
 * DecodePublishedPoint reads them back in the same order and accepts only a message whose length
 * matches to the byte.
 */
#include "kor/rimo/tixRimoSerializationUtil.hpp"

#include <cstring>
#include <limits>

#include <serializeContext.hpp>

namespace kor::rimo {

namespace {

// The message type byte of a point serialized without a publish type; SerializePublishMessage
// later overwrites it in place.
constexpr std::uint8_t kUnstamped = 0xFF;
// Decoding refuses any other version.
constexpr std::uint8_t kFormatVersion = 1;

class Writer {
public:
    explicit Writer(std::size_t size) : buffer_(std::make_unique<epics::pvData::ByteBuffer>(size)) {}
    template <typename T>
    void num(T v) {
        // Copies the raw bytes of v, so multi-byte numbers are written in the host's byte order.
        buffer_->put(reinterpret_cast<const char*>(&v), 0, sizeof v);
    }
    void bytes(const void* p, std::size_t n) {
        // A zero length is skipped, so an empty trace, or a null value with length 0, never
        // reaches put.
        if (n != 0) buffer_->put(static_cast<const char*>(p), 0, n);
    }
    std::unique_ptr<epics::pvData::ByteBuffer> done() { return std::move(buffer_); }

private:
    std::unique_ptr<epics::pvData::ByteBuffer> buffer_;
};

std::size_t messageSize(std::size_t traceLen, std::size_t valueLen) {
    // The fixed fields take 52 bytes. Example: a 3-byte trace and a 16-byte value make 71 bytes.
    return 1 + 1 + 4 + 8 + 1 + 1 + 4 + traceLen + 8 + 8 + 8 + 8 + valueLen;
}

std::unique_ptr<epics::pvData::ByteBuffer> build(std::uint8_t messageType, std::int32_t dataType, std::int64_t ts,
                                                  std::uint8_t quality, std::uint8_t location,
                                                  const std::string& trace, std::int64_t slices,
                                                  std::uint64_t elementSize, std::uint64_t elementCount,
                                                  const void* value, std::uint64_t valueLen) {
    // The trace length is stored in 32 bits, so a longer trace is refused rather than cut.
    if (trace.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("tracing context too long to serialize");
    Writer w(messageSize(trace.size(), static_cast<std::size_t>(valueLen)));
    w.num(messageType);
    w.num(kFormatVersion);
    w.num(dataType);
    w.num(ts);
    w.num(quality);
    w.num(location);
    w.num(static_cast<std::uint32_t>(trace.size()));
    w.bytes(trace.data(), trace.size());
    w.num(slices);
    w.num(elementSize);
    w.num(elementCount);
    w.num(valueLen);
    w.bytes(value, static_cast<std::size_t>(valueLen));
    return w.done();
}

}  // namespace

std::unique_ptr<epics::pvData::ByteBuffer> TixRimoSerializationUtil::SerializeDp(const SerializeContext& c) {
    // A context without a value buffer serializes an empty value.
    const void* value = c.valueBuffer ? c.valueBuffer->getBuffer() : nullptr;
    const std::uint64_t len = c.valueBuffer ? c.valueBuffer->getSize() : 0;
    return build(kUnstamped, static_cast<std::int32_t>(c.dataType), c.timestamp, static_cast<std::uint8_t>(c.quality),
                 static_cast<std::uint8_t>(c.dataLocation), c.tracingContext, c.numOfSlices, c.elementSize,
                 c.elementCount, value, len);
}

std::unique_ptr<epics::pvData::ByteBuffer> TixRimoSerializationUtil::SerializeDp(
    kor::common::TixBasicDataType dataType, const void* value, std::uint64_t elementSize, std::uint64_t elementCount,
    std::int64_t timestamp, TixRimoDpQuality quality, TixRimoDataLocation dataLocation,
    const std::string& tracingContext) {
    // The value length is element size times element count; a null value gives an empty value
    // while both counts are still written. Slices are written as 0.
    const std::uint64_t len = value ? elementSize * elementCount : 0;
    return build(kUnstamped, static_cast<std::int32_t>(dataType), timestamp, static_cast<std::uint8_t>(quality),
                 static_cast<std::uint8_t>(dataLocation), tracingContext, 0, elementSize, elementCount, value, len);
}

void TixRimoSerializationUtil::SerializePublishMessage(TixRimoPublishMessageType type,
                                                       epics::pvData::ByteBuffer& buffer) {
    if (buffer.getSize() == 0) throw std::length_error("empty serialized point");
    // Only the first byte, the message type, changes, so the buffer must hold at least that byte.
    buffer.getBuffer()[0] = static_cast<char>(static_cast<std::uint8_t>(type));
}

std::unique_ptr<epics::pvData::ByteBuffer> TixRimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
    TixRimoPublishMessageType type, kor::common::TixBasicDataType dataType, const void* value, std::uint64_t size,
    std::uint64_t elementCount, std::int64_t timestamp, TixRimoDpQuality quality, TixRimoDataLocation dataLocation,
    const std::string& tracingContext, std::int64_t numOfSlices) {
    // size fills both the element-size field and, when there is a value, the value length.
    return build(static_cast<std::uint8_t>(type), static_cast<std::int32_t>(dataType), timestamp,
                 static_cast<std::uint8_t>(quality), static_cast<std::uint8_t>(dataLocation), tracingContext,
                 numOfSlices, size, elementCount, value, value ? size : 0);
}

std::optional<PublishedPoint> DecodePublishedPoint(std::string_view bytes) {
    std::size_t pos = 0;
    auto take = [&](void* out, std::size_t n) {
        // pos never passes the size, so the subtraction cannot wrap, and a short input makes take
        // fail.
        if (bytes.size() - pos < n) return false;
        std::memcpy(out, bytes.data() + pos, n);
        pos += n;
        return true;
    };
    PublishedPoint p;
    std::uint8_t version = 0;
    std::uint32_t traceLen = 0;
    std::uint64_t valueLen = 0;
    // Decoding stops at the first short field, or at a version other than kFormatVersion.
    if (!take(&p.messageType, 1) || !take(&version, 1) || version != kFormatVersion || !take(&p.dataType, 4) ||
        !take(&p.timestamp, 8) || !take(&p.quality, 1) || !take(&p.dataLocation, 1) || !take(&traceLen, 4))
        return std::nullopt;
    if (bytes.size() - pos < traceLen) return std::nullopt;
    p.tracingContext.assign(bytes.data() + pos, traceLen);
    pos += traceLen;
    if (!take(&p.numOfSlices, 8) || !take(&p.elementSize, 8) || !take(&p.elementCount, 8) || !take(&valueLen, 8))
        return std::nullopt;
    // Trailing bytes and a short value are both refused: the value must end the message exactly.
    if (bytes.size() - pos != valueLen) return std::nullopt;
    p.value.assign(bytes.data() + pos, static_cast<std::size_t>(valueLen));
    return p;
}

}  // namespace kor::rimo
