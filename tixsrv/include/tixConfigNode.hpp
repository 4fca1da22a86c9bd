/*
 * Implements the node handle over a shared Impl that holds a kind, a path and a variant value: a
 * vector of child nodes for SEQUENCE, a vector of name/node members for MAP, and a scalar for any
 * other kind. Each accessor checks the kind first and throws TixConfigTypeError on a mismatch. A
 * name or index that is absent throws TixConfigNotFoundError, naming impl_->path. Typed reads and
 * writes convert through the scalar, treating leaves of the binary type as Base64 text, and report
 * any failure as TixConfigValueError.
 */
#pragma once

// Operations of the configuration document node handle: kind and size,
// access by name and index, typed reads and typed assignments. The class is
// declared by the document library (kor/configng/TixConfigNode.hpp).

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>

#include <boost/core/demangle.hpp>
#include <yaml-cpp/binary.h>

#include <kor/configng/TixConfigNode.hpp>

namespace kor::configng {

inline TixConfigNode<TixConfigInstanceNodeBase>::TixConfigNode(TixConfigNodeKind kind) {
    impl_ = std::make_shared<Impl>();
    impl_->kind = kind;
    // The variant alternative is chosen from the kind so that the std::get calls in the other
    // members find the one they expect; a kind other than SEQUENCE or MAP gets a scalar.
    switch (kind) {
    case TixConfigNodeKind::SEQUENCE:
        impl_->value = std::vector<TixConfigNode>();
        break;
    case TixConfigNodeKind::MAP:
        impl_->value = std::vector<Member>();
        break;
    default:
        impl_->value = TixConfigScalarValue();
        break;
    }
    // InitData runs only after kind and value are set.
    InitData();
}

inline TixConfigNodeKind TixConfigNode<TixConfigInstanceNodeBase>::GetKind() const {
    return impl_->kind;
}

inline std::uint64_t TixConfigNode<TixConfigInstanceNodeBase>::GetSize() const {
    switch (impl_->kind) {
    case TixConfigNodeKind::SEQUENCE:
        return std::get<std::vector<TixConfigNode>>(impl_->value).size();
    case TixConfigNodeKind::MAP:
        return std::get<std::vector<Member>>(impl_->value).size();
    default:
        // A scalar throws here rather than reporting a size of 0.
        throw TixConfigTypeError("GetSize() not supported on non sequence/map nodes");
    }
}

// A const method can hand out a mutable reference because the scalar lives in the Impl behind
// impl_, not in the handle itself.
inline TixConfigScalarValue& TixConfigNode<TixConfigInstanceNodeBase>::GetScalarValueImpl() const {
    if (impl_->kind != TixConfigNodeKind::SCALAR) {
        throw TixConfigTypeError("Invalid access to scalar value, node type is not SCALAR");
    }
    return std::get<TixConfigScalarValue>(impl_->value);
}

inline const TixConfigNode<TixConfigInstanceNodeBase>& TixConfigNode<TixConfigInstanceNodeBase>::operator[](
    const std::string& name) const {
    if (impl_->kind != TixConfigNodeKind::MAP) {
        throw TixConfigTypeError("Member access by name not supported on non map nodes");
    }
    // The first member of that exact name wins.
    for (const auto& member : std::get<std::vector<Member>>(impl_->value)) {
        if (member.first == name) {
            return member.second;
        }
    }
    throw TixConfigNotFoundError("Member " + name + " not defined in node " + impl_->path);
}

inline TixConfigNode<TixConfigInstanceNodeBase>& TixConfigNode<TixConfigInstanceNodeBase>::operator[](
    const std::string& name) {
    // Delegates to the const overload so that the kind check and the not-found error exist in one
    // place.
    const auto& self = *this;
    return const_cast<TixConfigNode&>(self[name]);
}

inline const TixConfigNode<TixConfigInstanceNodeBase>& TixConfigNode<TixConfigInstanceNodeBase>::operator[](
    std::uint64_t index) const {
    if (impl_->kind != TixConfigNodeKind::SEQUENCE) {
        throw TixConfigTypeError("Member access by index not supported on non sequence nodes");
    }
    const auto& elements = std::get<std::vector<TixConfigNode>>(impl_->value);
    // The check is against the current element count: index 3 of a three-element sequence throws,
    // and so does index 0 of an empty one.
    if (index >= elements.size()) {
        throw TixConfigNotFoundError("Element with index " + std::to_string(index) + " not defined in node " +
                                     impl_->path);
    }
    return elements[index];
}

inline TixConfigNode<TixConfigInstanceNodeBase>& TixConfigNode<TixConfigInstanceNodeBase>::operator[](
    std::uint64_t index) {
    const auto& self = *this;
    return const_cast<TixConfigNode&>(self[index]);
}

inline bool TixConfigNode<TixConfigInstanceNodeBase>::HasMember(const std::string& name) const {
    // A non-map throws rather than answering false, so callers must check GetKind first.
    if (impl_->kind != TixConfigNodeKind::MAP) {
        throw TixConfigTypeError("Member existence by name is supported only on MAP nodes");
    }
    for (const auto& member : std::get<std::vector<Member>>(impl_->value)) {
        if (member.first == name) {
            return true;
        }
    }
    return false;
}

// T is int, double or std::string (long, float and bool read the same way).
// A text leaf of the binary type reads as its decoded bytes.
template <typename T>
T TixConfigNode<TixConfigInstanceNodeBase>::GetValue() const {
    try {
        if (impl_->kind != TixConfigNodeKind::SCALAR) {
            throw TixConfigError("disallowed by converter");
        }
        const auto& scalar = std::get<TixConfigScalarValue>(impl_->value);
        if constexpr (std::is_same_v<T, std::string>) {
            // The data type is consulted only for text targets; numeric targets convert the scalar
            // directly.
            if (GetDataType().GetBasicDataType() == kor::common::BASIC_TYPE_BINARY) {
                return scalar.As<Binary>().template As<std::string>();
            }
            return scalar.As<std::string>();
        } else {
            return scalar.As<T>();
        }
    } catch (const std::exception& e) {
        throw TixConfigValueError("Data type conversion to " + boost::core::demangle(typeid(T).name()) +
                                  " for node " + impl_->path + " failed, reason: " + e.what());
    }
}

// T is int, double, bool or std::string. A text assigned to a leaf of the
// binary type is stored Base64-encoded.
template <typename T>
void TixConfigNode<TixConfigInstanceNodeBase>::SetValue(const T& value) {
    try {
        if (impl_->kind != TixConfigNodeKind::SCALAR) {
            throw TixConfigError("disallowed by converter");
        }
        auto& scalar = std::get<TixConfigScalarValue>(impl_->value);
        if constexpr (std::is_same_v<T, std::string>) {
            if (GetDataType().GetBasicDataType() == kor::common::BASIC_TYPE_BINARY) {
                // The text is taken as raw bytes, so "ab" is stored as "YWI=".
                scalar = YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(value.data()), value.size());
            } else {
                scalar = value;
            }
        } else {
            scalar = value;
        }
    } catch (const std::exception& e) {
        throw TixConfigValueError("Could not assign value of type " + boost::core::demangle(typeid(T).name()) +
                                  " to node " + impl_->path + ", reason: " + e.what());
    }
    // PostAssign sits outside the try, so it runs only after a successful store, and its own
    // exceptions are not rewrapped.
    PostAssign();
}

}  // namespace kor::configng
