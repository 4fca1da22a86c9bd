#pragma once

// A byte buffer with a position and a limit, for serialising values: either
// owning its bytes or wrapping bytes that belong to someone else (then it
// never frees or copies them). Values are written and read in the buffer's
// byte order; the host order needs no swapping. Every access is checked: a
// read or write past the limit, or a position or limit past the size,
// throws std::out_of_range and changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#ifndef EPICS_ENDIAN_LITTLE
#define EPICS_ENDIAN_LITTLE 1234
#endif
#ifndef EPICS_ENDIAN_BIG
#define EPICS_ENDIAN_BIG 4321
#endif
#ifndef EPICS_BYTE_ORDER
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define EPICS_BYTE_ORDER EPICS_ENDIAN_BIG
#else
#define EPICS_BYTE_ORDER EPICS_ENDIAN_LITTLE
#endif
#endif
#ifndef EPICS_FLOAT_WORD_ORDER
#define EPICS_FLOAT_WORD_ORDER EPICS_BYTE_ORDER
#endif

namespace epics::pvData {

class ByteBuffer {
public:
    // An owned buffer of size bytes, zero-filled.
    explicit ByteBuffer(std::size_t size, int byteOrder = EPICS_BYTE_ORDER)
        : owned_(new char[size == 0 ? 1 : size]()), buffer_(owned_.get()), size_(size), limit_(size) {
        setEndianess(byteOrder);
    }
    // Wraps size bytes at buffer without owning them; they must outlive this object.
    ByteBuffer(char* buffer, std::size_t size, int byteOrder = EPICS_BYTE_ORDER)
        : buffer_(buffer), size_(buffer == nullptr ? 0 : size), limit_(size_) {
        setEndianess(byteOrder);
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() = default;

    void setEndianess(int byteOrder) {
        reverseEndianess_ = byteOrder != EPICS_BYTE_ORDER;
        reverseFloatEndianess_ = byteOrder != EPICS_FLOAT_WORD_ORDER;
    }
    // Whether values of type T are byte-swapped on their way in and out.
    template <typename T>
    bool reverse() const {
        if constexpr (sizeof(T) == 1) {
            return false;
        } else if constexpr (std::is_floating_point_v<T>) {
            return reverseFloatEndianess_;
        } else {
            return reverseEndianess_;
        }
    }

    // True when the bytes belong to someone else.
    bool wrapped() const { return !owned_; }

    const char* getBuffer() const { return buffer_; }
    char* getBuffer() { return buffer_; }
    std::size_t getSize() const { return size_; }
    std::size_t getPosition() const { return position_; }
    std::size_t getLimit() const { return limit_; }
    std::size_t getRemaining() const { return limit_ - position_; }

    void setPosition(std::size_t position) {
        if (position > limit_) {
            throw std::out_of_range("ByteBuffer: position " + std::to_string(position) + " beyond limit " +
                                    std::to_string(limit_));
        }
        position_ = position;
    }
    void setLimit(std::size_t limit) {
        if (limit > size_) {
            throw std::out_of_range("ByteBuffer: limit " + std::to_string(limit) + " beyond size " +
                                    std::to_string(size_));
        }
        limit_ = limit;
        if (position_ > limit_) {
            position_ = limit_;
        }
    }
    // Position 0, limit at the size.
    void clear() {
        position_ = 0;
        limit_ = size_;
    }
    // Limit at the position, position 0: ready to read what was written.
    void flip() {
        limit_ = position_;
        position_ = 0;
    }
    void rewind() { position_ = 0; }

    // Relative put and get: at the position, which then moves past the value.
    template <typename T>
    void put(T value) {
        putAt(position_, value, limit_);
        position_ += sizeof(T);
    }
    template <typename T>
    T get() {
        T value = getAt<T>(position_, limit_);
        position_ += sizeof(T);
        return value;
    }
    // Absolute put and get: at index, position unchanged.
    template <typename T>
    void put(std::size_t index, T value) {
        putAt(index, value, limit_);
    }
    template <typename T>
    T get(std::size_t index) const {
        return getAt<T>(index, limit_);
    }

    // Raw bytes at the position.
    void put(const char* source, std::size_t sourceOffset, std::size_t count) {
        require(position_, count, limit_);
        if (count != 0) {
            std::memmove(buffer_ + position_, source + sourceOffset, count);
        }
        position_ += count;
    }
    void get(char* destination, std::size_t destinationOffset, std::size_t count) {
        require(position_, count, limit_);
        if (count != 0) {
            std::memmove(destination + destinationOffset, buffer_ + position_, count);
        }
        position_ += count;
    }

    template <typename T>
    void putArray(const T* values, std::size_t count) {
        require(position_, checkedBytes<T>(count), limit_);
        for (std::size_t i = 0; i < count; ++i) {
            put(values[i]);
        }
    }
    template <typename T>
    void getArray(T* values, std::size_t count) {
        require(position_, checkedBytes<T>(count), limit_);
        for (std::size_t i = 0; i < count; ++i) {
            values[i] = get<T>();
        }
    }

    // Moves the position to the next multiple of size, filling the skipped bytes.
    void align(std::size_t size, char fill = '\0') {
        if (size <= 1) {
            return;
        }
        const std::size_t rest = position_ % size;
        if (rest == 0) {
            return;
        }
        const std::size_t pad = size - rest;
        require(position_, pad, limit_);
        std::memset(buffer_ + position_, fill, pad);
        position_ += pad;
    }

    void putBoolean(bool value) { put<std::int8_t>(value ? 1 : 0); }
    void putByte(std::int8_t value) { put(value); }
    void putShort(std::int16_t value) { put(value); }
    void putInt(std::int32_t value) { put(value); }
    void putLong(std::int64_t value) { put(value); }
    void putFloat(float value) { put(value); }
    void putDouble(double value) { put(value); }
    bool getBoolean() { return get<std::int8_t>() != 0; }
    std::int8_t getByte() { return get<std::int8_t>(); }
    std::int16_t getShort() { return get<std::int16_t>(); }
    std::int32_t getInt() { return get<std::int32_t>(); }
    std::int64_t getLong() { return get<std::int64_t>(); }
    float getFloat() { return get<float>(); }
    double getDouble() { return get<double>(); }

private:
    static void require(std::size_t index, std::size_t count, std::size_t limit) {
        if (index > limit || count > limit - index) {
            throwBeyondLimit(index, count, limit);
        }
    }
    [[noreturn]] __attribute__((noinline)) static void throwBeyondLimit(std::size_t index, std::size_t count,
                                                                          std::size_t limit) {
        throw std::out_of_range("ByteBuffer: " + std::to_string(count) + " bytes at " + std::to_string(index) +
                                " beyond limit " + std::to_string(limit));
    }
    template <typename T>
    static std::size_t checkedBytes(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T)) {
            throw std::out_of_range("ByteBuffer: array of " + std::to_string(count) + " elements is too large");
        }
        return count * sizeof(T);
    }
    template <typename T>
    static void swapBytes(char (&bytes)[sizeof(T)]) {
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
            const char c = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = c;
        }
    }
    template <typename T>
    void putAt(std::size_t index, T value, std::size_t limit) {
        static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>,
                      "ByteBuffer stores numbers; use putBoolean for bool");
        require(index, sizeof(T), limit);
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        if (reverse<T>()) {
            swapBytes<T>(bytes);
        }
        std::memcpy(buffer_ + index, bytes, sizeof(T));
    }
    template <typename T>
    T getAt(std::size_t index, std::size_t limit) const {
        static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>,
                      "ByteBuffer stores numbers; use getBoolean for bool");
        require(index, sizeof(T), limit);
        char bytes[sizeof(T)];
        std::memcpy(bytes, buffer_ + index, sizeof(T));
        if (reverse<T>()) {
            swapBytes<T>(bytes);
        }
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    std::unique_ptr<char[]> owned_;
    char* buffer_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::size_t limit_;
    bool reverseEndianess_ = false;
    bool reverseFloatEndianess_ = false;
};

}  // namespace epics::pvData
