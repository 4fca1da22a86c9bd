// Where the live-value database on Redis keeps a point's records, for a
// caller that sends its own commands on a connection of its own (a daemon's
// outbox looks up and creates the points of many first writes together):
// the keys of a point's value, of its description and of the metadata
// instances, the description a new point gets, and the handle of a point
// whose stored type the caller has read. The configuration service is the
// one on the same Redis server (kor/config/redis: descriptions and metadata
// instances as text under their keys).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <kor/vux/Uri.hpp>

namespace kor::config {
class TixDataPointMetadataBase;
namespace classes {
class TixRimoDataPointInfo;
}
}  // namespace kor::config

namespace kor::rimo {

class TixRimoTypedDataBase;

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

// The description a new point at `full` gets: its URI and the name of its
// metadata instance, its text fields described by `textMetadata` (a default
// one when empty).
std::shared_ptr<kor::config::classes::TixRimoDataPointInfo> NewPointDescription(
    const kor::vux::Uri& full, const std::string& metadataName,
    std::shared_ptr<kor::config::TixDataPointMetadataBase> textMetadata);

// The regular provider's handle of the point at `full` whose stored type is
// `type`, without a round trip (the handle the provider holds for the point
// when it has one of that type). Throws TixRimoStorageError for a type this
// client does not handle.
std::shared_ptr<TixRimoTypedDataBase> PointHandle(const kor::vux::Uri& full, std::int32_t type);

}  // namespace kor::rimo
