#pragma once
// The framework's configuration store. It holds one optional configuration
// document: parameters are registered with their defaults (AddParam), the
// configuration file and the command line are merged over them, and every
// part of a daemon reads them back by key (GetParam).
//
// The document is guarded by a reader/writer lock: readers (GetParam, on any
// thread) share it; registrations, file loads and command-line overrides
// take it alone. A waiting writer goes before readers that arrive after it,
// so a reload is never starved by busy readers. A load or an override is built on a copy and checked before
// it replaces the document, so readers never see a half-merged or invalid
// document.
//
// GetParam and AddParam are instantiated once, in the configuration library,
// for the types listed at their declarations; another type fails to link.
#include <pthread.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <kor/configng/TixConfigDocument.hpp>

#include <pov/constants.hpp>

namespace pov {

class Config {
 public:
  // The live-value database server named on the command line or in the
  // environment.
  struct RimoEndpoint {
    std::string host;
    std::uint16_t port = 0;
  };

  // `loggerName` names the program's module logger, on which the store
  // reports what the operator should see (for example a missing log
  // properties file).
  explicit Config(std::string loggerName = APP_LOGGER_NAME);
  virtual ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads the scalar leaf at `key` ("cfg/estimate/period_ms") converted to T.
  // T is int, double or std::string. Every failure is logged at ERROR on the
  // framework logger and thrown as pov::Exception.
  template <typename T>
  T GetParam(const std::string& key) const;

  // Registers `key` with its default `value`: creates the document on first
  // use, merges into it afterwards, then checks the whole document. T is
  // int, double, bool or std::string. Throws pov::Exception when the key has
  // fewer than two parts or the check reports an issue (the key stays).
  template <typename T>
  void AddParam(const std::string& key, const T& value);

  // Reads a flag (such as "cfg/wuk_health_enabled", registered with
  // AddParam<bool>): the leaf's text through GetParam<std::string>, then
  // "true"/"false" (and the usual YAML spellings). A text that is no flag
  // throws pov::Exception "Reading configuration parameter <KEY>: ...".
  bool GetBoolParam(const std::string& key) const;

  // Splits one key part into a member name and an element index: "name[3]"
  // gives "name" and 3. Any other part leaves `name` and `index` as they are
  // (callers preset them to the part and -1).
  static void SplitVectorStr(const std::string& part, std::string& name, int& index);

  // Merges `document` into the store's document (creating it when there is
  // none): maps are merged member by member, scalars and sequences replaced.
  // No check is made here.
  void MergeConfig(const kor::configng::TixConfigDocument& document);

  // Whether the store holds a document.
  bool HasConfig() const;

  // Declares the range of values that can be right for `key`: from then on,
  // a configuration file or a command-line override that gives the key a
  // text that is no finite number from `min` to `max` (both included) is
  // refused with the key and the value named. A key the document does not
  // hold is not checked. Besides these declared ranges every load refuses a
  // registered double that is not finite, a negative period (a leaf whose
  // name ends in "period_ms" or "_period"), an unknown "cfg/log_level" and a
  // "cfg/req_endpoint" that is not empty and not wholly a request/reply
  // address (kor/vux/rr/Address.hpp).
  void SetValueRange(const std::string& key, double min, double max);
  // A deep copy of the store's document (empty when there is none).
  std::optional<kor::configng::TixConfigDocument> GetConfigCopy() const;

  // Start-up operations, called by the application in this order:
  //
  // Parses the command line. Returns false when the program should stop
  // without running (help or version printed on standard output); throws
  // pov::Exception for a bad option or value. "-c FILE" is put into
  // "cfg/filename" at once, so the caller can load the file it names.
  virtual bool ParseOptions(int argc, char** argv);
  // Reads the YAML file `fileName` (one top-level "cfg:" map) and merges it
  // over the document, then applies the command-line overrides again, so
  // they win over the file on every reload. An empty name loads nothing. A
  // relative name is taken as given when that file exists, else along the
  // resource search path. An unreadable or invalid file, or values that do
  // not fit the registered types, throw pov::Exception and leave the
  // document unchanged.
  virtual void LoadConfig(const std::string& fileName);
  // Sets the logging up from the log4cplus properties file `propertiesFile`
  // (found along the resource search path). The loggers "pov" and "pov.sm"
  // stay at ERROR unless the file sets them. Without such a file the
  // console stays and one WARN is written on the module logger. The root
  // level is set from "cfg/log_level" when there is no file, or when "-l"
  // was given. Every appender writes each record through at once, whatever
  // the file says about "ImmediateFlush", behind the program's appender when
  // it installed one (pov/LogSetup.hpp).
  virtual void ConfigureLogging(const std::string& propertiesFile);
  // Applies "-c", "-l" and every "-s cfg/KEY=VALUE", in that order. Values
  // that do not fit the registered types throw pov::Exception and change
  // nothing.
  virtual void ApplyCmdLineOptions();
  // Checks that every key names a scalar leaf of `config` and that the
  // document has no issue; throws pov::Exception listing every problem.
  virtual void ValidateConfig(const std::vector<std::string>& keys,
                              const kor::configng::TixConfigDocument& config) const;
  // The same on the store's document.
  void ValidateConfig(const std::vector<std::string>& keys) const;

