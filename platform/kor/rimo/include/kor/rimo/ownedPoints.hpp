#pragma once
// The points that this process writes: what a daemon owns in the live-value
// database. Every point that a write adapter found or created is recorded
// here with its handle, so that
//   - a later write of the same point, through any adapter of the process
//     (an update activity builds a new one at each start), takes the handle
//     without asking the store again;
//   - the daemon can tell, with one cheap look, whether the store still
//     holds all of it (the point's value, its description, its metadata
//     instance), and write it all back when the store lost any of it.
// The record is forgotten when another store is installed.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <tixRimoDataPoint.hpp>

namespace kor::config {
class TixNodeContainer;
class TixDataPointMetadataBase;
}  // namespace kor::config

namespace kor::rimo {

class OwnedPoints {
 public:
  // What the store holds for a point besides its value: its description and
  // its metadata instance, as the handle knows them (empty until known).
  struct Records {
    std::shared_ptr<kor::config::TixNodeContainer> description;
    std::shared_ptr<kor::config::TixDataPointMetadataBase> metadata;
  };

  template <typename T>
  static void Add(const std::shared_ptr<TixRimoDataPoint<T>>& handle) {
    if (!handle) return;
    std::weak_ptr<TixRimoDataPoint<T>> weak = handle;
    AddEntry(std::string(handle->uri.path()), handle, [weak]() -> Records {
      const auto h = weak.lock();
      if (!h) return {};
      std::lock_guard<std::mutex> lock(h->cacheMutex);
      return Records{h->cachedDataPointInfo, h->cachedMetadata};
    });
  }

  // The handle recorded for the point at `path` ("/kor/gan/..."); empty
  // when none is.
  static std::shared_ptr<TixRimoTypedDataBase> Find(const std::string& path);
  static std::size_t Count();
  static void Clear();

  // Whether the store holds every recorded point, description and metadata
  // instance: one presence check in the store and one in the configuration
  // service, no exception when something is missing. Throws when the store
  // or the service cannot tell (no connection, no answer).
  static bool AllPresent();

  // Writes back what the store lost: the metadata instances and the
  // descriptions that are missing (stored ones are left as they are), then
  // the last value of every recorded point (the store writes behind: this
  // returns once the values are handed over). Throws on the first failure.
  static void WriteBack();

 private:
  static void AddEntry(const std::string& path, std::shared_ptr<TixRimoTypedDataBase> handle,
                       std::function<Records()> records);
};

}  // namespace kor::rimo
