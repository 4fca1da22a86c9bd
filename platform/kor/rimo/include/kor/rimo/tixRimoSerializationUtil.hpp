#pragma once

// Serialized form of a point write, as published on a point's announcement
// channel. Layout (host byte order), every field fixed-size except the
// length-prefixed texts:
//
//   u8  message type (0xFF until SerializePublishMessage stamps it)
//   u8  format version (1)
//   i32 data type          i64 time stamp
//   u8  quality            u8  data location
//   u32 length + tracing context
//   i64 number of slices   u64 element size   u64 element count
//   u64 length + value bytes
//
// A data location message carries the data location key as its value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pv/byteBuffer.h>

#include <kor/rimo/tixRimoTypes.hpp>

namespace kor::rimo {

struct SerializeContext;

class TixRimoSerializationUtil {
public:
    // Context form: the context's fields and the bytes its buffer wraps.
    static std::unique_ptr<epics::pvData::ByteBuffer> SerializeDp(const SerializeContext& context);

    // Field form.
    static std::unique_ptr<epics::pvData::ByteBuffer> SerializeDp(kor::common::TixBasicDataType dataType,
                                                                  const void* value, std::uint64_t elementSize,
                                                                  std::uint64_t elementCount, std::int64_t timestamp,
                                                                  TixRimoDpQuality quality,
                                                                  TixRimoDataLocation dataLocation,
                                                                  const std::string& tracingContext);

    // Stamps the publication message type into a serialized point.
    static void SerializePublishMessage(TixRimoPublishMessageType type, epics::pvData::ByteBuffer& buffer);

    // A complete publication message with the number of slices.
    static std::unique_ptr<epics::pvData::ByteBuffer> SerializePublishMessageWithNumOfSlices(
        TixRimoPublishMessageType type, kor::common::TixBasicDataType dataType, const void* value,
        std::uint64_t size, std::uint64_t elementCount, std::int64_t timestamp, TixRimoDpQuality quality,
        TixRimoDataLocation dataLocation, const std::string& tracingContext, std::int64_t numOfSlices);
};

// A decoded publication message (tools and tests).
struct PublishedPoint {
    std::uint8_t messageType = 0xFF;
    std::int32_t dataType = 0;
    std::int64_t timestamp = 0;
    std::uint8_t quality = 0;
    std::uint8_t dataLocation = 0;
    std::string tracingContext;
    std::int64_t numOfSlices = 0;
    std::uint64_t elementSize = 0;
    std::uint64_t elementCount = 0;
    std::string value;
};

// Decodes a message; nullopt when the bytes are not a well-formed message.
std::optional<PublishedPoint> DecodePublishedPoint(std::string_view bytes);

}  // namespace kor::rimo
