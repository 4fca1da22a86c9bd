/*
 * Keeps the program's configuration document behind a writer-preferring reader/writer lock and
 * builds it in layers: the registered defaults merged in first, then a configuration file, then
 * the command-line settings kept by ParseOptions and merged again over each load. Every change is
 * assembled on a copy, checked by the document's own Check and by plausibility checks (finite
 * numbers, periods not negative, set ranges, the request address, the log level), and stored only
 * when no problem is found, so a failed load leaves the previous document in place. The set of
 * registered keys is taken once, from the document as it stands at its first use, and later loads
 * warn about file and command-line keys outside it. Logging setup, the help text and the
 * environment help list are also built here.
 */
#include <pov/Config.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/program_options.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/common/TixBasicDataType.hpp>
#include <kor/rimo/redisAddress.hpp>
#include <kor/vux/rr/Address.hpp>
#include <qe/logtext/LogText.hpp>

#include <pov/EventRecord.hpp>
#include <pov/LogSetup.hpp>
#include <pov/Logger.hpp>
#include <pov/ResourcePath.hpp>
#include <pov/constants.hpp>
#include <povExceptionHelper.hpp>

namespace pov {

namespace {

namespace cng = kor::configng;
namespace po = boost::program_options;

// Splits at every "/" and keeps empty parts: "cfg/a/b" gives {"cfg","a","b"}, "cfg//x" gives an
// empty middle part, and a key without "/" gives one part, which the callers treat as too short.
std::vector<std::string> SplitKeyParts(const std::string& key) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  while (true) {
    const auto end = key.find('/', begin);
    if (end == std::string::npos) {
      parts.push_back(key.substr(begin));
      return parts;
    }
    parts.push_back(key.substr(begin, end - begin));
    begin = end + 1;
  }
}

// The node a key names (the same walk as GetParam, element indexes
// included), or null. Never throws for a missing or mistyped node.
const cng::TixConfigInstanceNode* FindNode(const cng::TixConfigDocument& document, const std::string& key) {
  // A key needs an instance name and at least one member below it, so "cfg" alone finds nothing.
  const auto parts = SplitKeyParts(key);
  if (parts.size() < 2 || !document.Instances().HasMember(parts[0])) {
    return nullptr;
  }
  const cng::TixConfigInstanceNode* node = &document.Instances()[parts[0]];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string name = parts[i];
    int index = -1;
    // Leaves name as the whole part and index at -1 unless the part reads "name[digits]":
    // "ports[2]" gives name "ports" and index 2.
    Config::SplitVectorStr(parts[i], name, index);
    if (node->GetKind() != cng::TixConfigNodeKind::MAP || !node->HasMember(name)) {
      return nullptr;
    }
    node = &(*node)[name];
    // The index is never negative here, because SplitVectorStr accepts digits only, so the
    // unsigned cast keeps its value.
    if (index != -1) {
      if (node->GetKind() != cng::TixConfigNodeKind::SEQUENCE ||
          static_cast<std::uint64_t>(index) >= node->GetSize()) {
        return nullptr;
      }
      node = &(*node)[static_cast<std::uint64_t>(index)];
    }
  }
  return node;
}

// A document holding one untyped text leaf at `key`, as a configuration
// file would give it: merged over a registered leaf, the text keeps the
// registered type, so the document check tells whether it fits.
cng::TixConfigDocument TextLeafDocument(const std::string& key, const std::string& value) {
  // Each part becomes one level of nested maps below the first part, which names the instance;
  // parts.at(0) exists because splitting always yields at least one part.
  const auto parts = SplitKeyParts(key);
  cng::TixConfigMapBuilder builder;
  auto reference = builder[parts.at(0)];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    reference = reference[parts[i]];
  }
  cng::TixConfigInstanceNode leaf(cng::TixConfigNodeKind::SCALAR);
  leaf.GetScalarValueImpl().SetText(value, kor::common::BASIC_TYPE_UNDEFINED);
  reference = leaf;
  cng::TixConfigDocument document;
  document.SetInstancesFromMap(builder);
  return document;
}

