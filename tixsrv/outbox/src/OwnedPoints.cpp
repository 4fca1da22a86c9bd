/*
 * Keeps a mutex-guarded map from path to a handle and a records callback, and gathers every path's
 * records into one Holdings.
 */
#include <qe/outbox/OwnedPoints.hpp>

#include <kor/config/TixDataPointMetadataBase.hpp>

namespace qe::outbox {

void OwnedPoints::AddEntry(const std::string& path, std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle,
                           std::function<Records()> records) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second entry for the same path replaces the first.
  entries_[path] = Entry{std::move(handle), std::move(records)};
}

std::map<std::string, OwnedPoints::Entry> OwnedPoints::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void OwnedPoints::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

OwnedPoints::Holdings OwnedPoints::Held() const {
  Holdings held;
  // Iterates a copy taken under the lock, so each records() callback runs unlocked; an entry added
  // meanwhile is not seen.
  for (const auto& [path, entry] : Snapshot()) {
    held.values.push_back(path);
    const Records records = entry.records();
    // Paths come in map order; a path without a description or metadata is still listed in values.
    if (records.description) held.descriptions.emplace_back(path, records.description);
    if (records.metadata) held.metadata.push_back(records.metadata);
  }
  return held;
}

}  // namespace qe::outbox
