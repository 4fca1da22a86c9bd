/*
 * Keeps a process-wide registry of the points this process owns, keyed by path, each with its
 * handle and a callback that returns the description and metadata records the point needs.
 * AllPresent checks that the store holds every point and that the configuration service holds
 * every description and every metadata instance named, the default instances included. WriteBack
 * restores the default metadata, saves any missing instances and descriptions, then asks the store
 * to write its values back. Both work on a copy of the registry taken under the mutex, so
 * callbacks and remote calls run without holding it.
 */
#include "kor/rimo/ownedPoints.hpp"

#include <map>
#include <set>
#include <vector>

#include <kor/config/TixConfigClient.hpp>
#include <kor/config/TixDataPointMetadataBase.hpp>
#include <kor/config/TixDefaultMetadata.hpp>
#include <kor/rimo/rimoBackend.hpp>

#include <tixRimoGlobal.hpp>

namespace kor::rimo {

namespace {

struct Entry {
  std::shared_ptr<TixRimoTypedDataBase> handle;
  std::function<OwnedPoints::Records()> records;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::map<std::string, Entry> snapshot() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.entries;
}

std::string descriptionUriText(const std::string& path) {
  return TixRimoGlobal::GetGlobalFactory().GetTargetConfigDataPointsUriPrefixInternal() + path;
}

}  // namespace

void OwnedPoints::AddEntry(const std::string& path, std::shared_ptr<TixRimoTypedDataBase> handle,
                           std::function<Records()> records) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Adding a path that is already registered replaces its handle and callback.
  r.entries[path] = Entry{std::move(handle), std::move(records)};
}

std::shared_ptr<TixRimoTypedDataBase> OwnedPoints::Find(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.entries.find(path);
  // Gives null for a path that is not registered.
  return found == r.entries.end() ? nullptr : found->second.handle;
}

std::size_t OwnedPoints::Count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.entries.size();
}

void OwnedPoints::Clear() {
  // gone is declared before the lock, so it is destroyed after the lock is released and the old
  // handles are freed outside the mutex.
  std::map<std::string, Entry> gone;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  gone.swap(r.entries);
}

bool OwnedPoints::AllPresent() {
  const auto entries = snapshot();
  // An empty registry reports true without contacting the store or the configuration service.
  if (entries.empty()) return true;
  std::vector<std::string> paths;
  std::vector<network::uri> descriptions;
  const auto defaults = kor::config::DefaultMetadataInstanceNames();
  std::set<std::string> names(defaults.begin(), defaults.end());
  for (const auto& [path, entry] : entries) {
    paths.push_back(path);
    const Records records = entry.records();
    if (records.description) descriptions.emplace_back(descriptionUriText(path));
    // Instance names that are empty are skipped. The default names are always counted, even when
    // no point uses them.
    if (records.metadata && !records.metadata->getInstanceName().empty()) {
      names.insert(records.metadata->getInstanceName());
    }
  }
  // Paths come from map keys, so they are unique. A missing point returns false before the
  // configuration service is asked anything.
  if (CurrentStore()->CountPresent(paths) != paths.size()) return false;
  const std::vector<std::string> metadataNames(names.begin(), names.end());
  // The expected total is the number of descriptions plus the number of distinct names. For
  // example, one description, defaults A and B and one custom instance C give 1 + 3 = 4.
  return kor::config::TixConfigClient::CountPresent(descriptions, TixRimoGlobal::GetTargetConfigStorage(),
                                                    metadataNames) == descriptions.size() + metadataNames.size();
}

void OwnedPoints::WriteBack() {
  const auto entries = snapshot();
  const std::string storage = TixRimoGlobal::GetTargetConfigStorage();
  // The default instances as the service stores them; another instance a
  // point names as the point knows it.
  kor::config::TixConfigClient::RestoreDefaultMetadata(storage);
  const auto defaults = kor::config::DefaultMetadataInstanceNames();
  std::set<std::string> names(defaults.begin(), defaults.end());
  std::vector<std::pair<std::string, Records>> all;
  // Every callback runs exactly once, and all records are gathered before anything is saved.
  for (const auto& [path, entry] : entries) all.emplace_back(path, entry.records());
  for (const auto& [path, records] : all) {
    // insert().second is true only for a name not seen yet. The default instances are therefore
    // skipped, and each other instance is saved once, from the first point that names it.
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
  // Values are written back last, after the metadata and descriptions.
  CurrentStore()->WriteBackValues();
}

}  // namespace kor::rimo