// Text after the last "/", or the whole path when there is none: "/usr/bin/app" gives "app".
std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Log levels by name, in any letter case.
std::optional<log4cplus::LogLevel> FindLogLevel(const std::string& text) {
  // Upper-cased first, so "warn" and "Warn" match; "WARNING" is taken as WARN, and "ALL" is
  // accepted too.
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::pair<const char*, log4cplus::LogLevel> levels[] = {
      {"TRACE", log4cplus::TRACE_LOG_LEVEL}, {"DEBUG", log4cplus::DEBUG_LOG_LEVEL},
      {"INFO", log4cplus::INFO_LOG_LEVEL},   {"WARN", log4cplus::WARN_LOG_LEVEL},
      {"WARNING", log4cplus::WARN_LOG_LEVEL}, {"ERROR", log4cplus::ERROR_LOG_LEVEL},
      {"FATAL", log4cplus::FATAL_LOG_LEVEL}, {"OFF", log4cplus::OFF_LOG_LEVEL},
      {"ALL", log4cplus::ALL_LOG_LEVEL},
  };
  for (const auto& [name, level] : levels) {
    if (upper == name) {
      return level;
    }
  }
  return std::nullopt;
}

std::string InvalidLogLevelText(const std::string& text) {
  return "Invalid log level \"" + text + "\" (TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF)";
}

// The database server of the command line or the environment, through the
// database client's one reader of addresses.
Config::RimoEndpoint RimoEndpointOf(const std::optional<std::string>& option) {
  try {
    // A --rimo value is parsed; without one the address comes from the environment. Exceptions
    // other than std::invalid_argument pass through unchanged.
    const auto address = option ? kor::rimo::redis::ParseAddress(*option) : kor::rimo::redis::AddressFromEnvironment();
    // The port is narrowed to 16 bits for the endpoint.
    return Config::RimoEndpoint{address.host, static_cast<std::uint16_t>(address.port)};
  } catch (const std::invalid_argument& e) {
    // Only an address from the command line gets the "--rimo" prefix; an environment error keeps
    // the reader's own text.
    POV_THROW(option ? "Invalid command line: --rimo " + std::string(e.what()) : std::string(e.what()));
  }
}

// A configuration text for a message: addresses without their user
// information, long texts cut.
std::string QuoteValue(const std::string& text) {
  // User information is removed before cutting, so a 100-character text shows its first 64
  // characters followed by "...".
  constexpr std::size_t kMax = 64;
  const std::string shown = WithoutUserInfo(text);
  return "\"" + (shown.size() <= kMax ? shown : shown.substr(0, kMax) + "...") + "\"";
}

// "cfg/a/b" for every scalar (and sequence) leaf below `node`, with the node.
// A member whose name holds a "/" ("estimate/period_ms: 200" in a file) and
// what lies below it are left out: no key reaches it (SlashedMembers).
void CollectLeaves(const cng::TixConfigInstanceNode& node, const std::string& key,
                   std::vector<std::pair<std::string, const cng::TixConfigInstanceNode*>>& out) {
  // Any node that is not a map is a leaf, so a sequence is listed once under its own key
  // ("cfg/list") and its elements are not.
  if (node.GetKind() != cng::TixConfigNodeKind::MAP) {
    out.emplace_back(key, &node);
    return;
  }
  for (const auto& member : node.Members()) {
    if (member.first.find('/') == std::string::npos) {
      CollectLeaves(member.second, key + "/" + member.first, out);
    }
  }
}

std::vector<std::pair<std::string, const cng::TixConfigInstanceNode*>> Leaves(const cng::TixConfigDocument& document) {
  std::vector<std::pair<std::string, const cng::TixConfigInstanceNode*>> out;
  // Each top-level entry name starts its keys, so a file's "cfg:" map gives keys "cfg/...".
  for (const auto& entry : document.Instances().Entries()) {
    CollectLeaves(entry.second, entry.first, out);
  }
  return out;
}

// ":LINE:COLUMN" of a node read from a file (its value's position), or "";
// ":LINE" only when `column` is false.
std::string Position(const cng::TixConfigInstanceNode& node, bool column = true) {
  const auto& impl = node.GetImpl();
  // A negative line marks a node that was not read from a file; a line of 12 and column of 5 give
  // ":12:5", and a negative column gives ":12".
  if (impl.line < 0) {
    return "";
  }
  return ":" + std::to_string(impl.line) + (!column || impl.column < 0 ? "" : ":" + std::to_string(impl.column));
}

// Members given more than once in one map, anywhere below `node`: one text
// per repetition.
void CollectDuplicates(const cng::TixConfigInstanceNode& node, const std::string& key, const std::string& file,
                       std::vector<std::string>& out) {
  if (node.GetKind() != cng::TixConfigNodeKind::MAP) {
    return;
  }
  const auto& members = node.Members();
  // Each member is compared with the ones before it and stops at the first match, so a name given
  // three times yields two texts, both naming the first occurrence as the earlier one.
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].first == members[i].first) {
        out.push_back("Configuration file " + file + Position(members[i].second) + ": key " + key + "/" +
                      members[i].first + " is given more than once (first at" +
                      (Position(members[j].second).empty() ? std::string(" an earlier line")
                                                           : " " + file + Position(members[j].second)) +
                      "); the last one is used");
        break;
      }
    }
    // Recursion goes into every member, repeated ones included, so duplicates nested under a
    // repeated name are reported too.
    CollectDuplicates(members[i].second, key + "/" + members[i].first, file, out);
  }
}

