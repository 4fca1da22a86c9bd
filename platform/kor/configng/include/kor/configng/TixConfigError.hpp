#pragma once

#include <stdexcept>
#include <string>

namespace kor::configng {

// Errors of the configuration document. They carry only their message and
// are thrown directly, without the infrastructure's throw helper.
class TixConfigError : public std::runtime_error {
public:
    explicit TixConfigError(const std::string& message) : std::runtime_error(message) {}
    TixConfigError(const TixConfigError&) = default;
    TixConfigError& operator=(const TixConfigError&) = default;
    ~TixConfigError() override;
};

// A member or element that the node does not have.
class TixConfigNotFoundError : public TixConfigError {
public:
    using TixConfigError::TixConfigError;
};

// A request that does not fit the node's kind.
class TixConfigTypeError : public TixConfigError {
public:
    using TixConfigError::TixConfigError;
};

// A value that does not convert or cannot be assigned.
class TixConfigValueError : public TixConfigError {
public:
    using TixConfigError::TixConfigError;
};

}  // namespace kor::configng
