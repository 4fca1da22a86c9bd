#pragma once

// Typed configuration metadata: MdBase<T> with its validation and its
// property-tree form, and the generated metadata classes of the live-value
// database (MdRimo<T> and its derived classes).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <locale>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/stream_translator.hpp>

#include <kor/common/datatypes/TixMatrix2D.hpp>
#include <kor/config/TixConfigException.hpp>
#include <kor/config/TixConfigurationBase.hpp>
#include <kor/config/TixDataPointMetadataBase.hpp>
#include <kor/config/TixDataPointMetadataFactory.hpp>
#include <kor/config/TixMetadataTypeTraits.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config {

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {};

template <typename T>
struct IsMatrix : std::false_type {};
template <typename E>
struct IsMatrix<kor::common::datatypes::TixMatrix2D<E>> : std::true_type {};

// The value types whose property-tree form is written here; the others
// (text, vectors, matrices) have the library's forms below.
template <typename T>
inline constexpr bool kScalarMetadata = std::is_arithmetic_v<T>;

// Boost's stream translator on the classic locale: numbers never depend on
// the process's global locale. float gets 9 and double 17 significant digits.
template <typename T>
boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>, T> ClassicTranslator() {
    return boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>, T>(
        std::locale::classic());
}

template <typename T>
T LowestOf() {
    if constexpr (std::is_arithmetic_v<T>) {
        return std::numeric_limits<T>::lowest();
    } else {
        return T{};
    }
}

template <typename T>
T HighestOf() {
    if constexpr (std::is_arithmetic_v<T>) {
        return std::numeric_limits<T>::max();
    } else {
        return T{};
    }
}

}  // namespace detail

template <typename T>
class MdBase : public TixDataPointMetadataBase {
public:
    // Default metadata accepts every value of T: default zero or empty, no
    // allowed values, limits at the type's lowest and greatest values,
    // `checked` clear, maximum size kDefaultMaxSize.
    MdBase()
        : TixDataPointMetadataBase(TixMetadataTypeTraits<T>::basicType),
          defaultValue{},
          maxLimit(detail::HighestOf<T>()),
          minLimit(detail::LowestOf<T>()) {}
    MdBase(const MdBase&) = default;
    MdBase& operator=(const MdBase&) = default;
    ~MdBase() override = default;

    TixDataPointType getTypeImplementation() const override {
        return TixDataPointMetadataFactory::getTypeFromString(getRegistrationClassName());
    }
    boost::property_tree::ptree get_property_tree() const override;
    void from_ptree(const boost::property_tree::ptree& tree) override;
    std::string getRegistrationName() const override { return getRegistrationClassName(); }

    // Returns when the value is acceptable; otherwise throws
    // TixConfigAllowedValuesException or TixConfigLimitOutOfBoundsException.
    virtual void validate(const T& value) const;

    static std::string getRegistrationClassName() { return TixMetadataTypeTraits<T>::registrationName; }

    T defaultValue;
    std::set<T> allowedValues;
    T maxLimit;  // excluded
    T minLimit;  // included

protected:
    void validateAllowedValues(const T& value) const;
    void validateLimits(const T& value) const;
    void validateSizeVector(std::size_t size) const;
};

template <typename T>
void MdBase<T>::validate(const T& value) const {
    if constexpr (detail::IsMatrix<T>::value) {
        (void)value;
    } else if constexpr (detail::IsVector<T>::value) {
        validateSizeVector(value.size());
    } else if constexpr (std::is_same_v<T, std::string>) {
        validateAllowedValues(value);
        validateSizeVector(value.size());
    } else if constexpr (std::is_same_v<T, bool>) {
        validateAllowedValues(value);
    } else {
        // The allowed values first: a value outside both is reported as not
        // allowed. NaN compares false both ways, so it is a member of any
        // non-empty set and inside any limits.
        validateAllowedValues(value);
        validateLimits(value);
    }
}

template <typename T>
void MdBase<T>::validateAllowedValues(const T& value) const {
    if (!allowedValues.empty() && allowedValues.find(value) == allowedValues.end()) {
        TIX_THROW(kor::config::TixConfigAllowedValuesException);
    }
}

template <typename T>
void MdBase<T>::validateLimits(const T& value) const {
    if constexpr (std::is_arithmetic_v<T>) {
        // Half-open range [minLimit, maxLimit).
        if (checked && (value < minLimit || value >= maxLimit)) {
            TIX_THROW(kor::config::TixConfigLimitOutOfBoundsException, "The value is outside the allowed range");
        }
    } else {
        (void)value;
    }
}

template <typename T>
void MdBase<T>::validateSizeVector(std::size_t size) const {
    if (static_cast<std::uint64_t>(size) > maxSize) {
        TIX_THROW(kor::config::TixConfigLimitOutOfBoundsException, "The vector is longer than the maximum size");
    }
}

