#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include <kor/common/TixBasicDataType.hpp>
#include <kor/config/TixConfigFwd.hpp>

namespace kor::config {

// One named value of a configuration record, with its metadata (which may
// be empty).
class TixDataPointBase {
public:
    explicit TixDataPointBase(const std::shared_ptr<TixDataPointMetadataBase>& metadata);

    virtual boost::property_tree::ptree toPtree() const = 0;
    virtual void fromPtree(const boost::property_tree::ptree& tree) = 0;
    virtual std::string toBinary() const = 0;
    virtual void fromBinary(const std::string& bytes) = 0;
    virtual ~TixDataPointBase();
    // Basic data type of the value held.
    virtual kor::common::TixBasicDataType getValueType() const = 0;

    std::shared_ptr<TixDataPointMetadataBase> getMetadata() const { return metadata; }
    // Used by the library when it rebuilds a stored point.
    void setMetadata(const std::shared_ptr<TixDataPointMetadataBase>& value) { metadata = value; }

    // Converts `size` bytes at `data`, element by element of `elementSize`
    // bytes, between the host's byte order and big-endian (either way). A
    // trailing part shorter than an element is left alone.
    static void adjustHighEndian(void* data, std::size_t size, std::size_t elementSize);

protected:
    std::shared_ptr<TixDataPointMetadataBase> metadata;
};

}  // namespace kor::config