// Members below `node` whose name holds a "/": the command-line form of a key
// written as one name in a file, which no key reaches. One text per member:
// its name in quotes, " in " and the key of the map that holds it; with its
// position.
void SlashedMembers(const cng::TixConfigInstanceNode& node, const std::string& key,
                    std::vector<std::pair<std::string, std::string>>& out) {
  if (node.GetKind() != cng::TixConfigNodeKind::MAP) {
    return;
  }
  for (const auto& member : node.Members()) {
    // A slashed member is reported and not descended into; every other member is searched below.
    if (member.first.find('/') != std::string::npos) {
      out.emplace_back("\"" + member.first + "\" in " + key, Position(member.second));
    } else {
      SlashedMembers(member.second, key + "/" + member.first, out);
    }
  }
}

bool IsPeriodKey(const std::string& key) {
  // Only the last part counts: "cfg/estimate/period_ms" and "cfg/poll_period" are period keys,
  // "cfg/periods" is not.
  const auto slash = key.rfind('/');
  const std::string leaf = slash == std::string::npos ? key : key.substr(slash + 1);
  const auto endsWith = [&leaf](const std::string& tail) {
    return leaf.size() >= tail.size() && leaf.compare(leaf.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith("period_ms") || endsWith("_period");
}

}  // namespace

std::string WithoutUserInfo(const std::string& text) { return qe::logtext::WithoutUserInfo(text); }

// Writer preference makes new readers wait once a writer is waiting, so a reload is not held off
// by a steady stream of reads; in the non-recursive kind a thread must not take a second read lock
// while a writer waits.
Config::DocumentMutex::DocumentMutex() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  // The attribute object is destroyed whether or not the init succeeded; a failure becomes an
  // exception carrying the error code.
  const int result = pthread_rwlock_init(&rwlock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (result != 0) {
    throw std::system_error(result, std::generic_category(), "pthread_rwlock_init");
  }
}

Config::DocumentMutex::~DocumentMutex() { pthread_rwlock_destroy(&rwlock_); }

// A failure to take the write lock throws with its error code instead of returning without the
// lock.
void Config::DocumentMutex::lock() {
  if (const int result = pthread_rwlock_wrlock(&rwlock_); result != 0) {
    throw std::system_error(result, std::generic_category(), "pthread_rwlock_wrlock");
  }
}

void Config::DocumentMutex::unlock() { pthread_rwlock_unlock(&rwlock_); }

void Config::DocumentMutex::lock_shared() {
  // EAGAIN (too many readers) is the only failure that can come and go.
  int result;
  // Retried with a yield only while the reader count is full; any other error throws.
  while ((result = pthread_rwlock_rdlock(&rwlock_)) == EAGAIN) {
    std::this_thread::yield();
  }
  if (result != 0) {
    throw std::system_error(result, std::generic_category(), "pthread_rwlock_rdlock");
  }
}

void Config::DocumentMutex::unlock_shared() { pthread_rwlock_unlock(&rwlock_); }

// The database endpoint starts as the client's server address and is replaced by ParseOptions.
Config::Config(std::string loggerName)
    : loggerName_(std::move(loggerName)), rimoEndpoint_{kor::rimo::redis::ServerAddress().host,
                    static_cast<std::uint16_t>(kor::rimo::redis::ServerAddress().port)} {}

Config::~Config() = default;

void Config::SplitVectorStr(const std::string& part, std::string& name, int& index) {
  // Only "name[digits]"; the name may be empty, as any member name may.
  if (part.size() < 3 || part.back() != ']') {
    return;
  }
  const auto open = part.rfind('[');
  // Rejects parts with no digit between the brackets: "a[]" has open 1 and size-1 of 2, so 3 > 2
  // returns.
  if (open == std::string::npos || open + 2 > part.size() - 1) {
    return;
  }
  const char* first = part.data() + open + 1;
  const char* last = part.data() + part.size() - 1;
  if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  int value = 0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec != std::errc() || result.ptr != last) {
    return;  // too large for an index: the part stays a plain name
  }
  // Name and index are written only on success, so on any early return the caller's initial values
  // stand.
  name = part.substr(0, open);
  index = value;
}

