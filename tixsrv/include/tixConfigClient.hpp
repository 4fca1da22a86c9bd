#pragma once

#include <memory>

#include <kor/config/TixConfigClient.hpp>
#include <kor/config/TixConfigurationBase.hpp>

namespace kor::config {

template <typename T>
std::shared_ptr<T> TixConfigClient::GetConfigData(const network::uri& uri, int version) {
    const auto record = RetrieveConfig(uri, version);
    // No record, or a record of another class: empty.
    return std::dynamic_pointer_cast<T>(record);
}

}  // namespace kor::config
