/*
 * Makes the fixed set of default metadata objects for string, int, long, float, double and bool.
 * Each object gets its name from TixDefaultMetadataName and instance version 1. The name list and
 * the lookup by name both rebuild the whole set on every call, so every object they return is new.
 */
#include <kor/config/TixDefaultMetadata.hpp>

#include <mdBase.hpp>

namespace kor::config {

namespace {

template <typename C>
std::shared_ptr<TixDataPointMetadataBase> Make(const char* name) {
    auto metadata = std::make_shared<C>();
    metadata->setInstanceName(name);
    metadata->setInstanceVersion(1);
    return metadata;
}

}  // namespace

std::vector<std::shared_ptr<TixDataPointMetadataBase>> CreateDefaultMetadataInstances() {
    using namespace classes::meta;
    return {
        Make<MdRimo<std::string>>(TixDefaultMetadataName<std::string>::value),
        Make<MdRimo<int>>(TixDefaultMetadataName<int>::value),
        Make<MdRimo<long>>(TixDefaultMetadataName<long>::value),
        Make<MdRimo<float>>(TixDefaultMetadataName<float>::value),
        Make<MdRimo<double>>(TixDefaultMetadataName<double>::value),
        Make<MdRimoBoolean>(TixDefaultMetadataName<bool>::value),
    };
}

std::vector<std::string> DefaultMetadataInstanceNames() {
    std::vector<std::string> names;
    // The names come out in the order of the list in CreateDefaultMetadataInstances.
    for (const auto& metadata : CreateDefaultMetadataInstances()) {
        names.push_back(metadata->getInstanceName());
    }
    return names;
}

std::shared_ptr<TixDataPointMetadataBase> CreateDefaultMetadataInstance(const std::string& name) {
    // Returns the first object whose name matches, and nullptr for an unknown name.
    for (auto& metadata : CreateDefaultMetadataInstances()) {
        if (metadata->getInstanceName() == name) {
            return metadata;
        }
    }
    return nullptr;
}

}  // namespace kor::config
