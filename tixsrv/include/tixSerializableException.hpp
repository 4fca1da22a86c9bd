#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kor/vux/VuxException.hpp>

namespace kor::error::icd {

// The details of an infrastructure exception, shared by all copies of it.
struct TixSerializableExceptionDetails {
    std::string type;
    std::string methodName;
    std::string className;
    std::string fileName;
    std::string hostName;
    std::string stackTrace;
    std::vector<std::string> exceptionStack;
    std::string message;
    std::string details;
    std::int64_t creationDate = 0;  // milliseconds since 1970-01-01 UTC
};

// An exception whose details can travel between processes. Copies share
// the details record; it is freed with the last copy. There is no move:
// a moved-from exception would lose its record, so a move copies.
class TixSerializableException : public kor::vux::VuxException {
public:
    // A null record is replaced by a fresh one holding only the message.
    explicit TixSerializableException(const std::string& message,
                                      std::shared_ptr<TixSerializableExceptionDetails> details = nullptr)
        : kor::vux::VuxException(message), details_(std::move(details)) {
        if (!details_) {
            details_ = std::make_shared<TixSerializableExceptionDetails>();
            details_->message = message;
        }
    }
    TixSerializableException(const TixSerializableException&) = default;
    TixSerializableException& operator=(const TixSerializableException&) = default;
    ~TixSerializableException() override = default;

    // A fixed text, not the message; derived classes give the message.
    const char* what() const noexcept override { return "::kor::error::icd::TixSerializableException"; }

    virtual std::string getTixType() const { return details_->type; }
    virtual std::string getTixMethodName() const { return details_->methodName; }
    virtual std::string getTixClassName() const { return details_->className; }
    virtual std::string getTixFileName() const { return details_->fileName; }
    virtual std::string getTixHostName() const { return details_->hostName; }
    virtual std::string getTixStackTrace() const { return details_->stackTrace; }
    virtual std::vector<std::string> getTixExceptionStack() const { return details_->exceptionStack; }
    virtual std::string getTixMessage() const { return details_->message; }
    virtual std::string getTixDetails() const { return details_->details; }
    virtual std::int64_t getTixCreationDate() const { return details_->creationDate; }

protected:
    std::shared_ptr<TixSerializableExceptionDetails> details_;
};

}  // namespace kor::error::icd
