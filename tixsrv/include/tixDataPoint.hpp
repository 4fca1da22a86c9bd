#pragma once

// Typed configuration values: one value of type T (text, bool, long) with
// its metadata, and their property-tree and big-endian binary forms.

#include <cstring>
#include <locale>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/stream_translator.hpp>

#include <kor/config/TixConfigException.hpp>
#include <kor/config/TixDataPointBase.hpp>
#include <kor/config/TixMetadataTypeTraits.hpp>
#include <mdBase.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config {

template <typename T>
class TixDataPoint : public TixDataPointBase {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, long>,
                  "configuration values are text, bool or long");
    static_assert(sizeof(long) == 8, "the binary form of long is 8 bytes");

public:
    explicit TixDataPoint(const std::shared_ptr<TixDataPointMetadataBase>& metadata)
        : TixDataPointBase(metadata), value{} {}

    // A tree whose only child "value" holds the value's text.
    boost::property_tree::ptree toPtree() const override;
    void fromPtree(const boost::property_tree::ptree& tree) override { fromPtree_specialized(tree, value); }
    // Text: its bytes; bool: 1 byte; long: 8 bytes big-endian.
    std::string toBinary() const override;
    // Loads, then validates; a length that does not fit the type, or a bool
    // byte other than 0 or 1, throws TixConfigException and changes nothing.
    void fromBinary(const std::string& bytes) override;
    kor::common::TixBasicDataType getValueType() const override { return TixMetadataTypeTraits<T>::basicType; }

    // Reads "value" into `target` (text that does not convert gives 0 or
    // false), stores it, then validates it against this point's metadata
    // when that is an MdBase<T>; a refused value stays stored. A missing
    // "value" raises boost::property_tree::ptree_bad_path and changes nothing.
    template <typename U>
    void fromPtree_specialized(const boost::property_tree::ptree& tree, U& target) const;

    T value;

private:
    void validateStored(const T& stored) const;
    static auto Translator() {
        return boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>, T>(
            std::locale::classic());
    }
};

template <typename T>
boost::property_tree::ptree TixDataPoint<T>::toPtree() const {
    boost::property_tree::ptree tree;
    if constexpr (std::is_same_v<T, std::string>) {
        // Put the child directly: a text with dots must not become a path.
        tree.push_back(std::make_pair("value", boost::property_tree::ptree(value)));
    } else {
        tree.put("value", value, Translator());
    }
    return tree;
}

template <typename T>
template <typename U>
void TixDataPoint<T>::fromPtree_specialized(const boost::property_tree::ptree& tree, U& target) const {
    static_assert(std::is_same_v<U, T>, "the target has the point's value type");
    const auto& child = tree.get_child("value");
    if constexpr (std::is_same_v<T, std::string>) {
        target = child.data();
    } else {
        target = child.template get_value<T>(T{}, Translator());
    }
    validateStored(target);
}

template <typename T>
void TixDataPoint<T>::validateStored(const T& stored) const {
    if (const auto typed = std::dynamic_pointer_cast<MdBase<T>>(metadata)) {
        typed->validate(stored);
    }
}

template <typename T>
std::string TixDataPoint<T>::toBinary() const {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return std::string(1, value ? '\x01' : '\x00');
    } else {
        long bytes = value;
        adjustHighEndian(&bytes, sizeof bytes, sizeof bytes);
        return std::string(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    }
}

template <typename T>
void TixDataPoint<T>::fromBinary(const std::string& bytes) {
    if constexpr (std::is_same_v<T, std::string>) {
        value = bytes;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (bytes.size() != 1) {
            TIX_THROW(kor::config::TixConfigException,
                      "Binary value of " + std::to_string(bytes.size()) + " bytes does not fit a bool of 1 byte");
        }
        const auto byte = static_cast<unsigned char>(bytes[0]);
        if (byte > 1) {
            TIX_THROW(kor::config::TixConfigException,
                      "Binary value " + std::to_string(byte) + " is not a bool (0 or 1)");
        }
        value = byte == 1;
    } else {
        if (bytes.size() != sizeof(long)) {
            TIX_THROW(kor::config::TixConfigException, "Binary value of " + std::to_string(bytes.size()) +
                                                           " bytes does not fit a long of 8 bytes");
        }
        long loaded = 0;
        std::memcpy(&loaded, bytes.data(), sizeof loaded);
        adjustHighEndian(&loaded, sizeof loaded, sizeof loaded);
        value = loaded;
    }
    validateStored(value);
}

}  // namespace kor::config
