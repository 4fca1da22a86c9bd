#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>

namespace pov {

// What a framework exception carries; copies of the exception share it.
struct ExceptionData {
    std::string message;
    std::string fileName;
    std::string functionName;
    std::uint32_t lineNumber = 0;
    std::string className;
    std::vector<std::string> exceptionStack;
};

// The framework's exception. Build it with the throw helper
// (povExceptionHelper.hpp), which records where it was raised. There is no
// move: a moved-from exception would lose its record, so a move copies.
class Exception : public std::exception {
public:
    explicit Exception(const std::string& message) : data_(std::make_shared<ExceptionData>()) {
        data_->message = message;
    }
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override = default;

    // The message text.
    const char* what() const noexcept override { return data_->message.c_str(); }

    void SetFileName(const std::string& fileName) { data_->fileName = fileName; }
    void SetFunctionName(const std::string& functionName) { data_->functionName = functionName; }
    void SetLineNumber(std::uint32_t lineNumber) { data_->lineNumber = lineNumber; }
    void SetClassName(const std::string& className) { data_->className = className; }
    void SetExceptionStack(const std::vector<std::string>& exceptionStack) { data_->exceptionStack = exceptionStack; }

    const std::string& GetMessage() const { return data_->message; }
    const std::string& GetFileName() const { return data_->fileName; }
    const std::string& GetFunctionName() const { return data_->functionName; }
    std::uint32_t GetLineNumber() const { return data_->lineNumber; }
    const std::string& GetClassName() const { return data_->className; }
    const std::vector<std::string>& GetExceptionStack() const { return data_->exceptionStack; }
    // Demangled name of the object's dynamic type.
    std::string GetTypeName() const { return boost::core::demangle(typeid(*this).name()); }

private:
    std::shared_ptr<ExceptionData> data_;
};

}  // namespace pov
