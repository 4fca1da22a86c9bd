#pragma once

// Configuration records: a record is a TixNodeContainer (the form the
// configuration service hands out) and a TixConfigurationBase (typed access
// to its fields). The typed templates are defined in
// tixConfigurationBase.hpp, included at the end.

#include <map>
#include <memory>
#include <string>

#include <kor/common/TixBasicDataType.hpp>
#include <kor/config/TixConfigFwd.hpp>
#include <kor/config/TixDataPointBase.hpp>
#include <kor/config/TixDataPointMetadataBase.hpp>

namespace kor::config {

class TixConfigurationBase {
public:
    virtual ~TixConfigurationBase();

    // The field's data point; kor::config::TixPathNotFound when the record
    // has no such field.
    virtual std::shared_ptr<const TixDataPointBase> getDataPoint(const std::string& name) const = 0;
    virtual std::shared_ptr<TixDataPointBase> getDataPoint(const std::string& name) = 0;
    // The point the record holds for the field after the call: an existing
    // point is returned as it is (keeping its own metadata); a new field gets
    // a point of the metadata's value type carrying that metadata.
    virtual std::shared_ptr<TixDataPointBase> obtainDataPoint(
        const std::string& name, const std::shared_ptr<TixDataPointMetadataBase>& metadata) = 0;
    virtual void prepareDataPoint(const std::string& name) = 0;

    // Validates against the point's own metadata, then stores.
    template <typename T>
    void setValue(const std::string& name, const T& value, const std::shared_ptr<TixDataPointMetadataBase>& metadata);
    // Stores with the point's metadata and again with fresh factory metadata.
    template <typename T>
    void setValue(const std::string& name, const T& value);
    // The field's value, converted when it holds another type; the default
    // is not used (a missing field raises TixPathNotFound).
    template <typename T>
    T getValueInternal(const std::string& name, const T& defaultValue) const;
};

class TixNodeContainer {
public:
    TixNodeContainer() = default;
    TixNodeContainer(const TixNodeContainer&) = default;
    TixNodeContainer& operator=(const TixNodeContainer&) = default;
    virtual ~TixNodeContainer();

    // Name of the record's class in stored form.
    virtual std::string getRecordClassName() const;

    std::map<std::string, std::shared_ptr<TixDataPointBase>> dataPoints;
    std::string name;
};

// A record of no particular generated class, and the base of the generated
// record classes: fields live in `dataPoints`.
class TixConfigRecord : public TixNodeContainer, public TixConfigurationBase {
public:
    TixConfigRecord() = default;
    ~TixConfigRecord() override;

    std::string getRecordClassName() const override;

    std::shared_ptr<const TixDataPointBase> getDataPoint(const std::string& name) const override;
    std::shared_ptr<TixDataPointBase> getDataPoint(const std::string& name) override;
    std::shared_ptr<TixDataPointBase> obtainDataPoint(
        const std::string& name, const std::shared_ptr<TixDataPointMetadataBase>& metadata) override;
    void prepareDataPoint(const std::string& name) override;

    // A point for a value of `type` (text, bool or 64-bit integer) carrying
    // `metadata`; kor::config::TixConfigException for any other type.
    static std::shared_ptr<TixDataPointBase> createDataPoint(
        kor::common::TixBasicDataType type, const std::shared_ptr<TixDataPointMetadataBase>& metadata);
};

}  // namespace kor::config

#include <tixConfigurationBase.hpp>