template <typename T>
boost::property_tree::ptree MdBase<T>::get_property_tree() const {
    boost::property_tree::ptree tree = TixDataPointMetadataBase::get_property_tree();
    if constexpr (detail::kScalarMetadata<T>) {
        const auto translator = detail::ClassicTranslator<T>();
        tree.put("defaultValue", defaultValue, translator);
        if (checked) {
            tree.put("maxLimit", maxLimit, translator);
            tree.put("minLimit", minLimit, translator);
        }
        if (!allowedValues.empty()) {
            boost::property_tree::ptree values;
            std::size_t index = 0;
            for (const auto& value : allowedValues) {
                values.put("value" + std::to_string(index++), value, translator);
            }
            tree.add_child("allowedValues", values);
        }
        if (checked) {
            tree.put("checked", true, detail::ClassicTranslator<bool>());
        }
    } else {
        // The library's form of text, vector and matrix metadata: the text
        // default and allowed texts, and the flag.
        if constexpr (std::is_same_v<T, std::string>) {
            tree.put("defaultValue", defaultValue);
            if (!allowedValues.empty()) {
                boost::property_tree::ptree values;
                std::size_t index = 0;
                for (const auto& value : allowedValues) {
                    values.put("value" + std::to_string(index++), value);
                }
                tree.add_child("allowedValues", values);
            }
        }
        if (checked) {
            tree.put("checked", true, detail::ClassicTranslator<bool>());
        }
    }
    return tree;
}

template <typename T>
void MdBase<T>::from_ptree(const boost::property_tree::ptree& tree) {
    TixDataPointMetadataBase::from_ptree(tree);
    const auto boolTranslator = detail::ClassicTranslator<bool>();
    if constexpr (detail::kScalarMetadata<T>) {
        const auto translator = detail::ClassicTranslator<T>();
        // Missing or junk: zero, without an error.
        defaultValue = tree.get<T>("defaultValue", T{}, translator);
        if (const auto child = tree.get_child_optional("maxLimit")) {
            maxLimit = child->template get_value<T>(translator);
        }
        if (const auto child = tree.get_child_optional("minLimit")) {
            minLimit = child->template get_value<T>(translator);
        }
        if (const auto values = tree.get_child_optional("allowedValues")) {
            for (std::size_t index = 0;; ++index) {
                const auto child = values->get_child_optional("value" + std::to_string(index));
                if (!child) {
                    break;
                }
                const T value = child->template get_value<T>(translator);
                if constexpr (std::is_floating_point_v<T>) {
                    // A NaN would break the ordering of the set.
                    if (std::isnan(value)) {
                        throw boost::property_tree::ptree_bad_data("NaN is not an allowed value", child->data());
                    }
                }
                allowedValues.insert(value);
            }
        }
        if (const auto child = tree.get_child_optional("checked")) {
            checked = child->template get_value<bool>(boolTranslator);
        }
        // Limits that are not the type's extremes switch the check on; a NaN
        // limit counts as such.
        if (!checked && (minLimit != detail::LowestOf<T>() || maxLimit != detail::HighestOf<T>())) {
            checked = true;
        }
    } else {
        if constexpr (std::is_same_v<T, std::string>) {
            defaultValue = tree.get<std::string>("defaultValue", std::string());
            if (const auto values = tree.get_child_optional("allowedValues")) {
                for (std::size_t index = 0;; ++index) {
                    const auto child = values->get_child_optional("value" + std::to_string(index));
                    if (!child) {
                        break;
                    }
                    allowedValues.insert(child->data());
                }
            }
        }
        if (const auto child = tree.get_child_optional("checked")) {
            checked = child->template get_value<bool>(boolTranslator);
        }
    }
}

}  // namespace kor::config

namespace kor::config::classes::meta {

template <typename T>
class MdRimo : public kor::config::MdBase<T> {
public:
    MdRimo() = default;
    MdRimo(const MdRimo&) = default;
    MdRimo& operator=(const MdRimo&) = default;
    ~MdRimo() override = default;

    std::string getClassName() const override { return "MdRimo"; }

    // The "formula" field of the configuration record; the record's
    // TixPathNotFound when it has none.
    std::string get_formula() const;
};

class MdRimoBoolean : public MdRimo<bool> {
public:
    std::string getClassName() const override { return "MdRimoBoolean"; }
};

class MdRimoBinary : public MdRimo<std::vector<unsigned char>> {
public:
    std::string getClassName() const override { return "MdRimoBinary"; }
};

template <typename E>
class MdRimoArray : public MdRimo<std::vector<E>> {
public:
    std::string getClassName() const override { return "MdRimoArray"; }
};

template <typename E>
class MdRimoMatrix : public MdRimo<kor::common::datatypes::TixMatrix2D<E>> {
public:
    std::string getClassName() const override { return "MdRimoMatrix"; }
};

template <typename T>
std::string MdRimo<T>::get_formula() const {
    if (!this->configRecord) {
        TIX_THROW(kor::config::TixPathNotFound, "Metadata " + this->instanceName + " has no configuration record");
    }
    return this->configRecord->template getValueInternal<std::string>("formula", std::string());
}

}  // namespace kor::config::classes::meta
