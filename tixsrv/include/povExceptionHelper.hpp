#pragma once

// The framework's throw helper. A throw site builds its pov::Exception here
// and throws the result at once:
//
//     int ignored = 0;
//     throw pov::CreateExceptionObject<pov::Exception, int>(ignored, __FILE__, __LINE__, __func__, text);
//
// or POV_THROW(text); to wrap the exception being handled, pass the result to
// std::throw_with_nested instead.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>

#include <pov/Exception.hpp>

namespace pov {
namespace {

// The last component of a source path, its extension kept.
inline std::string ExceptionSourceFileBaseName(const char* path) {
    if (path == nullptr) {
        return std::string();
    }
    const std::string text(path);
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

template <typename E, typename I>
E CreateExceptionObject(I& /*ignored*/, const char* file, std::int32_t line, const char* function,
                        const std::string& message) {
    E local(message);
    local.SetFileName(ExceptionSourceFileBaseName(file));
    local.SetFunctionName(function == nullptr ? std::string() : std::string(function));
    local.SetLineNumber(static_cast<std::uint32_t>(line));
    // Some ABIs mark local type names with a leading "*".
    const char* typeName = typeid(E).name();
    if (*typeName == '*') {
        ++typeName;
    }
    local.SetClassName(boost::core::demangle(typeName));
    std::vector<std::string> exceptionStack{local.GetTypeName()};
    local.SetExceptionStack(exceptionStack);
    return local;
}

}  // namespace
}  // namespace pov

// Builds a pov::Exception with the current file, line and function.
#define POV_EXCEPTION(message)                                                                        \
    ([&](const char* povFunction_) {                                                                 \
        int povIgnored_ = 0;                                                                         \
        return ::pov::CreateExceptionObject<::pov::Exception, int>(povIgnored_, __FILE__, __LINE__,  \
                                                                   povFunction_, (message));         \
    }(__func__))

// Throws a pov::Exception with the current file, line and function.
#define POV_THROW(message) throw POV_EXCEPTION(message)
