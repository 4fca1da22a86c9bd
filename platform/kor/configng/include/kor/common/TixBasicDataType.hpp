#pragma once

#include <cstdint>
#include <string>

namespace kor::common {

// Basic data type codes shared by the configuration document, the metadata
// and the live-value database. Text is 11 and binary is 36; the other codes
// are this library's own. An unscoped enumeration, so a code compares with
// a plain number.
enum TixBasicDataType : std::int32_t {
    BASIC_TYPE_UNDEFINED = 0,
    BASIC_TYPE_BOOLEAN = 1,
    BASIC_TYPE_INT8 = 2,
    BASIC_TYPE_UINT8 = 3,
    BASIC_TYPE_INT16 = 4,
    BASIC_TYPE_UINT16 = 5,
    BASIC_TYPE_INT32 = 6,
    BASIC_TYPE_UINT32 = 7,
    BASIC_TYPE_INT64 = 8,
    BASIC_TYPE_FLOAT = 9,
    BASIC_TYPE_DOUBLE = 10,
    BASIC_TYPE_STRING = 11,
    BASIC_TYPE_ARRAY_STRING = 20,
    BASIC_TYPE_ARRAY_INT16 = 21,
    BASIC_TYPE_ARRAY_INT32 = 22,
    BASIC_TYPE_ARRAY_INT64 = 23,
    BASIC_TYPE_ARRAY_FLOAT = 24,
    BASIC_TYPE_ARRAY_DOUBLE = 25,
    BASIC_TYPE_MATRIX_INT16 = 30,
    BASIC_TYPE_MATRIX_INT32 = 31,
    BASIC_TYPE_MATRIX_INT64 = 32,
    BASIC_TYPE_MATRIX_FLOAT = 33,
    BASIC_TYPE_MATRIX_DOUBLE = 34,
    BASIC_TYPE_BINARY = 36,
};

// Name of a code for messages ("STRING", "BINARY", ...); "UNKNOWN(<n>)" for
// a number that is no code.
std::string basicDataTypeToString(TixBasicDataType type);

}  // namespace kor::common
