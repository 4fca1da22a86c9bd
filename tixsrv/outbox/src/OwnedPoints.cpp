#include <qe/outbox/OwnedPoints.hpp>

#include <set>

#include <kor/config/TixDataPointMetadataBase.hpp>

namespace qe::outbox {

void OwnedPoints::AddEntry(const std::string& path, std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle,
                           std::function<Records()> records) {
  std::lock_guard<std::mutex> lock(mutex_);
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

std::vector<std::string> OwnedPoints::Paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> paths;
  paths.reserve(entries_.size());
  for (const auto& [path, entry] : entries_) paths.push_back(path);
  return paths;
}

OwnedPoints::Present OwnedPoints::Presence() const {
  const auto entries = Snapshot();
  Present present;
  std::set<std::string> names;
  for (const auto& [path, entry] : entries) {
    present.values.push_back(path);
    const Records records = entry.records();
    if (records.description) present.descriptions.push_back(path);
    if (records.metadata && !records.metadata->getInstanceName().empty()) {
      names.insert(records.metadata->getInstanceName());
    }
  }
  present.metadata.assign(names.begin(), names.end());
  return present;
}

OwnedPoints::Stored OwnedPoints::ToWriteBack() const {
  Stored stored;
  for (const auto& [path, entry] : Snapshot()) {
    const Records records = entry.records();
    if (records.metadata) stored.metadata.push_back(records.metadata);
    if (records.description) stored.descriptions.emplace_back(path, records.description);
  }
  return stored;
}

}  // namespace qe::outbox
