#pragma once

// One write of a live-value database point (SerializeContext) and the expiry
// policy that travels with it. Both live on the writer's stack for one
// write; the context wraps the caller's value in place, so it must not
// outlive that value.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <pv/byteBuffer.h>

#include <kor/rimo/tixRimoTypes.hpp>

namespace kor::rimo {

struct ExpirePolicy {
    bool enabled = false;
    std::int64_t setting = 0;
};

struct SerializeContext {
    kor::common::TixBasicDataType dataType;
    std::int64_t timestamp = 0;
    TixRimoDpQuality quality{};
    TixRimoDataLocation dataLocation{};
    std::string tracingContext;
    std::int64_t numOfSlices = 0;
    std::uint64_t elementSize = 0;
    std::uint64_t elementCount = 1;
    std::int64_t valueSize = 0;
    std::string dataLocationKey;
    std::optional<std::array<std::uint8_t, 16>> optionalEntry;
    std::unique_ptr<epics::pvData::ByteBuffer> valueBuffer;

    SerializeContext(kor::common::TixBasicDataType type, std::int64_t ts, TixRimoDpQuality q,
                     std::uint64_t elemSize)
        : dataType(type), timestamp(ts), quality(q), dataLocation(TixRimoDataLocation(0)), elementSize(elemSize) {}
    SerializeContext(const SerializeContext&) = delete;
    SerializeContext& operator=(const SerializeContext&) = delete;

    // Releases the buffer (which never frees the caller's bytes), then the
    // key, then the tracing context.
    ~SerializeContext() {
        valueBuffer.reset();
        dataLocationKey.clear();
        tracingContext.clear();
    }

    // Wraps `size` bytes at `data` without copying them; host byte order.
    void SetValueBuffer(const void* data, std::uint64_t size) {
        // The buffer only reads through this pointer: it wraps memory it does
        // not own and the context never writes to it.
        valueBuffer = std::make_unique<epics::pvData::ByteBuffer>(
            static_cast<char*>(const_cast<void*>(data)), static_cast<std::size_t>(size));
        valueSize = static_cast<std::int64_t>(elementCount * elementSize);
    }
};

// The bytes of one value of a point type, as a write wraps them.
template <typename T>
struct ValueBytes {
    static_assert(std::is_arithmetic_v<T>, "point values are int, float, double, bool or text");
    static const void* data(const T& v) { return &v; }
    static std::uint64_t size(const T&) { return sizeof(T); }
};
template <>
struct ValueBytes<std::string> {
    static const void* data(const std::string& v) { return v.data(); }
    static std::uint64_t size(const std::string& v) { return v.size(); }
};

}  // namespace kor::rimo
