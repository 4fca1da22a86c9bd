#pragma once

// Generic type support of a topic type, given a codec that maps the accessor
// class to its Protocol Buffers message and its IDL C struct.

#include <kor/vux/TypeSupport.hpp>

#include <dds/dds.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qe::interfaces {

template <class T>
struct Field {
    const char* name;
    std::string (*get)(const T&);
    bool (*set)(T&, std::string_view);
};

inline std::string formatDouble(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

inline bool parseDouble(std::string_view text, double& value) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || (errno == ERANGE && std::isinf(parsed))) {
        return false;
    }
    value = parsed;
    return true;
}

inline bool parseBool(std::string_view text, bool& value) {
    if (text == "1" || text == "true") {
        value = true;
        return true;
    }
    if (text == "0" || text == "false") {
        value = false;
        return true;
    }
    return false;
}

// Texts of the C form: borrowed from the sample on the way out, and read
// defensively on the way in.
inline char* borrow(const std::string& text) {
    return const_cast<char*>(text.c_str());
}
inline std::string textOf(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

// Codec requirements:
//   using Type = accessor class; using Wire = protobuf message; using Dds = C struct;
//   static const char* name();
//   static const dds_topic_descriptor_t* descriptor();
//   static void toWire(const Type&, Wire&);   static void fromWire(const Wire&, Type&);
//   static void toDds(const Type&, Dds&);     static void fromDds(const Dds&, Type&);
//   static const std::vector<Field<Type>>& fields();
template <class Codec>
class TopicSupport final : public kor::vux::TypeSupport {
public:
    using Type = typename Codec::Type;
    using Wire = typename Codec::Wire;
    using Dds = typename Codec::Dds;

    const char* name() const override { return Codec::name(); }
    const char* libraryName() const override { return "qe_interfaces"; }

    std::shared_ptr<void> create() const override { return std::make_shared<Type>(); }
    std::shared_ptr<void> copy(const void* sample) const override {
        return std::make_shared<Type>(*static_cast<const Type*>(sample));
    }

    bool encode(const void* sample, std::string& out) const override {
        thread_local Wire wire;
        wire.Clear();
        Codec::toWire(*static_cast<const Type*>(sample), wire);
        return wire.AppendToString(&out);
    }

    std::shared_ptr<void> decode(const void* data, std::size_t size) const override {
        if (size > static_cast<std::size_t>(INT_MAX)) {
            return nullptr;
        }
        thread_local Wire wire;
        if (!wire.ParseFromArray(data, static_cast<int>(size))) {
            return nullptr;
        }
        auto sample = std::make_shared<Type>();
        Codec::fromWire(wire, *sample);
        return sample;
    }

    const void* ddsDescriptor() const override { return Codec::descriptor(); }
    std::size_t ddsSampleSize() const override { return sizeof(Dds); }
    void toDds(const void* sample, void* ddsSample) const override {
        Codec::toDds(*static_cast<const Type*>(sample), *static_cast<Dds*>(ddsSample));
    }
    std::shared_ptr<void> fromDds(const void* ddsSample) const override {
        auto sample = std::make_shared<Type>();
        Codec::fromDds(*static_cast<const Dds*>(ddsSample), *sample);
        return sample;
    }

    std::vector<std::string> fieldNames() const override {
        std::vector<std::string> names;
        for (const auto& field : Codec::fields()) {
            names.emplace_back(field.name);
        }
        return names;
    }
    bool assign(void* sample, std::string_view field, std::string_view text) const override {
        for (const auto& f : Codec::fields()) {
            if (field == f.name) {
                return f.set(*static_cast<Type*>(sample), text);
            }
        }
        return false;
    }
    std::string toText(const void* sample) const override {
        std::string text;
        for (const auto& f : Codec::fields()) {
            if (!text.empty()) {
                text += ", ";
            }
            text += f.name;
            text += '=';
            text += f.get(*static_cast<const Type*>(sample));
        }
        return text;
    }
};

// The one support object of a codec, registered on first use.
template <class Codec>
const kor::vux::TypeSupport& supportOf() {
    static const TopicSupport<Codec> support;
    static const bool registered = (kor::vux::registerTypeSupport(support), true);
    (void)registered;
    return support;
}

}  // namespace qe::interfaces
