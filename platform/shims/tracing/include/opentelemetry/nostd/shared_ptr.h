/*
 * Aliases the library's shared pointer and string view to the standard ones.
 */
#pragma once

#include <memory>
#include <string_view>

namespace opentelemetry::nostd {
template <typename T>
using shared_ptr = std::shared_ptr<T>;
using string_view = std::string_view;
}  // namespace opentelemetry::nostd
