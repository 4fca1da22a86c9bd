/*
 * Turns basic data type codes and node kinds into their names for messages. It also gives
 * TixConfigError's virtual destructor its single, defaulted definition.
 */
#include <kor/common/TixBasicDataType.hpp>

#include <kor/configng/TixConfigError.hpp>
#include <kor/configng/TixConfigNode.hpp>

namespace kor::common {

std::string basicDataTypeToString(TixBasicDataType type) {
    // There is no default label, so a number that is no code falls out of the switch to the
    // fallback below.
    switch (type) {
    case BASIC_TYPE_UNDEFINED: return "UNDEFINED";
    case BASIC_TYPE_BOOLEAN: return "BOOLEAN";
    case BASIC_TYPE_INT8: return "INT8";
    case BASIC_TYPE_UINT8: return "UINT8";
    case BASIC_TYPE_INT16: return "INT16";
    case BASIC_TYPE_UINT16: return "UINT16";
    case BASIC_TYPE_INT32: return "INT32";
    case BASIC_TYPE_UINT32: return "UINT32";
    case BASIC_TYPE_INT64: return "INT64";
    case BASIC_TYPE_FLOAT: return "FLOAT";
    case BASIC_TYPE_DOUBLE: return "DOUBLE";
    case BASIC_TYPE_STRING: return "STRING";
    case BASIC_TYPE_ARRAY_STRING: return "ARRAY_STRING";
    case BASIC_TYPE_ARRAY_INT16: return "ARRAY_INT16";
    case BASIC_TYPE_ARRAY_INT32: return "ARRAY_INT32";
    case BASIC_TYPE_ARRAY_INT64: return "ARRAY_INT64";
    case BASIC_TYPE_ARRAY_FLOAT: return "ARRAY_FLOAT";
    case BASIC_TYPE_ARRAY_DOUBLE: return "ARRAY_DOUBLE";
    case BASIC_TYPE_MATRIX_INT16: return "MATRIX_INT16";
    case BASIC_TYPE_MATRIX_INT32: return "MATRIX_INT32";
    case BASIC_TYPE_MATRIX_INT64: return "MATRIX_INT64";
    case BASIC_TYPE_MATRIX_FLOAT: return "MATRIX_FLOAT";
    case BASIC_TYPE_MATRIX_DOUBLE: return "MATRIX_DOUBLE";
    case BASIC_TYPE_BINARY: return "BINARY";
    }
    // A number that is no code, such as 12, gives "UNKNOWN(12)"; the cast hands std::to_string the
    // underlying int32 value.
    return "UNKNOWN(" + std::to_string(static_cast<std::int32_t>(type)) + ")";
}

}  // namespace kor::common

namespace kor::configng {

TixConfigError::~TixConfigError() = default;

const char* nodeKindToString(TixConfigNodeKind kind) {
    switch (kind) {
    case TixConfigNodeKind::SCALAR: return "SCALAR";
    case TixConfigNodeKind::SEQUENCE: return "SEQUENCE";
    case TixConfigNodeKind::MAP: return "MAP";
    }
    // Reached only by a value cast to the enum outside its three kinds, such as 0.
    return "UNKNOWN";
}

}  // namespace kor::configng