  // What the command line (or the environment) gave.
  bool IsAutostart() const { return autostart_; }
  bool HasCmdLineLogLevel() const { return cmdLineLogLevel_.has_value(); }
  const RimoEndpoint& GetRimoEndpoint() const { return rimoEndpoint_; }
  const std::string& GetLoggerName() const { return loggerName_; }

 protected:
  // A reader/writer lock that prefers writers. Not recursive: a thread that
  // holds it must not take it again.
  class DocumentMutex {
   public:
    DocumentMutex();
    ~DocumentMutex();
    DocumentMutex(const DocumentMutex&) = delete;
    DocumentMutex& operator=(const DocumentMutex&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

   private:
    pthread_rwlock_t rwlock_;
  };
  using WriteLock = std::unique_lock<DocumentMutex>;
  using ReadLock = std::shared_lock<DocumentMutex>;

  // MergeConfig for a caller that already holds the write lock.
  void MergeConfig(const kor::configng::TixConfigDocument& document, const WriteLock& lock);

 private:
  // Merges one text leaf per override into `document` (a copy), as a
  // configuration file would give it.
  void ApplyOverrides(kor::configng::TixConfigDocument& document) const;
  // Replaces the store's document by `candidate` when its check is clean;
  // otherwise throws pov::Exception with `context` and every issue.
  void CommitChecked(kor::configng::TixConfigDocument candidate, const std::string& context, WriteLock& lock);
  // The text of a scalar leaf, without logging; empty when there is none.
  std::optional<std::string> FindText(const std::string& key) const;
  // The keys the program registered, with their types: the leaves of the
  // document as the first start-up operation finds it (before any file or
  // override is merged). Needs the write lock.
  const std::map<std::string, int>& RegisteredKeys(const WriteLock& lock);
  // Every value of `document` that cannot be right, one text per value.
  std::vector<std::string> ImplausibleValues(const kor::configng::TixConfigDocument& document) const;
  // WARNs naming the keys of `keys` that the program does not register.
  void WarnUnknownKeys(const std::vector<std::string>& keys, const std::string& where,
                       const std::map<std::string, int>& registered) const;

  std::string loggerName_;
  std::optional<kor::configng::TixConfigDocument> config_;
  mutable DocumentMutex configMutex_;

  // Command-line state, set by ParseOptions on the start-up thread.
  std::vector<std::pair<std::string, std::string>> overrides_;  // key, value, in order of application
  std::optional<std::string> cmdLineLogLevel_;
  bool autostart_ = false;
  RimoEndpoint rimoEndpoint_;

  // Guarded by the document lock.
  std::optional<std::map<std::string, int>> registered_;  // key, basic data type
  std::map<std::string, std::pair<double, double>> valueRanges_;
};

// `text` as it may be shown or stored outside the process: an address
// ("scheme://user:password@host:port/...") loses its user information, the
// rest of the text stays as it is; any other text is returned unchanged.
std::string WithoutUserInfo(const std::string& text);

// A setting that a program reads from the environment, named in --help's
// "Environment:" list after the stand-in's own (process-wide, in the order
// added; a name added again keeps its place and takes the new text).
void AddEnvironmentHelp(const std::string& name, const std::string& text);

// The instances that exist.
extern template int Config::GetParam<int>(const std::string&) const;
extern template double Config::GetParam<double>(const std::string&) const;
extern template std::string Config::GetParam<std::string>(const std::string&) const;
extern template void Config::AddParam<int>(const std::string&, const int&);
extern template void Config::AddParam<double>(const std::string&, const double&);
extern template void Config::AddParam<bool>(const std::string&, const bool&);
extern template void Config::AddParam<std::string>(const std::string&, const std::string&);

}  // namespace pov
