/*
 * Converts the text of scalar values to typed values and back. Every read goes through a strict
 * parser: ParseInteger and ParseFloating accept a text only if all of it is consumed, and
 * otherwise throw TixConfigValueError with a shortened quote of it. Binary::FromBase64 accepts
 * only canonical Base64, apart from white space. Assignments store typed values as text with an
 * assigned basic type, using FormatDouble for doubles and yaml-cpp's encoder for Base64.
 */
#include <kor/configng/TixConfigScalarValue.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <yaml-cpp/binary.h>

#include <kor/configng/TixConfigError.hpp>

namespace kor::configng {

namespace {

// Short form of a text for messages: long inputs are cut.
std::string Quote(const std::string& text) {
    // Texts over 64 characters are cut to their first 64 and marked with "...", so a long value
    // cannot swell an error message.
    constexpr std::size_t kMax = 64;
    if (text.size() <= kMax) {
        return "\"" + text + "\"";
    }
    return "\"" + text.substr(0, kMax) + "...\"";
}

// Accepts an optional sign, then an optional 0x/0X (hex) or 0o (octal) prefix, then digits only.
// Example: "-0x10" gives -16, while "0x" alone is read as decimal and fails on the "x".
template <typename I>
I ParseInteger(const std::string& text, const char* typeName) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    bool negative = false;
    if (begin != end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    int base = 10;
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    } else if (end - begin > 2 && begin[0] == '0' && begin[1] == 'o') {
        base = 8;
        begin += 2;
    }
    // An empty remainder, or a second sign as in "+-1" or "0x-5", is not a number.
    if (begin == end || *begin == '+' || *begin == '-') {
        throw TixConfigValueError(Quote(text) + " is not a valid " + typeName);
    }
    // Parse the magnitude unsigned, so the most negative value converts too.
    unsigned long long magnitude = 0;
    const auto result = std::from_chars(begin, end, magnitude, base);
    if (result.ec == std::errc::result_out_of_range) {
        throw TixConfigValueError(Quote(text) + " is out of range for " + typeName);
    }
    if (result.ec != std::errc() || result.ptr != end) {
        throw TixConfigValueError(Quote(text) + " is not a valid " + typeName);
    }
    using U = unsigned long long;
    // For long, maxPositive is 2^63-1. A magnitude of 2^63 with a minus sign returns the lowest
    // value directly, since negating it as a long would overflow.
    const U maxPositive = static_cast<U>(std::numeric_limits<I>::max());
    if (negative) {
        if (magnitude > maxPositive + 1) {
            throw TixConfigValueError(Quote(text) + " is out of range for " + typeName);
        }
        if (magnitude == maxPositive + 1) {
            return std::numeric_limits<I>::lowest();
        }
        return static_cast<I>(-static_cast<I>(magnitude));
    }
    if (magnitude > maxPositive) {
        throw TixConfigValueError(Quote(text) + " is out of range for " + typeName);
    }
    return static_cast<I>(magnitude);
}

// Accepts the YAML special spellings first. Otherwise one optional leading '+' is stripped,
// because from_chars does not take it, and from_chars must read the rest completely.
template <typename F>
F ParseFloating(const std::string& text, const char* typeName) {
    // YAML spellings of the special values first.
    static const std::array<std::pair<const char*, double>, 12> special{{
        {".inf", std::numeric_limits<double>::infinity()},
        {".Inf", std::numeric_limits<double>::infinity()},
        {".INF", std::numeric_limits<double>::infinity()},
        {"+.inf", std::numeric_limits<double>::infinity()},
        {"+.Inf", std::numeric_limits<double>::infinity()},
        {"+.INF", std::numeric_limits<double>::infinity()},
        {"-.inf", -std::numeric_limits<double>::infinity()},
        {"-.Inf", -std::numeric_limits<double>::infinity()},
        {"-.INF", -std::numeric_limits<double>::infinity()},
        {".nan", std::numeric_limits<double>::quiet_NaN()},
        {".NaN", std::numeric_limits<double>::quiet_NaN()},
        {".NAN", std::numeric_limits<double>::quiet_NaN()},
    }};
    for (const auto& [spelling, value] : special) {
        if (text == spelling) {
            return static_cast<F>(value);
        }
    }
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && (*begin == '+' || *begin == '-')) {
            throw TixConfigValueError(Quote(text) + " is not a valid " + typeName);
        }
    }
    F value{};
    const auto result = std::from_chars(begin, end, value, std::chars_format::general);
    // A value too large in magnitude, such as "1e999", is reported as out of range instead of
    // becoming infinity.
    if (result.ec == std::errc::result_out_of_range) {
        throw TixConfigValueError(Quote(text) + " is out of range for " + typeName);
    }
    // The begin == end test catches an empty text and a lone "+".
    if (result.ec != std::errc() || result.ptr != end || begin == end) {
        throw TixConfigValueError(Quote(text) + " is not a valid " + typeName);
    }
    return value;
}

