#pragma once

// The default metadata instances that every configuration storage holds:
// wide limits, no allowed values, `checked` false, maximum size
// kDefaultMaxSize, default value zero or empty. A point created from a value
// gets the instance of its value type.

#include <memory>
#include <string>
#include <vector>

#include <kor/config/TixConfigFwd.hpp>

namespace kor::config {

template <typename T>
struct TixDefaultMetadataName;
template <>
struct TixDefaultMetadataName<std::string> {
    static constexpr const char* value = "ConfStringStd";
};
template <>
struct TixDefaultMetadataName<int> {
    static constexpr const char* value = "ConfIntStd";
};
template <>
struct TixDefaultMetadataName<long> {
    static constexpr const char* value = "ConfLongStd";
};
template <>
struct TixDefaultMetadataName<float> {
    static constexpr const char* value = "ConfFloatStd";
};
template <>
struct TixDefaultMetadataName<double> {
    static constexpr const char* value = "ConfDoubleStd";
};
template <>
struct TixDefaultMetadataName<bool> {
    static constexpr const char* value = "ConfBoolStd";
};

std::vector<std::string> DefaultMetadataInstanceNames();
// New objects of the default instances, named and at version 1.
std::vector<std::shared_ptr<TixDataPointMetadataBase>> CreateDefaultMetadataInstances();
// A new object of the default instance `name`; empty when `name` is none.
std::shared_ptr<TixDataPointMetadataBase> CreateDefaultMetadataInstance(const std::string& name);

}  // namespace kor::config
