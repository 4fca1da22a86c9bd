/*
 * Implements the metadata, data point and record types of the configuration model. Metadata
 * converts itself to and from a property tree and nests its configuration record through the
 * serialization functions. Records keep data points by field name, create them from a metadata's
 * basic type and refuse to create one without metadata. A helper reorders the bytes of fixed-size
 * elements into big-endian order.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include <kor/config/TixConfigException.hpp>
#include <kor/config/TixConfigSerialization.hpp>
#include <kor/config/TixConfigurationBase.hpp>
#include <kor/config/TixDataPointMetadataFactory.hpp>
#include <kor/config/classes/TixRimoDataPointInfo.hpp>
#include <mdBase.hpp>
#include <tixDataPoint.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config {

// ---------------------------------------------------------------- metadata base

TixDataPointMetadataBase::TixDataPointMetadataBase() : configRecord(std::make_shared<TixConfigRecord>()) {}

// Like the default constructor, starts with an empty TixConfigRecord as the configuration record.
TixDataPointMetadataBase::TixDataPointMetadataBase(kor::common::TixBasicDataType basicType)
    : configRecord(std::make_shared<TixConfigRecord>()), type(basicType) {}

TixDataPointMetadataBase::~TixDataPointMetadataBase() = default;

TixDataPointType TixDataPointMetadataBase::getTypeImplementation() const {
    return getType();
}

std::string TixDataPointMetadataBase::getClassName() const {
    return "TixDataPointMetadataBase";
}

std::string TixDataPointMetadataBase::getRegistrationName() const {
    return std::string();
}

// className and registrationName come from virtual calls, so subclasses change them without
// overriding this. The configuration record is written only when it is a TixNodeContainer;
// otherwise it is left out.
boost::property_tree::ptree TixDataPointMetadataBase::get_property_tree() const {
    using boost::property_tree::ptree;
    const auto intTranslator = detail::ClassicTranslator<std::int32_t>();
    ptree tree;
    tree.put("className", getClassName());
    tree.put("registrationName", getRegistrationName());
    tree.put("type", type, intTranslator);
    tree.push_back(std::make_pair("instanceName", ptree(instanceName)));
    tree.put("instanceVersion", instanceVersion, intTranslator);
    tree.push_back(std::make_pair("description", ptree(description)));
    tree.push_back(std::make_pair("unit", ptree(unit)));
    tree.put("maxSize", maxSize, detail::ClassicTranslator<std::uint64_t>());
    if (const auto* record = dynamic_cast<const TixNodeContainer*>(configRecord.get())) {
        tree.add_child("configRecord", serialization::RecordToPtree(*record));
    }
    return tree;
}

// A key that is missing leaves its member unchanged. className, registrationName and type are
// written by get_property_tree but not read back here.
void TixDataPointMetadataBase::from_ptree(const boost::property_tree::ptree& tree) {
    const auto intTranslator = detail::ClassicTranslator<std::int32_t>();
    if (const auto child = tree.get_child_optional("instanceName")) {
        instanceName = child->data();
    }
    if (const auto child = tree.get_child_optional("instanceVersion")) {
        instanceVersion = child->get_value<std::int32_t>(intTranslator);
    }
    if (const auto child = tree.get_child_optional("description")) {
        description = child->data();
    }
    if (const auto child = tree.get_child_optional("unit")) {
        unit = child->data();
    }
    if (const auto child = tree.get_child_optional("maxSize")) {
        maxSize = child->get_value<std::uint64_t>(detail::ClassicTranslator<std::uint64_t>());
    }
    if (const auto child = tree.get_child_optional("configRecord")) {
        // The record read back must be a TixConfigurationBase; a record of another class is
        // rejected rather than kept as the configuration record.
        auto record = std::dynamic_pointer_cast<TixConfigurationBase>(serialization::RecordFromPtree(*child));
        if (!record) {
            TIX_THROW(kor::config::TixConfigException, "The configuration record of metadata " + instanceName +
                                                           " is not a configuration record");
        }
        configRecord = record;
    }
}

// ---------------------------------------------------------------- data points

TixDataPointBase::TixDataPointBase(const std::shared_ptr<TixDataPointMetadataBase>& metadataIn)
    : metadata(metadataIn) {}

TixDataPointBase::~TixDataPointBase() = default;

// On a little-endian host, reverses each elementSize-byte element in place, turning native values
// into big-endian ones; applying it twice restores them. For example, size 10 with elementSize 4
// reverses bytes 0–3 and 4–7 and leaves the last two bytes alone.
void TixDataPointBase::adjustHighEndian(void* data, std::size_t size, std::size_t elementSize) {
    // Null data and elements of one byte or less need no reordering.
    if (data == nullptr || elementSize < 2) {
        return;
    }
    if constexpr (std::endian::native == std::endian::big) {
        return;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    for (std::size_t offset = 0; offset + elementSize <= size; offset += elementSize) {
        std::reverse(bytes + offset, bytes + offset + elementSize);
    }
}

TixDataProvider::~TixDataProvider() = default;

// ---------------------------------------------------------------- records

TixConfigurationBase::~TixConfigurationBase() = default;

std::string TixNodeContainer::getRecordClassName() const {
    return "TixNodeContainer";
}

TixConfigRecord::~TixConfigRecord() = default;

std::string TixConfigRecord::getRecordClassName() const {
    return "TixConfigRecord";
}

// A missing field and a field that maps to a null pointer both throw TixPathNotFound.
std::shared_ptr<const TixDataPointBase> TixConfigRecord::getDataPoint(const std::string& fieldName) const {
    const auto found = dataPoints.find(fieldName);
    if (found == dataPoints.end() || !found->second) {
        TIX_THROW(kor::config::TixPathNotFound, "Field " + fieldName + " not found in record " + name);
    }
    return found->second;
}

std::shared_ptr<TixDataPointBase> TixConfigRecord::getDataPoint(const std::string& fieldName) {
    const auto found = dataPoints.find(fieldName);
    if (found == dataPoints.end() || !found->second) {
        TIX_THROW(kor::config::TixPathNotFound, "Field " + fieldName + " not found in record " + name);
    }
    return found->second;
}

// Returns the existing point for fieldName, or else creates one whose value type comes from the
// metadata's type. A null entry counts as missing and is replaced.
std::shared_ptr<TixDataPointBase> TixConfigRecord::obtainDataPoint(
    const std::string& fieldName, const std::shared_ptr<TixDataPointMetadataBase>& metadata) {
    const auto found = dataPoints.find(fieldName);
    if (found != dataPoints.end() && found->second) {
        // An existing point keeps its metadata: storing a field again with
        // looser metadata never drops its limits.
        return found->second;
    }
    // Metadata is required only when a point must be created.
    if (!metadata) {
        TIX_THROW(kor::config::TixConfigException, "Field " + fieldName + " cannot be created without metadata");
    }
    auto point = createDataPoint(metadata->getType(), metadata);
    dataPoints[fieldName] = point;
    return point;
}

void TixConfigRecord::prepareDataPoint(const std::string& /*fieldName*/) {}