// Index of c in the standard Base64 alphabet, or -1 for any other byte, '=' included.
int Base64Digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// NaN and the infinities use YAML spellings that ParseFloating accepts. Other values use to_chars'
// shortest text that reads back to the same double.
std::string FormatDouble(double value) {
    if (std::isnan(value)) {
        return ".nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? ".inf" : "-.inf";
    }
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

// Spaces, tabs and line ends are skipped anywhere. Any other byte outside the alphabet and '='
// throws with its offset in the original text, white space included.
Binary Binary::FromBase64(const std::string& text) {
    std::string digits;
    digits.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c != '=' && Base64Digit(c) < 0) {
            throw TixConfigValueError("Invalid Base64 data: unexpected character at offset " + std::to_string(i));
        }
        digits.push_back(static_cast<char>(c));
    }
    // The length is counted without white space.
    if (digits.size() % 4 != 0) {
        throw TixConfigValueError("Invalid Base64 data: length " + std::to_string(digits.size()) +
                                  " is not a multiple of 4");
    }
    // Counts trailing '=', capped at two; a third is caught below as misplaced. Example: "a==="
    // counts two, but its first '=' is at 1 instead of 2, so it fails.
    std::size_t padding = 0;
    if (!digits.empty() && digits.back() == '=') {
        padding = (digits.size() >= 2 && digits[digits.size() - 2] == '=') ? 2 : 1;
    }
    const auto firstPad = digits.find('=');
    if (firstPad != std::string::npos && firstPad != digits.size() - padding) {
        throw TixConfigValueError("Invalid Base64 data: misplaced padding");
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(digits.size() / 4 * 3);
    // Each group of four digits gives 24 bits. In the last group, padded positions count as zero
    // and yield two bytes for one pad or one byte for two. Example: "aGk=" gives two bytes, and
    // its low byte must be zero.
    for (std::size_t i = 0; i < digits.size(); i += 4) {
        const bool last = i + 4 == digits.size();
        const std::size_t pad = last ? padding : 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = k < 4 - pad ? Base64Digit(static_cast<unsigned char>(digits[i + k])) : 0;
            group = (group << 6) | static_cast<std::uint32_t>(d);
        }
        // Canonical form: the bits that padding leaves over are zero.
        if ((pad == 1 && (group & 0xFFu) != 0) || (pad == 2 && (group & 0xFFFFu) != 0)) {
            throw TixConfigValueError("Invalid Base64 data: non-zero padding bits");
        }
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (pad < 2) bytes.push_back(static_cast<unsigned char>((group >> 8) & 0xFFu));
        if (pad < 1) bytes.push_back(static_cast<unsigned char>(group & 0xFFu));
    }
    return Binary(std::move(bytes));
}

std::string Binary::ToBase64() const {
    // Encoding is left to yaml-cpp; FromBase64 reads its output back, as the round-trip test
    // checks.
    return YAML::EncodeBase64(bytes_.data(), bytes_.size());
}

template <>
std::string Binary::As<std::string>() const {
    // Bytes are copied one for one into the string, with no check of their encoding.
    return std::string(bytes_.begin(), bytes_.end());
}

template <>
std::vector<unsigned char> Binary::As<std::vector<unsigned char>>() const {
    return bytes_;
}

template <>
int TixConfigScalarValue::As<int>() const {
    // Each typed read parses the stored text anew on every call.
    return ParseInteger<int>(text_, "int");
}

template <>
long TixConfigScalarValue::As<long>() const {
    return ParseInteger<long>(text_, "long");
}

template <>
float TixConfigScalarValue::As<float>() const {
    return ParseFloating<float>(text_, "float");
}

template <>
double TixConfigScalarValue::As<double>() const {
    return ParseFloating<double>(text_, "double");
}

template <>
bool TixConfigScalarValue::As<bool>() const {
    // Only these exact spellings count; mixed case such as "tRue", or any other word, throws.
    static const char* const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "1"};
    static const char* const no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "0"};
    for (const char* word : yes) {
        if (text_ == word) return true;
    }
    for (const char* word : no) {
        if (text_ == word) return false;
    }
    throw TixConfigValueError(Quote(text_) + " is not a valid bool");
}

template <>
std::string TixConfigScalarValue::As<std::string>() const {
    return text_;
}

template <>
Binary TixConfigScalarValue::As<Binary>() const {
    return Binary::FromBase64(text_);
}

TixConfigScalarValue& TixConfigScalarValue::operator=(int value) {
    // Each assignment replaces the text and records which type produced it.
    SetText(std::to_string(value), kor::common::BASIC_TYPE_INT32);
    return *this;
}

TixConfigScalarValue& TixConfigScalarValue::operator=(long value) {
    SetText(std::to_string(value), kor::common::BASIC_TYPE_INT64);
    return *this;
}

TixConfigScalarValue& TixConfigScalarValue::operator=(double value) {
    SetText(FormatDouble(value), kor::common::BASIC_TYPE_DOUBLE);
    return *this;
}

TixConfigScalarValue& TixConfigScalarValue::operator=(bool value) {
    SetText(value ? "true" : "false", kor::common::BASIC_TYPE_BOOLEAN);
    return *this;
}

TixConfigScalarValue& TixConfigScalarValue::operator=(const std::string& value) {
    SetText(value, kor::common::BASIC_TYPE_STRING);
    return *this;
}

TixConfigScalarValue& TixConfigScalarValue::operator=(const char* value) {
    // A null pointer stores an empty string.
    SetText(value == nullptr ? std::string() : std::string(value), kor::common::BASIC_TYPE_STRING);
    return *this;
}

TixConfigScalarValue& TixConfigScalarValue::operator=(const Binary& value) {
    // Binary values are kept as Base64 text, so As<Binary> decodes them again on each read.
    SetText(value.ToBase64(), kor::common::BASIC_TYPE_BINARY);
    return *this;
}

}  // namespace kor::configng
