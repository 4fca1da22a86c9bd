#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kor::vux {

// Everything a transport needs to know about one topic type without seeing
// it: how to make, copy and print a sample, its Protocol Buffers wire form
// (yrk) and its DDS form (dds). Samples travel as untyped pointers between the
// typed front-ends (ps::Publisher<T>, ps::Subscriber<T>) and the transports;
// the front-ends cast them back, which is safe because a TypeSupport only
// ever makes, reads and fills samples of its own type.
//
// An interface library implements one per type and registers it; the
// registry outlives every transport.
class TypeSupport {
public:
    virtual ~TypeSupport();

    // "qeif::TrackSv"; also the DDS type name and the name in yrk frames.
    virtual const char* name() const = 0;
    virtual const char* libraryName() const = 0;

    // A new default sample, and a deep copy of one.
    virtual std::shared_ptr<void> create() const = 0;
    virtual std::shared_ptr<void> copy(const void* sample) const = 0;

    // Protocol Buffers form. `decode` returns null for bytes that do not
    // parse as this type; it never throws.
    virtual bool encode(const void* sample, std::string& out) const = 0;
    virtual std::shared_ptr<void> decode(const void* data, std::size_t size) const = 0;

    // DDS form: the generated topic descriptor (a dds_topic_descriptor_t),
    // the size of the generated C struct, a fill that lets the struct borrow
    // the sample's texts (valid while the sample lives and is not changed),
    // and the way back (null texts read as empty).
    virtual const void* ddsDescriptor() const = 0;
    virtual std::size_t ddsSampleSize() const = 0;
    virtual void toDds(const void* sample, void* ddsSample) const = 0;
    virtual std::shared_ptr<void> fromDds(const void* ddsSample) const = 0;

    // Field access by name, for transports that fill records generically
    // (data access) and for tools that print them. `assign` converts the text
    // to the field's type ("1"/"0"/"true"/"false" for flags) and returns
    // false for an unknown field or a text that does not convert.
    virtual std::vector<std::string> fieldNames() const = 0;
    virtual bool assign(void* sample, std::string_view field, std::string_view text) const = 0;
    // "name=value" pairs separated by ", ".
    virtual std::string toText(const void* sample) const = 0;
};

// Registry of the topic types known to this process, by TypeSupport::name().
// Registering a name again keeps the first registration.
void registerTypeSupport(const TypeSupport& support);
// Null when no library registered the name.
const TypeSupport* findTypeSupport(std::string_view name);
std::vector<std::string> registeredTypeNames();

}  // namespace kor::vux
