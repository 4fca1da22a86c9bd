#pragma once

// The live-value database client's own failures. One handler for
// kor::rimo::TixRimoException catches all ten; they are built only through
// the throw helper (tixExceptionHelper.hpp), never thrown bare.

#include <exception>
#include <string>

#include <kor/error/TixException.hpp>
#include <kor/vux/VuxException.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::rimo {

class TixRimoException : public kor::error::TixBaseException {
public:
    explicit TixRimoException(const std::string& message = std::string()) : kor::error::TixBaseException(message) {}
    TixRimoException(const TixRimoException&) = default;
    TixRimoException& operator=(const TixRimoException&) = default;
    ~TixRimoException() override = default;
};

// Classes whose message is the text given (empty when none is given).
#define TIX_RIMO_PLAIN_EXCEPTION(Name)                                                           \
    class Name : public TixRimoException {                                                       \
    public:                                                                                      \
        explicit Name(const std::string& message = std::string()) : TixRimoException(message) {} \
        Name(const Name&) = default;                                                             \
        Name& operator=(const Name&) = default;                                                  \
        ~Name() override = default;                                                              \
    }

TIX_RIMO_PLAIN_EXCEPTION(TixRimoWriteDisabledException);
TIX_RIMO_PLAIN_EXCEPTION(TixRimoIllegalOperationException);
TIX_RIMO_PLAIN_EXCEPTION(TixRimoInvalidTypeException);
TIX_RIMO_PLAIN_EXCEPTION(TixRimoTimeoutException);
TIX_RIMO_PLAIN_EXCEPTION(TixRimoUndefinedMetadataException);

#undef TIX_RIMO_PLAIN_EXCEPTION

// Built from the point's URI text.
class TixRimoDpUndefinedException : public TixRimoException {
public:
    explicit TixRimoDpUndefinedException(const std::string& uri)
        : TixRimoException("The data point " + uri + " with this name does not exist.") {}
    TixRimoDpUndefinedException(const TixRimoDpUndefinedException&) = default;
    TixRimoDpUndefinedException& operator=(const TixRimoDpUndefinedException&) = default;
    ~TixRimoDpUndefinedException() override = default;
};

// Built from the cause's text.
class TixRimoStorageError : public TixRimoException {
public:
    explicit TixRimoStorageError(const std::string& cause)
        : TixRimoException("TixRimoStorageError:Storage exception occurred: " + cause) {}
    TixRimoStorageError(const TixRimoStorageError&) = default;
    TixRimoStorageError& operator=(const TixRimoStorageError&) = default;
    ~TixRimoStorageError() override = default;
};

// Built from the point's URI text (the write path may append more to it).
class TixRimoDpConstraintsException : public TixRimoException {
public:
    explicit TixRimoDpConstraintsException(const std::string& uri)
        : TixRimoException("The value violates the data point " + uri + " constraints.") {}
    TixRimoDpConstraintsException(const TixRimoDpConstraintsException&) = default;
    TixRimoDpConstraintsException& operator=(const TixRimoDpConstraintsException&) = default;
    ~TixRimoDpConstraintsException() override = default;
};

// Built from the root point's URI text.
class TixRimoCyclicDependencyException : public TixRimoException {
public:
    explicit TixRimoCyclicDependencyException(const std::string& uri)
        : TixRimoException("The data point " + uri +
                           " formula expression contains references to the same data point.") {}
    TixRimoCyclicDependencyException(const TixRimoCyclicDependencyException&) = default;
    TixRimoCyclicDependencyException& operator=(const TixRimoCyclicDependencyException&) = default;
    ~TixRimoCyclicDependencyException() override = default;
};

}  // namespace kor::rimo
