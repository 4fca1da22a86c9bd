#pragma once
// The file name the entry records of the framework's header templates give.

namespace pov {

// The text after the last "/" of a source path (the whole path when it has
// none); usable in constant expressions.
constexpr const char* SourceBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      base = p + 1;
    }
  }
  return base;
}

}  // namespace pov