// The value is read as text and converted by the configuration's scalar rules; only the conversion
// error is rewritten with the key, while GetParam's own errors pass through.
bool Config::GetBoolParam(const std::string& key) const {
  const std::string text = GetParam<std::string>(key);
  try {
    return cng::TixConfigScalarValue(text).As<bool>();
  } catch (const std::exception& e) {
    POV_THROW("Reading configuration parameter <" + key + ">: " + e.what());
  }
}

// Takes the write lock for the overload that requires one.
void Config::MergeConfig(const cng::TixConfigDocument& document) {
  WriteLock lock(configMutex_);
  MergeConfig(document, lock);
}

// The first merge takes the document as it is, later ones merge over it; unlike LoadConfig, no
// check is run here.
void Config::MergeConfig(const cng::TixConfigDocument& document, const WriteLock& /*lock*/) {
  if (!config_) {
    config_.emplace(document);
  } else {
    config_->Merge(document);
  }
}

// Inclusive bounds, replacing any earlier range for the key; they take effect at the next checked
// commit through ImplausibleValues.
void Config::SetValueRange(const std::string& key, double min, double max) {
  WriteLock lock(configMutex_);
  valueRanges_[key] = {min, max};
}

const std::map<std::string, int>& Config::RegisteredKeys(const WriteLock& /*lock*/) {
  // Built once: every leaf key with its basic data type as an int. When no document exists at the
  // first call, the set stays empty from then on.
  if (!registered_) {
    registered_.emplace();
    if (config_) {
      for (const auto& [key, node] : Leaves(*config_)) {
        registered_->emplace(key, static_cast<int>(node->GetDataType().GetBasicDataType()));
      }
    }
  }
  return *registered_;
}

