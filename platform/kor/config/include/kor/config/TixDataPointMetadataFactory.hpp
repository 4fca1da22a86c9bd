#pragma once

#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include <kor/config/TixDataPointMetadataBase.hpp>

namespace kor::config {

class TixDataProvider {
public:
    virtual ~TixDataProvider();
};

// A provider with no data: metadata made through it keeps its defaults.
class TixDummyDataProvider : public TixDataProvider {};

class TixDataProviderReader {
public:
    TixDataProviderReader(std::shared_ptr<TixDataProvider> provider, int version)
        : provider_(std::move(provider)), version_(version) {}
    const std::shared_ptr<TixDataProvider>& getProvider() const { return provider_; }
    int getVersion() const { return version_; }

private:
    std::shared_ptr<TixDataProvider> provider_;
    int version_;
};

// Creates metadata by registration name (the value type: "Bool", "Int32",
// "Int64", "Float", "Double", "String", "<E>Array", "Binary", "<E>Matrix") and
// class name ("TixDataPointMetadataBase" for plain MdBase<T>, "MdRimo",
// "MdRimoBoolean", "MdRimoBinary", "MdRimoArray", "MdRimoMatrix").
// Unknown names raise kor::config::TixConfigException.
class TixDataPointMetadataFactory {
public:
    static TixDataPointType getTypeFromString(const std::string& registrationName);
    // A new MdBase<T> with the default values, T the registered type.
    static std::shared_ptr<TixDataPointMetadataBase> getMetadataInstance(const std::string& registrationName,
                                                                         const TixDataProviderReader& reader);
    // A new object of the class and value type named, with default values.
    static std::shared_ptr<TixDataPointMetadataBase> createInstance(const std::string& className,
                                                                    const std::string& registrationName);
    // Rebuilds metadata from its property-tree form (class and registration
    // name from the tree, then the object's from_ptree).
    static std::shared_ptr<TixDataPointMetadataBase> createFromPtree(const boost::property_tree::ptree& tree);
};

}  // namespace kor::config
