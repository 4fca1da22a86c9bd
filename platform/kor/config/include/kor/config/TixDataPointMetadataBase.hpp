#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include <kor/common/TixBasicDataType.hpp>
#include <kor/config/TixConfigFwd.hpp>

namespace kor::config {

using TixDataPointType = kor::common::TixBasicDataType;

// Largest text (bytes) or vector (elements) that default metadata accepts.
inline constexpr std::uint64_t kDefaultMaxSize = 1024 * 1024;

// Base of all metadata. Copies copy every field and share `configRecord`.
// A new object holds an empty record, `maxSize` kDefaultMaxSize and
// `checked` false.
class TixDataPointMetadataBase {
public:
    TixDataPointMetadataBase();
    explicit TixDataPointMetadataBase(kor::common::TixBasicDataType type);
    TixDataPointMetadataBase(const TixDataPointMetadataBase&) = default;
    TixDataPointMetadataBase& operator=(const TixDataPointMetadataBase&) = default;
    virtual ~TixDataPointMetadataBase();

    virtual TixDataPointType getTypeImplementation() const;
    virtual std::string getClassName() const;
    // The base's children: "className", "registrationName", "type",
    // "instanceName", "instanceVersion", "description", "unit", "maxSize" and
    // the "configRecord" subtree. Numbers in the classic locale.
    virtual boost::property_tree::ptree get_property_tree() const;
    // Reads the children above that are present; a bad number raises
    // boost::property_tree::ptree_bad_data.
    virtual void from_ptree(const boost::property_tree::ptree& tree);
    // The factory's registration name of the value type; empty for the base.
    virtual std::string getRegistrationName() const;

    kor::common::TixBasicDataType getType() const { return static_cast<kor::common::TixBasicDataType>(type); }
    const std::string& getInstanceName() const { return instanceName; }
    void setInstanceName(const std::string& name) { instanceName = name; }
    int getInstanceVersion() const { return instanceVersion; }
    void setInstanceVersion(int version) { instanceVersion = version; }
    bool isChecked() const { return checked; }
    void setChecked(bool value) { checked = value; }
    std::uint64_t getMaxSize() const { return maxSize; }
    void setMaxSize(std::uint64_t value) { maxSize = value; }
    const std::shared_ptr<TixConfigurationBase>& getConfigRecord() const { return configRecord; }

    // Record of the generated class's own fields ("formula",
    // "qualityExpression", "maxAge"); shared by copies.
    std::shared_ptr<TixConfigurationBase> configRecord;
    std::int32_t type = kor::common::BASIC_TYPE_UNDEFINED;
    std::string instanceName;
    std::string description;
    std::int32_t instanceVersion = 0;
    std::string unit;
    std::string owner;
    std::string comment;
    std::uint64_t maxSize = kDefaultMaxSize;
    bool checked = false;
};

}  // namespace kor::config
