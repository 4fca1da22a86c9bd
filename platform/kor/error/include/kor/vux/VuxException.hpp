#pragma once

#include <stdexcept>
#include <string>

namespace kor::vux {

// Root of the middleware's failures. Its text is the runtime error's message.
class VuxException : public std::runtime_error {
public:
    explicit VuxException(const std::string& message) : std::runtime_error(message) {}
    explicit VuxException(const char* message) : std::runtime_error(message) {}
    VuxException(const VuxException&) = default;
    VuxException& operator=(const VuxException&) = default;
    ~VuxException() override = default;
};

// Raised when a call to a remote service (for example the configuration
// service) got no answer in time.
class TimeoutException : public VuxException {
public:
    using VuxException::VuxException;
    TimeoutException(const TimeoutException&) = default;
    TimeoutException& operator=(const TimeoutException&) = default;
    ~TimeoutException() override = default;
};

}  // namespace kor::vux
