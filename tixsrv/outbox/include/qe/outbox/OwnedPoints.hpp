#pragma once
// The points that this process writes through one outbox: what a daemon owns
// in the live-value database, for the keeper only. Every point that the
// outbox's thread found or created for an adapter is recorded with its
// handle, so that the daemon can tell with one cheap look whether the store
// still holds all of it (the point's value, its description, its metadata
// instance) and write it all back when the store lost any of it.
//
// Thread-safe; the checks and write-backs run on the outbox's thread.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tixRimoDataPoint.hpp>

namespace kor::config {
class TixNodeContainer;
class TixDataPointMetadataBase;
}  // namespace kor::config

namespace qe::outbox {

class OwnedPoints {
 public:
  // What the store holds for a point besides its value: its description and
  // its metadata instance, as the handle knows them (empty until known).
  struct Records {
    std::shared_ptr<kor::config::TixNodeContainer> description;
    std::shared_ptr<kor::config::TixDataPointMetadataBase> metadata;
  };

  template <typename T>
  void Add(const std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle) {
    if (!handle) return;
    std::weak_ptr<kor::rimo::TixRimoDataPoint<T>> weak = handle;
    AddEntry(std::string(handle->uri.path()), handle, [weak]() -> Records {
      const auto h = weak.lock();
      if (!h) return {};
      std::lock_guard<std::mutex> lock(h->cacheMutex);
      return Records{h->cachedDataPointInfo, h->cachedMetadata};
    });
  }

  // Forgets every point (the end of the keeper: the handles hold their
  // store, which holds this record).
  void Clear();

  // What the store must hold of the recorded points: their values (their
  // paths, "/kor/gan/..."), their descriptions as far as known (with their
  // paths), and the metadata instances they name.
  struct Holdings {
    std::vector<std::string> values;
    std::vector<std::pair<std::string, std::shared_ptr<kor::config::TixNodeContainer>>> descriptions;
    std::vector<std::shared_ptr<kor::config::TixDataPointMetadataBase>> metadata;
  };
  Holdings Held() const;

 private:
  struct Entry {
    std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle;
    std::function<Records()> records;
  };
  void AddEntry(const std::string& path, std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle,
                std::function<Records()> records);
  std::map<std::string, Entry> Snapshot() const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace qe::outbox
