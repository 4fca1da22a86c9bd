/*
 * Maps each value type that metadata exists for to its factory registration name and basic data
 * type code. It does this through explicit specializations of one trait template. A local macro
 * generates the specializations and is undefined at the end, so it does not reach files that
 * include this one.
 */
#pragma once

// The value types that metadata exists for, with the name each is registered
// under in the metadata factory and its basic data type code.

#include <string>
#include <type_traits>
#include <vector>

#include <kor/common/TixBasicDataType.hpp>
#include <kor/common/datatypes/TixMatrix2D.hpp>

namespace kor::config {

// Declared but never defined: only the specializations below exist. Using the members for an
// unlisted type, such as unsigned int, fails to compile instead of falling back to a default.
template <typename T>
struct TixMetadataTypeTraits;

// Each use expands to one full specialization with the name and code as static constexpr members.
// The expansion ends without a semicolon, so each use supplies it.
#define KOR_CONFIG_METADATA_TYPE(T, NAME, CODE)                               \
    template <>                                                               \
    struct TixMetadataTypeTraits<T> {                                         \
        static constexpr const char* registrationName = NAME;                 \
        static constexpr kor::common::TixBasicDataType basicType = CODE;      \
    }

KOR_CONFIG_METADATA_TYPE(bool, "Bool", kor::common::BASIC_TYPE_BOOLEAN);
KOR_CONFIG_METADATA_TYPE(short, "Int16", kor::common::BASIC_TYPE_INT16);
KOR_CONFIG_METADATA_TYPE(int, "Int32", kor::common::BASIC_TYPE_INT32);
KOR_CONFIG_METADATA_TYPE(long, "Int64", kor::common::BASIC_TYPE_INT64);
KOR_CONFIG_METADATA_TYPE(float, "Float", kor::common::BASIC_TYPE_FLOAT);
KOR_CONFIG_METADATA_TYPE(double, "Double", kor::common::BASIC_TYPE_DOUBLE);
KOR_CONFIG_METADATA_TYPE(std::string, "String", kor::common::BASIC_TYPE_STRING);
KOR_CONFIG_METADATA_TYPE(std::vector<std::string>, "StringArray", kor::common::BASIC_TYPE_ARRAY_STRING);
KOR_CONFIG_METADATA_TYPE(std::vector<short>, "Int16Array", kor::common::BASIC_TYPE_ARRAY_INT16);
KOR_CONFIG_METADATA_TYPE(std::vector<int>, "Int32Array", kor::common::BASIC_TYPE_ARRAY_INT32);
KOR_CONFIG_METADATA_TYPE(std::vector<long>, "Int64Array", kor::common::BASIC_TYPE_ARRAY_INT64);
KOR_CONFIG_METADATA_TYPE(std::vector<float>, "FloatArray", kor::common::BASIC_TYPE_ARRAY_FLOAT);
KOR_CONFIG_METADATA_TYPE(std::vector<double>, "DoubleArray", kor::common::BASIC_TYPE_ARRAY_DOUBLE);
// Raw bytes are the unsigned char vector, which is registered as "Binary" rather than under an
// array name.
KOR_CONFIG_METADATA_TYPE(std::vector<unsigned char>, "Binary", kor::common::BASIC_TYPE_BINARY);
// Matrix entries are keyed on the element type of TixMatrix2D. Their names are the array element
// names with "Matrix" in place of "Array", and short has its own Int16 entry.
KOR_CONFIG_METADATA_TYPE(kor::common::datatypes::TixMatrix2D<short>, "Int16Matrix", kor::common::BASIC_TYPE_MATRIX_INT16);
KOR_CONFIG_METADATA_TYPE(kor::common::datatypes::TixMatrix2D<int>, "Int32Matrix", kor::common::BASIC_TYPE_MATRIX_INT32);
KOR_CONFIG_METADATA_TYPE(kor::common::datatypes::TixMatrix2D<long>, "Int64Matrix", kor::common::BASIC_TYPE_MATRIX_INT64);
KOR_CONFIG_METADATA_TYPE(kor::common::datatypes::TixMatrix2D<float>, "FloatMatrix", kor::common::BASIC_TYPE_MATRIX_FLOAT);
KOR_CONFIG_METADATA_TYPE(kor::common::datatypes::TixMatrix2D<double>, "DoubleMatrix", kor::common::BASIC_TYPE_MATRIX_DOUBLE);

#undef KOR_CONFIG_METADATA_TYPE

}  // namespace kor::config
