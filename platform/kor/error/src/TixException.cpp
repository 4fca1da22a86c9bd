/*
 * Implements TixException and defines the destructors of the configuration exceptions.
 * Construction builds the serializable details (fixed type name, host name, message, creation time
 * in milliseconds) plus a shared record holding the line number. The setters fill file, function,
 * class and stack into the details, and the line into the shared record. getTixStackTrace reads
 * all of them back.
 */
#include <kor/config/TixConfigException.hpp>
#include <kor/error/TixException.hpp>

#include <unistd.h>

#include <chrono>
#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace kor::error {
namespace {

std::string localHostName() {
    // The buffer is zeroed and gethostname gets one byte less, so the name stays terminated even
    // when truncated. On failure the host name is empty.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return std::string();
    }
    return std::string(name);
}

// Milliseconds since 1970-01-01 UTC.
std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<icd::TixSerializableExceptionDetails> newDetails(const std::string& message) {
    auto details = std::make_shared<icd::TixSerializableExceptionDetails>();
    // The type name is always this base name, whatever the thrown class. GetTypeName gives the
    // dynamic name.
    details->type = "kor::error::TixException";
    details->hostName = localHostName();
    details->message = message;
    details->creationDate = nowMilliseconds();
    return details;
}

}  // namespace

TixException::TixException(const std::string& message)
    : icd::TixSerializableException(message, newDetails(message)),
      exceptionData_(std::make_shared<TixExceptionData>()) {}

TixException::~TixException() = default;

const char* TixException::what() const noexcept {
    return std::runtime_error::what();
}

std::string TixException::getTixStackTrace() const {
    std::string trace;
    const std::string position = " at " + details_->fileName + ":" + std::to_string(exceptionData_->lineNumber) +
                                 " in " + details_->methodName;
    for (const auto& entry : details_->exceptionStack) {
        if (!trace.empty()) {
            trace += "\n";
        }
        trace += entry + position;
    }
    return trace;
}

void TixException::SetFileName(const std::string& fileName) { details_->fileName = fileName; }
void TixException::SetFunctionName(const std::string& functionName) { details_->methodName = functionName; }
void TixException::SetLineNumber(std::uint32_t lineNumber) { exceptionData_->lineNumber = lineNumber; }
void TixException::SetClassName(const std::string& className) { details_->className = className; }
void TixException::SetTixExceptionStack(const std::vector<std::string>& exceptionStack) {
    details_->exceptionStack = exceptionStack;
}

std::uint32_t TixException::GetLineNumber() const { return exceptionData_->lineNumber; }

std::string TixException::GetTypeName() const { return boost::core::demangle(typeid(*this).name()); }

TixBaseException::~TixBaseException() = default;

}  // namespace kor::error

namespace kor::config {
TixConfigException::~TixConfigException() = default;
TixPathNotFound::~TixPathNotFound() = default;
TixConfigDataLimitsException::~TixConfigDataLimitsException() = default;
TixConfigAllowedValuesException::~TixConfigAllowedValuesException() = default;
TixConfigLimitOutOfBoundsException::~TixConfigLimitOutOfBoundsException() = default;
}  // namespace kor::config