// Checks the candidate, not the stored document, and returns one text per problem; the caller
// decides whether to refuse.
std::vector<std::string> Config::ImplausibleValues(const cng::TixConfigDocument& document) const {
  std::vector<std::string> problems;
  // Only scalar values have a text; a missing key or a map or sequence yields nothing and is
  // skipped by every check below.
  const auto textOf = [&document](const std::string& key) -> std::optional<std::string> {
    const auto* node = FindNode(document, key);
    if (node == nullptr || node->GetKind() != cng::TixConfigNodeKind::SCALAR) {
      return std::nullopt;
    }
    return node->GetScalarValueImpl().GetText();
  };
  const auto numberOf = [](const std::string& text) -> std::optional<double> {
    try {
      return cng::TixConfigScalarValue(text).As<double>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const auto invalid = [&problems](const std::string& key, const std::string& text, const std::string& why) {
    problems.push_back("Invalid value of " + key + ": " + QuoteValue(text) + " " + why);
  };

  // Registered-type checks run only once the registered set exists, which CommitChecked ensures
  // before calling here.
  if (registered_) {
    for (const auto& [key, type] : *registered_) {
      const auto text = textOf(key);
      if (!text) {
        continue;
      }
      const auto number = numberOf(*text);
      if ((type == kor::common::BASIC_TYPE_DOUBLE || type == kor::common::BASIC_TYPE_FLOAT) && number &&
          !std::isfinite(*number)) {
        invalid(key, *text, "is not a finite number");
      } else if (IsPeriodKey(key) && type != kor::common::BASIC_TYPE_STRING && number && *number < 0) {
        invalid(key, *text, "is negative (a period is 0 or more)");
      }
    }
  }
  // A ranged value must be a finite number: with a range of 0 to 10, "11" is out of range and
  // "nan" is not finite.
  for (const auto& [key, range] : valueRanges_) {
    const auto text = textOf(key);
    if (!text) {
      continue;
    }
    const auto number = numberOf(*text);
    if (!number || !std::isfinite(*number)) {
      invalid(key, *text, "is not a finite number");
    } else if (*number < range.first || *number > range.second) {
      std::ostringstream bounds;
      // Seventeen significant digits, so a bound of 0.1 prints as 0.10000000000000001 and reads
      // back as the same double.
      bounds.precision(std::numeric_limits<double>::max_digits10);
      bounds << "is out of range (" << range.first << " to " << range.second << ")";
      invalid(key, *text, bounds.str());
    }
  }
  // The request address is taken whole or not at all: text after it (an
  // unclosed quote in a file swallows the keys that follow) is no address.
  if (const auto endpoint = textOf(KEY_CONFIG_REQ_ENDPOINT); endpoint && !endpoint->empty()) {
    std::string why;
    if (!kor::vux::rr::parseAddress(*endpoint, why)) {
      invalid(KEY_CONFIG_REQ_ENDPOINT, *endpoint, "is not a request/reply address: " + why);
    }
  }
  // Matched through FindLogLevel, so any letter case passes.
  if (const auto level = textOf(KEY_CONFIG_LOG_LEVEL); level && !FindLogLevel(*level)) {
    problems.push_back("Invalid value of " + KEY_CONFIG_LOG_LEVEL + ": " + QuoteValue(*level) +
                       " is no log level (TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF)");
  }
  return problems;
}

// Only warns; an unknown key is never refused here.
void Config::WarnUnknownKeys(const std::vector<std::string>& keys, const std::string& where,
                             const std::map<std::string, int>& registered) const {
  for (const auto& key : keys) {
    if (registered.count(key) == 0) {
      LOG4CPLUS_WARN(log4cplus::Logger::getInstance(loggerName_),
                     where << ": unknown key " << qe::logtext::LogText(key) << " (not a parameter of this program)");
    }
  }
}

bool Config::HasConfig() const {
  ReadLock lock(configMutex_);
  return config_.has_value();
}

// A copy, so the caller reads it after the read lock is released.
std::optional<cng::TixConfigDocument> Config::GetConfigCopy() const {
  ReadLock lock(configMutex_);
  return config_;
}

// Gives nothing for a missing key, a map or sequence, or a value that cannot be read as text,
// instead of throwing.
std::optional<std::string> Config::FindText(const std::string& key) const {
  ReadLock lock(configMutex_);
  if (!config_) {
    return std::nullopt;
  }
  const auto* node = FindNode(*config_, key);
  if (node == nullptr || node->GetKind() != cng::TixConfigNodeKind::SCALAR) {
    return std::nullopt;
  }
  try {
    return node->GetValue<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Config::ApplyOverrides(cng::TixConfigDocument& document) const {
  // Merged in stored order, each over the last, so for one key the later setting wins: "-s cfg/a=1
  // -s cfg/a=2" gives 2.
  for (const auto& [key, value] : overrides_) {
    document.Merge(TextLeafDocument(key, value));
  }
}

void Config::CommitChecked(cng::TixConfigDocument candidate, const std::string& context, WriteLock& lock) {
  // Taken before the candidate replaces the document, so the registered set reflects the document
  // as it stood before this commit when it is first built.
  RegisteredKeys(lock);
  const auto issues = candidate.Check();
  std::vector<std::string> problems;
  for (const auto& issue : issues) {
    problems.push_back(issue.GetMessage());
  }
  for (auto& problem : ImplausibleValues(candidate)) {
    problems.push_back(std::move(problem));
  }
  // All problems go into one message after the context: "Configuration file x: A; B". On a throw
  // the stored document is unchanged.
  if (!problems.empty()) {
    std::string text = context + ":";
    for (std::size_t i = 0; i < problems.size(); ++i) {
      text += (i == 0 ? " " : "; ") + problems[i];
    }
    POV_THROW(text);
  }
  config_ = std::move(candidate);
}

namespace {

// Guards the environment help list against concurrent AddEnvironmentHelp and help printing.
std::mutex g_environmentHelpMutex;

std::vector<std::pair<std::string, std::string>>& EnvironmentHelp() {
  static std::vector<std::pair<std::string, std::string>> settings = {
      {"QE_REDIS_HOST, QE_REDIS_PORT", "the live-value database server when --rimo is not given (else 127.0.0.1:6379)"},
      {"QE_REDIS_USER, QE_REDIS_PASSWORD", "the Redis user and its password (sent as AUTH user password)"},
      {"QE_RESOURCE_PATH",
       "':'-separated directories searched first for relative resource paths (state charts, log properties, "
       "configuration files)"},
      {"QE_DDS_DOMAIN", "the DDS domain of the DDS topics (else 0)"},
  };
  return settings;
}

// "  NAME  text" lines, the texts in one column, folded at blanks to fit
// 80 columns as the options' are.
std::string EnvironmentHelpText() {
  // Layout example: "  QE_REDIS_HOST, QE_REDIS_PORT" is 30 characters, so it is padded to column
  // 36 and the text follows on the same line; a name longer than 32 characters gets a line of its
  // own.
  std::lock_guard<std::mutex> lock(g_environmentHelpMutex);
  constexpr std::size_t column = 36;
  constexpr std::size_t width = 80;
  std::string text;
  for (const auto& [name, description] : EnvironmentHelp()) {
    std::string line = "  " + name;
    if (line.size() + 2 > column) {
      text += line + "\n";
      line.clear();
    }
    line.resize(column, ' ');
    std::istringstream words(description);
    std::string word;
    bool first = true;
    while (words >> word) {
      // Words move to a new line once the line would pass 80 columns; a first word is placed even
      // when longer than the space left.
      if (!first && line.size() + 1 + word.size() > width) {
        text += line + "\n";
        line.assign(column, ' ');
        first = true;
      }
      line += (first ? "" : " ") + word;
      first = false;
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace

// A known name gets its text replaced in place; a new one is appended, so the list keeps its
// order.
void AddEnvironmentHelp(const std::string& name, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_environmentHelpMutex);
  auto& settings = EnvironmentHelp();
  const auto found = std::find_if(settings.begin(), settings.end(), [&](const auto& s) { return s.first == name; });
  if (found != settings.end()) {
    found->second = text;
  } else {
    settings.emplace_back(name, text);
  }
}

// Returns false after printing help or the version, true when the program should go on; throws on
// any invalid option. The state it resets is rebuilt below.
bool Config::ParseOptions(int argc, char** argv) {
  overrides_.clear();
  cmdLineLogLevel_.reset();
  autostart_ = false;

  std::string configFile;
  std::string logLevel;
  std::string rimo;
  std::vector<std::string> settings;
  bool autostart = false;

  po::options_description options("Options");
  options.add_options()
      ("help,h", "print this help and exit")
      ("version", "print the program's version and exit")
      ("config,c", po::value<std::string>(&configFile)->value_name("FILE"),
       "configuration file (YAML, one top-level \"cfg:\" map), merged over the defaults")
      ("log-level,l", po::value<std::string>(&logLevel)->value_name("LEVEL"),
       "root log level (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF); sets cfg/log_level")
      ("set,s", po::value<std::vector<std::string>>(&settings)->composing()->value_name("cfg/KEY=VALUE"),
       "set a configuration parameter; repeatable; wins over the configuration file")
      ("autostart,a", po::bool_switch(&autostart), "initialise and enable at start-up")
      ("rimo", po::value<std::string>(&rimo)->value_name("HOST:PORT"),
       "live-value database server (default: QE_REDIS_HOST/QE_REDIS_PORT, else 127.0.0.1:6379; its user and "
       "password: QE_REDIS_USER, QE_REDIS_PASSWORD)");

  // The program's base name, used in the usage line and as the fallback name of --version.
  const std::string program = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? BaseName(argv[0]) : "";
  // An empty positional description makes any bare word an error.
  const po::positional_options_description noPositional;
  po::variables_map values;
  try {
    // Options are parsed only when there are arguments; notify still runs so that bound variables
    // are written.
    if (argc > 1 && argv != nullptr) {
      po::store(po::command_line_parser(argc, argv).options(options).positional(noPositional).run(), values);
    }
    po::notify(values);
  } catch (const std::exception& e) {
    POV_THROW("Invalid command line: " + std::string(e.what()) + " (see --help)");
  }

  if (values.count("help") != 0) {
    std::cout << "Usage: " << (program.empty() ? "program" : program) << " [options]\n" << options;
    // The default endpoint shown is the one in the document as it stands, before any file or
    // setting.
    const auto endpoint = FindText(KEY_CONFIG_REQ_ENDPOINT);
    if (endpoint && !endpoint->empty()) {
      std::cout << "\nRequests are served on cfg/req_endpoint, by default " << *endpoint << "\n";
    }
    std::cout << "\nEnvironment:\n" << EnvironmentHelpText() << std::flush;
    return false;
  }
  if (values.count("version") != 0) {
    const auto name = FindText(KEY_CONFIG_PROCNAME);
    const auto version = FindText(KEY_CONFIG_VERSION);
    std::cout << (name ? *name : program) << " " << (version ? *version : std::string("unknown")) << std::endl;
    return false;
  }

  // Collected locally and stored only once every option has passed; a throw leaves the overrides
  // and the command-line level cleared by the reset above.
  std::vector<std::pair<std::string, std::string>> overrides;
  if (values.count("config") != 0) {
    // "-c" with an empty name is refused rather than read as no file.
    if (configFile.empty()) {
      POV_THROW("Invalid command line: -c needs a file name");
    }
    overrides.emplace_back(KEY_CONFIG_FILENAME, configFile);
  }
  if (values.count("log-level") != 0) {
    if (!FindLogLevel(logLevel)) {
      POV_THROW("Invalid command line: " + InvalidLogLevelText(logLevel));
    }
    // Remembering -l makes ConfigureLogging apply cfg/log_level even when a properties file was
    // found.
    cmdLineLogLevel_ = logLevel;
    overrides.emplace_back(KEY_CONFIG_LOG_LEVEL, logLevel);
  }
  for (const auto& setting : settings) {
    const auto equals = setting.find('=');
    const std::string key = setting.substr(0, equals);
    const auto parts = SplitKeyParts(key);
    // Needs "=" and a key of at least two parts starting with "cfg": "cfg/a=1" passes, "a=1" and
    // "cfg=1" are refused; "cfg/a=" sets an empty text.
    if (equals == std::string::npos || parts.size() < 2 || parts[0] != "cfg") {
      POV_THROW("Invalid command line: -s expects cfg/KEY=VALUE, got " + QuoteValue(setting));
    }
    overrides.emplace_back(key, setting.substr(equals + 1));
  }
  // Parsed last among the options, so a bad address throws before autostart and the overrides are
  // stored.
  rimoEndpoint_ = RimoEndpointOf(values.count("rimo") != 0 ? std::optional<std::string>(rimo) : std::nullopt);
  autostart_ = autostart;
  overrides_ = std::move(overrides);
  {
    WriteLock lock(configMutex_);
    std::vector<std::string> keys;
    for (const auto& override : overrides_) {
      keys.push_back(override.first);
    }
    // Compared against the registered set, which a first call here builds from the document as it
    // stands, the defaults.
    WarnUnknownKeys(keys, "Command line (-s)", RegisteredKeys(lock));
  }

  // The configuration file's name is needed before the file is loaded.
  if (!configFile.empty()) {
    WriteLock lock(configMutex_);
    // The file name is committed now with a check; LoadConfig merges it again through the stored
    // overrides.
    cng::TixConfigDocument candidate = config_ ? *config_ : cng::TixConfigDocument();
    candidate.Merge(TextLeafDocument(KEY_CONFIG_FILENAME, configFile));
    CommitChecked(std::move(candidate), "Invalid command line: -c " + configFile, lock);
  }
  return true;
}

void Config::LoadConfig(const std::string& fileName) {
  // An empty name loads nothing and keeps the current document.
  if (fileName.empty()) {
    return;  // no configuration file: the registered defaults stay
  }
  std::string path = fileName;
  {
    std::error_code ec;
    // A name that is not an existing regular file as given is searched for on the resource path.
    if (!std::filesystem::is_regular_file(fileName, ec)) {
      const auto found = resolveResourcePath(fileName);
      if (!found) {
        POV_THROW("Configuration file " + fileName + " not found");
      }
      path = *found;
    }
  }

  cng::TixConfigDocument file;
  try {
    file = cng::TixConfigDocument::LoadFromFile(path);
  } catch (const std::exception& e) {
    // The loader's message is kept as it is.
    POV_THROW(std::string(e.what()));
  }
  // Errors name the file and the position, never what the file holds there:
  // the name may be that of any file.
  for (const auto& entry : file.Instances().Entries()) {
    // The file may hold only "cfg", and it must be a map; positions give the line only.
    if (entry.first != "cfg") {
      POV_THROW("Configuration file " + path + Position(entry.second, false) +
                ": unexpected top-level entry (only \"cfg\" is allowed)");
    }
    if (entry.second.GetKind() != cng::TixConfigNodeKind::MAP) {
      POV_THROW("Configuration file " + path + Position(entry.second, false) +
                ": the top-level entry \"cfg\" is not a map");
    }
  }

  std::vector<std::string> duplicates;
  std::vector<std::pair<std::string, std::string>> unknown;  // key, position
  std::vector<std::pair<std::string, std::string>> slashed;  // member, position
  {
    WriteLock lock(configMutex_);
    // Current document, then the file, then the command-line settings, committed together: the
    // command line wins over the file, and a failure keeps the current document.
    cng::TixConfigDocument candidate = config_ ? *config_ : cng::TixConfigDocument();
    candidate.Merge(file);
    ApplyOverrides(candidate);
    CommitChecked(std::move(candidate), "Configuration file " + path, lock);
    // Unknown keys are those of the file itself, compared with the registered set, not those of
    // the merged result.
    const auto& registered = RegisteredKeys(lock);
    for (const auto& [key, node] : Leaves(file)) {
      if (registered.count(key) == 0) {
        unknown.emplace_back(key, Position(*node));
      }
    }
    for (const auto& entry : file.Instances().Entries()) {
      CollectDuplicates(entry.second, entry.first, path, duplicates);
      SlashedMembers(entry.second, entry.first, slashed);
    }
  }
  // Logging happens after the write lock is released.
  log4cplus::Logger logger = log4cplus::Logger::getInstance(loggerName_);
  // The report of a load (at start-up and at every reload) is an event:
  // each load says it, however often the file is read again.
  const EventRecord event;
  LOG4CPLUS_INFO(logger, "Configuration file " << qe::logtext::LogText(path) << " loaded");
  // A newer file may carry keys that this program does not know: said, not refused.
  for (const auto& [key, position] : unknown) {
    LOG4CPLUS_WARN(logger, "Configuration file " << qe::logtext::LogText(path) << position << ": unknown key "
                                                 << qe::logtext::LogText(key) << " (not a parameter of this program)");
  }
  for (const auto& [name, position] : slashed) {
    LOG4CPLUS_WARN(logger, "Configuration file " << qe::logtext::LogText(path) << position << ": unknown key "
                                                 << qe::logtext::LogText(name)
                                                 << " (not a parameter of this program; in the file, write each part"
                                                 << " of a key on a line of its own)");
  }
  for (const auto& duplicate : duplicates) {
    LOG4CPLUS_WARN(logger, qe::logtext::LogText(duplicate));
  }
}

void Config::ApplyCmdLineOptions() {
  // Without command-line settings there is nothing to merge or check.
  if (overrides_.empty()) {
    return;
  }
  WriteLock lock(configMutex_);
  // Settings go over the current document without a file; a failure keeps the current document.
  cng::TixConfigDocument candidate = config_ ? *config_ : cng::TixConfigDocument();
  ApplyOverrides(candidate);
  CommitChecked(std::move(candidate), "Invalid command line", lock);
}

// The properties file is searched on the resource path; when it is not found, a console appender
// is used instead.
void Config::ConfigureLogging(const std::string& propertiesFile) {
  const auto path = resolveResourcePath(propertiesFile);
  bool fileSetsPov = false;
  bool fileSetsSm = false;
  if (path) {
    std::ifstream in(*path);
    if (!in) {
      POV_THROW("Log properties file " + *path + " cannot be read");
    }
    log4cplus::helpers::Properties properties(in);
    // Read before the configurator takes the properties: a file that names the framework's loggers
    // keeps its own levels for them.
    fileSetsPov = properties.exists("log4cplus.logger." + LOGGER_NAME);
    fileSetsSm = properties.exists("log4cplus.logger." + SM_LOGGER_NAME);
    LogPropertiesConfigurator configurator(std::move(properties), log4cplus::Logger::getDefaultHierarchy());
    configurator.configure();
  } else {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    // A console appender is added only when the root has none, so calling again adds no second
    // one.
    if (root.getAllAppenders().empty()) {
      log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(false, true));
      console->setLayout(std::make_unique<log4cplus::PatternLayout>(kor::log::TIX_SIMPLE_LOG_PATTERN));
      root.addAppender(WrapDestination(console));
    }
    // An empty name means no file was asked for and warns about nothing.
    if (!propertiesFile.empty()) {
      LOG4CPLUS_WARN(log4cplus::Logger::getInstance(loggerName_),
                     "Log properties file " << qe::logtext::LogText(propertiesFile)
                                            << " not found on the resource search path; "
                                            << "logging to the console");
    }
  }
  // The framework's own loggers are quiet unless the file asks otherwise.
  if (!fileSetsPov) {
    GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  }
  if (!fileSetsSm) {
    GetSmLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  }
  // cfg/log_level sets the root level when no properties file was found, or when -l was given;
  // otherwise the file's root level stands. An invalid text throws.
  if (!path || cmdLineLogLevel_) {
    if (const auto text = FindText(KEY_CONFIG_LOG_LEVEL)) {
      const auto level = FindLogLevel(*text);
      if (!level) {
        POV_THROW(InvalidLogLevelText(*text));
      }
      log4cplus::Logger::getRoot().setLogLevel(*level);
    }
  }
}

// Each listed key must name a scalar; its problems and those of the document's own Check are
// joined into one message. The plausibility checks are not run here.
void Config::ValidateConfig(const std::vector<std::string>& keys, const cng::TixConfigDocument& config) const {
  std::vector<std::string> problems;
  for (const auto& key : keys) {
    const auto* node = FindNode(config, key);
    if (node == nullptr) {
      problems.push_back(key + " does not exist");
    } else if (node->GetKind() != cng::TixConfigNodeKind::SCALAR) {
      problems.push_back(key + " is not a scalar");
    }
  }
  for (const auto& issue : config.Check()) {
    problems.push_back(issue.GetMessage());
  }
  if (!problems.empty()) {
    std::string text = "Invalid configuration:";
    for (std::size_t i = 0; i < problems.size(); ++i) {
      text += (i == 0 ? " " : "; ") + problems[i];
    }
    POV_THROW(text);
  }
}

void Config::ValidateConfig(const std::vector<std::string>& keys) const {
  ReadLock lock(configMutex_);
  // Throws instead of checking when no document exists yet.
  if (!config_) {
    POV_THROW(std::string("No configuration available."));
  }
  ValidateConfig(keys, *config_);
}

}  // namespace pov
