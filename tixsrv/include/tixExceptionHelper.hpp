#pragma once

// The throw helper of the infrastructure exceptions. Every throw site builds
// its exception here and throws the result at once:
//
//     int ignored = 0;
//     throw ::error::kor::details::CreateExceptionObject<kor::rimo::TixRimoException, int>(
//         ignored, __FILE__, __LINE__, __func__, message);
//
// or, the same, TIX_THROW(kor::rimo::TixRimoException, message). Write the
// namespace with its leading "::": inside namespace kor, "error::" names
// kor::error.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>

#include <kor/config/TixConfigException.hpp>
#include <kor/error/TixException.hpp>

namespace error::kor::details {

// The last component of a source path (the text after the last "/"), its
// extension kept; a path without "/" is returned whole.
inline std::string SourceFileBaseName(const char* path) {
    if (path == nullptr) {
        return std::string();
    }
    const std::string text(path);
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Builds E from args and stamps the file's base name, the function name
// (the bare name, as __func__ gives it), the line, E's demangled name and a
// one-entry exception stack into it. A failure on the way propagates in
// place of E; no half-stamped exception escapes.
template <typename E, typename I, typename... Args>
E CreateExceptionObject(I& /*ignored*/, const char* file, std::int32_t line, const char* function, Args&&... args) {
    E local(std::forward<Args>(args)...);
    local.SetFileName(SourceFileBaseName(file));
    local.SetFunctionName(function == nullptr ? std::string() : std::string(function));
    local.SetLineNumber(static_cast<std::uint32_t>(line));
    local.SetClassName(boost::core::demangle(typeid(E).name()));
    std::vector<std::string> exceptionStack{local.GetTypeName()};
    local.SetTixExceptionStack(exceptionStack);
    return local;
}

}  // namespace error::kor::details

// Throws E built by the helper with the current file, line and function.
#define TIX_THROW(E, ...)                                                                            \
    do {                                                                                             \
        int tixThrowIgnored_ = 0;                                                                    \
        throw ::error::kor::details::CreateExceptionObject<E, int>(tixThrowIgnored_, __FILE__,      \
                                                                   __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)

// Throws E built by the helper with the current file and line and the given
// function name: for a private helper that reports under the name of the
// operation it serves.
#define TIX_THROW_AS(E, FUNCTION, ...)                                                                \
    do {                                                                                             \
        int tixThrowIgnored_ = 0;                                                                    \
        throw ::error::kor::details::CreateExceptionObject<E, int>(tixThrowIgnored_, __FILE__,      \
                                                                   __LINE__, FUNCTION __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)
