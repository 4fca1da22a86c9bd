// The records of points, step by step, for a caller that sends the steps of
// many points together on a connection of its own (a daemon's writer looks
// up and creates the points of many first writes in the same round trips).
//
// A step appends its commands to `out`, each with where its reply goes; the
// caller sends them in that order, with whatever else it sends, and hands
// every reply to its own command. Once the last reply of a step has come,
// the step's result goes to its `done`, on the caller's thread. The keys are
// the client's own: the store's value records and the configuration
// service's descriptions and metadata instances, on the same Redis server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kor/rimo/redisClient.hpp>
#include <kor/vux/Uri.hpp>

namespace kor::config {
class TixDataPointMetadataBase;
class TixNodeContainer;
namespace classes {
class TixRimoDataPointInfo;
}
}  // namespace kor::config

namespace kor::rimo {

class TixRimoTypedDataBase;

namespace steps {

struct Command {
    std::vector<std::string> argv;
    std::function<void(redis::Reply&)> answer;
};
using Commands = std::vector<Command>;

// How a step ended: the store refused one of its commands (the first
// refusal's text, Redis's own), or a record it holds cannot be read (what
// is wrong with it); otherwise it did its work.
struct Ended {
    std::optional<std::string> refused;
    std::optional<std::string> unreadable;
    bool ok() const { return !refused && !unreadable; }
};

// A point as the store holds it. It exists when its value record and its
// description are stored: a point without its description cannot be
// written, and is made again.
struct PointRead : Ended {
    bool exists = false;
    std::shared_ptr<config::classes::TixRimoDataPointInfo> description;  // when stored
    std::optional<std::int32_t> type;                                     // its stored basic data type
};
void ReadPoint(Commands& out, const std::string& path, std::function<void(PointRead&)> done);

// The metadata instance `name` (none when it is not stored). With `seed`, the
// default instances (kor/config/TixDefaultMetadata.hpp) that are missing are
// stored first, as the configuration service stores them at its first use.
struct MetadataRead : Ended {
    std::shared_ptr<config::TixDataPointMetadataBase> metadata;
};
void ReadMetadata(Commands& out, const std::string& name, bool seed, std::function<void(MetadataRead&)> done);

// A new point's record stored where none is; `created` when this step
// stored it (another creator's stays as it is).
struct Stored : Ended {
    bool created = false;
    std::optional<std::int32_t> type;  // StorePoint: the type stored at the point now
};
void StoreDescription(Commands& out, const std::string& path, const config::TixNodeContainer& description,
                      std::function<void(Stored&)> done);
void StorePoint(Commands& out, const std::string& path, std::int32_t type, std::function<void(Stored&)> done);
// Removes a point's value record and its description, as asked (what a
// creation stored itself and undoes).
void RemovePoint(Commands& out, const std::string& path, bool value, bool description,
                 std::function<void(Ended&)> done);

// Whether the value records of `values`, the descriptions of `described`
// and the metadata instances `metadata` are all stored.
struct Presence : Ended {
    bool all = false;
};
void CheckPresent(Commands& out, const std::vector<std::string>& values, const std::vector<std::string>& described,
                  const std::vector<std::string>& metadata, std::function<void(Presence&)> done);

// Stores where they are missing, never over a stored one: every default
// metadata instance, the instances `metadata`, and the descriptions of
// `described` (a point's path and its description).
void RestoreRecords(Commands& out, const std::vector<std::shared_ptr<config::TixDataPointMetadataBase>>& metadata,
                    const std::vector<std::pair<std::string, std::shared_ptr<config::TixNodeContainer>>>& described,
                    std::function<void(Ended&)> done);

}  // namespace steps

// The description a new point at `full` gets: its URI and the name of its
// metadata instance, its text fields described by `textMetadata` (a default
// one when empty).
std::shared_ptr<config::classes::TixRimoDataPointInfo> NewPointDescription(
    const kor::vux::Uri& full, const std::string& metadataName,
    std::shared_ptr<config::TixDataPointMetadataBase> textMetadata);

// The regular provider's handle of the point at `full` whose stored type is
// `type`, without a round trip (the handle the provider holds for the point
// when it has one of that type). Throws TixRimoStorageError for a type this
// client does not handle.
std::shared_ptr<TixRimoTypedDataBase> PointHandle(const kor::vux::Uri& full, std::int32_t type);

}  // namespace kor::rimo
