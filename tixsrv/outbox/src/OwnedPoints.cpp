#include <qe/outbox/OwnedPoints.hpp>

#include <set>

#include <kor/config/TixConfigClient.hpp>
#include <kor/config/TixDataPointMetadataBase.hpp>
#include <kor/config/TixDefaultMetadata.hpp>

#include <tixRimoGlobal.hpp>

namespace qe::outbox {

namespace {

std::string descriptionUriText(const std::string& path) {
  return kor::rimo::TixRimoGlobal::GetGlobalFactory().GetTargetConfigDataPointsUriPrefixInternal() + path;
}

}  // namespace

void OwnedPoints::AddEntry(const std::string& path, std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle,
                           std::function<Records()> records) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[path] = Entry{std::move(handle), std::move(records)};
}

std::map<std::string, OwnedPoints::Entry> OwnedPoints::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::size_t OwnedPoints::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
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
  if (entries.empty()) return present;
  const auto defaults = kor::config::DefaultMetadataInstanceNames();
  std::set<std::string> names(defaults.begin(), defaults.end());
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

void OwnedPoints::WriteBackRecords() const {
  const auto entries = Snapshot();
  const std::string storage = kor::rimo::TixRimoGlobal::GetTargetConfigStorage();
  // The default instances as the service stores them; another instance a
  // point names as the point knows it.
  kor::config::TixConfigClient::RestoreDefaultMetadata(storage);
  const auto defaults = kor::config::DefaultMetadataInstanceNames();
  std::set<std::string> names(defaults.begin(), defaults.end());
  std::vector<std::pair<std::string, Records>> all;
  for (const auto& [path, entry] : entries) all.emplace_back(path, entry.records());
  for (const auto& [path, records] : all) {
    if (records.metadata && names.insert(records.metadata->getInstanceName()).second) {
      kor::config::TixConfigClient::SaveMetadataIfAbsent(storage, records.metadata);
    }
  }
  for (const auto& [path, records] : all) {
    if (records.description) {
      kor::config::TixConfigClient::SaveTargetConfigIfAbsent(network::uri(descriptionUriText(path)),
                                                             records.description);
    }
  }
}

}  // namespace qe::outbox