std::shared_ptr<TixDataPointBase> TixConfigRecord::createDataPoint(
    kor::common::TixBasicDataType type, const std::shared_ptr<TixDataPointMetadataBase>& metadata) {
    // Only string, boolean and 64-bit integer values can be created, the last as
    // TixDataPoint<long>. Any other basic type throws.
    switch (type) {
    case kor::common::BASIC_TYPE_STRING:
        return std::make_shared<TixDataPoint<std::string>>(metadata);
    case kor::common::BASIC_TYPE_BOOLEAN:
        return std::make_shared<TixDataPoint<bool>>(metadata);
    case kor::common::BASIC_TYPE_INT64:
        return std::make_shared<TixDataPoint<long>>(metadata);
    default:
        TIX_THROW(kor::config::TixConfigException,
                  "No configuration value of type " + kor::common::basicDataTypeToString(type));
    }
}

}  // namespace kor::config

namespace kor::config::classes {

TixRimoDataPointInfo::~TixRimoDataPointInfo() = default;

std::string TixRimoDataPointInfo::getRecordClassName() const {
    return "TixRimoDataPointInfo";
}

// Each setter names its field with a fixed string and passes newly made metadata of the matching
// value type to setValue.
void TixRimoDataPointInfo::set_serverAlias(const std::string& alias) {
    setValue<std::string>("serverAlias", alias, std::make_shared<MdBase<std::string>>());
}

void TixRimoDataPointInfo::set_isSubscriptionNotificationOnly(bool value) {
    setValue<bool>("isSubscriptionNotificationOnly", value, std::make_shared<meta::MdRimoBoolean>());
}

}  // namespace kor::config::classes
