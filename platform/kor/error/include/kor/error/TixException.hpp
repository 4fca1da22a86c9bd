#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tixSerializableException.hpp>

namespace kor::error {

// Data that only the error library reads; copies of an exception share it.
struct TixExceptionData {
    std::uint32_t lineNumber = 0;
};

// Base of every infrastructure exception. The throw helper stamps the
// source position, the class name and the exception stack into it through
// the setters; the setters write the shared records, so every copy that
// shares them sees the change.
class TixException : public icd::TixSerializableException {
public:
    explicit TixException(const std::string& message);
    TixException(const TixException&) = default;
    TixException& operator=(const TixException&) = default;
    ~TixException() override;

    // The message text.
    const char* what() const noexcept override;
    // "<class> at <file>:<line> in <function>", one line per exception-stack entry.
    std::string getTixStackTrace() const override;

    void SetFileName(const std::string& fileName);
    void SetFunctionName(const std::string& functionName);
    void SetLineNumber(std::uint32_t lineNumber);
    void SetClassName(const std::string& className);
    void SetTixExceptionStack(const std::vector<std::string>& exceptionStack);

    std::uint32_t GetLineNumber() const;
    // Demangled name of the object's dynamic type, e.g. "kor::rimo::TixRimoException".
    std::string GetTypeName() const;

private:
    std::shared_ptr<TixExceptionData> exceptionData_;
};

class TixBaseException : public TixException {
public:
    explicit TixBaseException(const std::string& message) : TixException(message) {}
    TixBaseException(const TixBaseException&) = default;
    TixBaseException& operator=(const TixBaseException&) = default;
    ~TixBaseException() override;
};

}  // namespace kor::error
