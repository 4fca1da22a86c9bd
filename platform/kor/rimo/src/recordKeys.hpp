// Where the live-value database on Redis keeps a point's records: the keys
// of its value, of its description and of the metadata instances (the
// configuration service on the same server keeps those as text).
#pragma once

#include <string>

namespace kor::rimo {

// "rimo:val:<path>": the point's value record, a hash with its basic data
// type in the field kTypeField.
std::string ValueKey(const std::string& path);
inline constexpr const char* kTypeField = "type";

// The key of the description of the point at `path` ("/kor/...").
std::string DescriptionKey(const std::string& path);
// The key of the metadata instance `name` of the points' storage.
std::string MetadataKey(const std::string& name);
// The metadata instance that describes the text fields of a description.
inline constexpr const char* kTextMetadataName = "ConfStringStd";

}  // namespace kor::rimo
