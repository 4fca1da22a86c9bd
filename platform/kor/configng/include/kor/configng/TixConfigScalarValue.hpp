#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kor/common/TixBasicDataType.hpp>

namespace kor::configng {

// Bytes of a binary leaf. Its document form is Base64 text.
class Binary {
public:
    Binary() = default;
    explicit Binary(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    Binary(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}

    const std::vector<unsigned char>& data() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

    // Strict decoding: white space is skipped; anything else that is not
    // canonical Base64 (a character outside the alphabet, a length that is
    // no multiple of four, misplaced padding, non-zero padding bits) throws
    // TixConfigValueError. Never a silent empty result.
    static Binary FromBase64(const std::string& text);
    std::string ToBase64() const;

    // T is std::string (the bytes as text) or std::vector<unsigned char>.
    template <typename T>
    T As() const;

    bool operator==(const Binary& other) const { return bytes_ == other.bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

template <>
std::string Binary::As<std::string>() const;
template <>
std::vector<unsigned char> Binary::As<std::vector<unsigned char>>() const;

// The value of a scalar leaf, kept as text. Typed reads parse the whole text
// strictly (no junk, no overflow) and throw TixConfigValueError otherwise;
// typed assignments format the value and remember the type assigned.
class TixConfigScalarValue {
public:
    TixConfigScalarValue() = default;
    explicit TixConfigScalarValue(std::string text,
                                  kor::common::TixBasicDataType type = kor::common::BASIC_TYPE_UNDEFINED)
        : text_(std::move(text)), assignedType_(type) {}

    const std::string& GetText() const { return text_; }
    // The type of the last typed assignment; BASIC_TYPE_UNDEFINED for text
    // read from a file.
    kor::common::TixBasicDataType GetAssignedType() const { return assignedType_; }
    void SetText(std::string text, kor::common::TixBasicDataType type) {
        text_ = std::move(text);
        assignedType_ = type;
    }

    // T is int, long, float, double, bool, std::string or Binary (decoded
    // from Base64).
    template <typename T>
    T As() const;

    TixConfigScalarValue& operator=(int value);
    TixConfigScalarValue& operator=(long value);
    TixConfigScalarValue& operator=(double value);
    TixConfigScalarValue& operator=(bool value);
    TixConfigScalarValue& operator=(const std::string& value);
    TixConfigScalarValue& operator=(const char* value);
    TixConfigScalarValue& operator=(const Binary& value);

    bool operator==(const TixConfigScalarValue& other) const { return text_ == other.text_; }

private:
    std::string text_;
    kor::common::TixBasicDataType assignedType_ = kor::common::BASIC_TYPE_UNDEFINED;
};

template <>
int TixConfigScalarValue::As<int>() const;
template <>
long TixConfigScalarValue::As<long>() const;
template <>
float TixConfigScalarValue::As<float>() const;
template <>
double TixConfigScalarValue::As<double>() const;
template <>
bool TixConfigScalarValue::As<bool>() const;
template <>
std::string TixConfigScalarValue::As<std::string>() const;
template <>
Binary TixConfigScalarValue::As<Binary>() const;

// Text form of a double that reads back to the same value: the shortest
// round-trip digits, ".nan", ".inf" or "-.inf".
std::string FormatDouble(double value);

}  // namespace kor::configng
