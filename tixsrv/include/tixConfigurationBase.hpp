#pragma once

// Typed access to the fields of configuration records.

#include <memory>
#include <string>
#include <typeinfo>

#include <kor/config/TixConfigException.hpp>
#include <kor/config/TixConfigurationBase.hpp>
#include <kor/config/TixDataPointMetadataFactory.hpp>
#include <tixDataPoint.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config {

inline TixNodeContainer::~TixNodeContainer() = default;

template <typename T>
void TixConfigurationBase::setValue(const std::string& name, const T& value,
                                    const std::shared_ptr<TixDataPointMetadataBase>& metadata) {
    prepareDataPoint(name);
    const auto point = obtainDataPoint(name, metadata);
    if (!point) {
        TIX_THROW(kor::config::TixConfigException, "The record holds no data point " + name);
    }
    // Another value type raises std::bad_cast; nothing is stored.
    auto& typed = dynamic_cast<TixDataPoint<T>&>(*point);
    // The point's own metadata decides. Without metadata, or with metadata
    // of another class, there is nothing to validate against.
    if (const auto own = std::dynamic_pointer_cast<MdBase<T>>(typed.getMetadata())) {
        own->validate(value);
    }
    typed.value = value;
}

template <typename T>
void TixConfigurationBase::setValue(const std::string& name, const T& value) {
    try {
        const auto point = getDataPoint(name);
        setValue<T>(name, value, point ? point->getMetadata() : nullptr);
    } catch (const std::bad_cast&) {
    } catch (const kor::config::TixPathNotFound&) {
    }
    // Stored again with fresh metadata of the type: this is the store that
    // creates a missing field.
    const auto provider = std::make_shared<TixDummyDataProvider>();
    const TixDataProviderReader reader(provider, 0);
    const auto fresh = TixDataPointMetadataFactory::getMetadataInstance(MdBase<T>::getRegistrationClassName(), reader);
    setValue<T>(name, value, fresh);
}

template <typename T>
T TixConfigurationBase::getValueInternal(const std::string& name, const T& /*defaultValue*/) const {
    const auto point = getDataPoint(name);
    if (!point) {
        TIX_THROW(kor::config::TixPathNotFound, "The record holds no data point " + name);
    }
    try {
        return dynamic_cast<const TixDataPoint<T>&>(*point).value;
    } catch (const std::bad_cast&) {
    }
    // Another type: convert through the property-tree form, unvalidated.
    const auto tree = point->toPtree();
    const TixDataPoint<T> converter(nullptr);
    T converted{};
    converter.fromPtree_specialized(tree, converted);
    return converted;
}

}  // namespace kor::config
