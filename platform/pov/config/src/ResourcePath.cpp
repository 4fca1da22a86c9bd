#include <pov/ResourcePath.hpp>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pov {

namespace {

namespace fs = std::filesystem;

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// "<program dir>/../share/qe/resource": an installed tree may be moved.
std::optional<std::string> ResourceDirNextToProgram() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) {
    return std::nullopt;
  }
  return (program.parent_path().parent_path() / "share" / "qe" / "resource").string();
}

}  // namespace

std::vector<std::string> resourceSearchPath() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("QE_RESOURCE_PATH")) {
    const std::string list(env);
    std::string::size_type begin = 0;
    while (begin <= list.size()) {
      auto end = list.find(':', begin);
      if (end == std::string::npos) {
        end = list.size();
      }
      if (end > begin) {
        dirs.push_back(list.substr(begin, end - begin));
      }
      begin = end + 1;
    }
  }
  if (auto nextToProgram = ResourceDirNextToProgram()) {
    dirs.push_back(*nextToProgram);
  }
#ifdef QE_INSTALLED_RESOURCE_DIR
  dirs.emplace_back(QE_INSTALLED_RESOURCE_DIR);
#endif
#ifdef QE_SOURCE_RESOURCE_DIR
  dirs.emplace_back(QE_SOURCE_RESOURCE_DIR);
#endif
  return dirs;
}

std::optional<std::string> resolveResourcePath(const std::string& relative) {
  if (relative.empty()) {
    return std::nullopt;
  }
  const fs::path name(relative);
  if (name.is_absolute()) {
    if (IsRegularFile(name)) {
      return relative;
    }
    return std::nullopt;
  }
  for (const auto& dir : resourceSearchPath()) {
    const fs::path candidate = fs::path(dir) / name;
    if (IsRegularFile(candidate)) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

}  // namespace pov
