/*
 * Declares the configuration exceptions on top of TixException: a general failure, a record path
 * the service lacks, and limit refusals split into a not-allowed value and an out-of-bounds value.
 * Each class only passes its message up and adds no state, so callers tell the cases apart by
 * which type they catch. TixConfigDataLimitsException takes both limit kinds, and
 * TixConfigException takes all of them. The destructors are only declared here; TixException.cpp
 * defines them.
 */
#pragma once

#include <string>

#include <kor/error/TixException.hpp>

namespace kor::config {

// Failures of the configuration service client and of configuration metadata.
class TixConfigException : public kor::error::TixException {
public:
    explicit TixConfigException(const std::string& message) : kor::error::TixException(message) {}
    TixConfigException(const TixConfigException&) = default;
    TixConfigException& operator=(const TixConfigException&) = default;
    ~TixConfigException() override;
};

// A record path that the configuration service does not hold.
class TixPathNotFound : public TixConfigException {
public:
    explicit TixPathNotFound(const std::string& message) : TixConfigException(message) {}
    TixPathNotFound(const TixPathNotFound&) = default;
    TixPathNotFound& operator=(const TixPathNotFound&) = default;
    ~TixPathNotFound() override;
};

// A value refused by the limits of its metadata.
class TixConfigDataLimitsException : public TixConfigException {
public:
    explicit TixConfigDataLimitsException(const std::string& message) : TixConfigException(message) {}
    TixConfigDataLimitsException(const TixConfigDataLimitsException&) = default;
    TixConfigDataLimitsException& operator=(const TixConfigDataLimitsException&) = default;
    ~TixConfigDataLimitsException() override;
};

// A value that is not in the allowed set. The default constructor supplies a fixed message.
class TixConfigAllowedValuesException : public TixConfigDataLimitsException {
public:
    TixConfigAllowedValuesException() : TixConfigDataLimitsException("The value is not one of the allowed values") {}
    explicit TixConfigAllowedValuesException(const std::string& message) : TixConfigDataLimitsException(message) {}
    TixConfigAllowedValuesException(const TixConfigAllowedValuesException&) = default;
    TixConfigAllowedValuesException& operator=(const TixConfigAllowedValuesException&) = default;
    ~TixConfigAllowedValuesException() override;
};

// A value beyond a limit. There is no default message, so the thrower must describe the bound.
class TixConfigLimitOutOfBoundsException : public TixConfigDataLimitsException {
public:
    explicit TixConfigLimitOutOfBoundsException(const std::string& message) : TixConfigDataLimitsException(message) {}
    TixConfigLimitOutOfBoundsException(const TixConfigLimitOutOfBoundsException&) = default;
    TixConfigLimitOutOfBoundsException& operator=(const TixConfigLimitOutOfBoundsException&) = default;
    ~TixConfigLimitOutOfBoundsException() override;
};

}  // namespace kor::config
