// The framework's live-value database adapter: construction, connection and
// the one instantiation of the writes (pov/tix/rimoAdapter.hpp).
#include <pov/tix/RimoAdapter.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <qe/logtext/LogText.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/config/TixConfigClient.hpp>
#include <kor/config/redis/RedisConfigService.hpp>
#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <pov/Config.hpp>
#include <pov/EventRecord.hpp>
#include <pov/Logger.hpp>
#include <pov/constants.hpp>
#include <pov/tix/rimoAdapter.hpp>
#include <povExceptionHelper.hpp>
#include <tixRimo.hpp>
#include <tixRimoUtil.hpp>

namespace pov::tix {
namespace {

// Base name of this source file, put at the front of every trace message below.
constexpr const char* kSourceBaseName = "RimoAdapter.cpp";

// Accepts a period of 0 (every Connect call then attempts), but no negative period and no time-out
// at or below 0. Each caller runs this before storing into settings_, so refused settings never
// replace the stored ones.
void CheckSettings(const RimoConnectionSettings& settings) {
  if (settings.asyncPeriod.count() < 0) {
    POV_THROW("The live-value database connection period must not be negative: " +
              std::to_string(settings.asyncPeriod.count()) + " ms");
  }
  if (settings.connTimeout.count() <= 0) {
    POV_THROW("The live-value database connection time-out must be above 0: " +
              std::to_string(settings.connTimeout.count()) + " ms");
  }
}

std::string Endpoint(const RimoConnectionSettings& settings) {
  return settings.host + ":" + std::to_string(settings.port);
}

// The server that the process's store and configuration service were last
// set up for by an adapter. Adapters of one process share them (the store and
// the service are process-wide), so a second adapter for the same server
// keeps what the first set up; a store or service installed by someone else
// since then is replaced.
struct InstalledServer {
  std::mutex mutex;
  std::string endpoint;
  std::chrono::milliseconds timeout{0};
  // Weak, so the record does not keep a replaced store or service alive; if lock() yields null,
  // the check in UseServer fails and a new pair is installed.
  std::weak_ptr<kor::rimo::RimoStore> store;
  std::weak_ptr<kor::config::TixConfigService> service;
};

// Function-local static, built on first use; C++ makes that first construction thread-safe.
InstalledServer& Installed() {
  static InstalledServer installed;
  return installed;
}

// Points the process's live-value database store and configuration service
// at the settings' server, unless they point there already.
void UseServer(const RimoConnectionSettings& settings) {
  InstalledServer& installed = Installed();
  // Held across both the check and the install, so two adapters connecting at once cannot both
  // install a pair for the same server.
  std::lock_guard<std::mutex> lock(installed.mutex);
  const std::string endpoint = Endpoint(settings);
  const auto store = installed.store.lock();
  const auto service = installed.service.lock();
  // Reuse needs all four: same endpoint, same time-out, and both objects still alive and still the
  // installed ones. A second adapter for the same host and port but a 3 s time-out instead of 2 s
  // gets a new client.
  if (installed.endpoint == endpoint && installed.timeout == settings.connTimeout && store &&
      store == kor::rimo::CurrentStore() && service && service == kor::config::TixConfigClient::GetService()) {
    return;
  }
  kor::rimo::redis::ServerAddress address = kor::rimo::redis::MakeAddress(settings.host, settings.port);
  address.timeout = settings.connTimeout;
  // The store and the configuration service share the connections.
  auto client = std::make_shared<kor::rimo::redis::RedisClient>(address);
  auto newStore = kor::rimo::MakeRedisStore(client);
  auto newService = std::make_shared<kor::config::redis::RedisConfigService>(client);
  kor::rimo::InstallStore(newStore);
  kor::config::TixConfigClient::SetService(newService);
  // Recorded only after both installs, so if building the client, store or service throws, the old
  // record stays and the next call tries again.
  installed.endpoint = endpoint;
  installed.timeout = settings.connTimeout;
  installed.store = newStore;
  installed.service = newService;
}

// Process-wide slot for the PointMaker, guarded by its own mutex.
struct InstalledMaker {
  std::mutex mutex;
  std::shared_ptr<PointMaker> maker;
};

InstalledMaker& Maker() {
  static InstalledMaker installed;
  return installed;
}

}  // namespace

void SetPointMaker(std::shared_ptr<PointMaker> maker) {
  InstalledMaker& installed = Maker();
  std::lock_guard<std::mutex> lock(installed.mutex);
  installed.maker = std::move(maker);
}

// Returns a copy of the shared_ptr taken under the lock, so the caller keeps the maker alive even
// if SetPointMaker replaces it meanwhile.
std::shared_ptr<PointMaker> GetPointMaker() {
  InstalledMaker& installed = Maker();
  std::lock_guard<std::mutex> lock(installed.mutex);
  return installed.maker;
}

RimoAdapter::RimoAdapter() {
  LOG4CPLUS_TRACE(GetLogger(), kSourceBaseName << " RimoAdapter " << __LINE__);
}

RimoAdapter::RimoAdapter(const RimoConnectionSettings& settings) {
  LOG4CPLUS_TRACE(GetLogger(), kSourceBaseName << " RimoAdapter " << __LINE__);
  // Validated before storing, so bad settings make the constructor throw and no adapter exists.
  CheckSettings(settings);
  settings_ = settings;
}

RimoAdapter::~RimoAdapter() {
  LOG4CPLUS_TRACE(GetLogger(), kSourceBaseName << " ~RimoAdapter " << __LINE__);
  // Only when a maker is installed; the adapter is removed from it before it goes away.
  if (const auto maker = GetPointMaker()) maker->Forget(*this);
}

void RimoAdapter::Configure(const pov::Config& config) {
  LOG4CPLUS_TRACE(GetLogger(), kSourceBaseName << " Configure " << __LINE__);
  // Works on a copy, and the URI base and settings_ change only after every read and the check
  // pass. A missing parameter or a bad value therefore leaves the adapter and the base as they
  // were.
  RimoConnectionSettings settings = settings_;
  const int periodMs = config.GetParam<int>(KEY_CONFIG_RIMO_ASYNC_PERIOD);
  const int timeoutS = config.GetParam<int>(KEY_CONFIG_RIMO_CONN_TIMEOUT);
  settings.asyncPeriod = std::chrono::milliseconds(periodMs);
  // The configuration gives the time-out in seconds: 3 becomes 3000 ms.
  settings.connTimeout = std::chrono::seconds(timeoutS);
  const pov::Config::RimoEndpoint& endpoint = config.GetRimoEndpoint();
  settings.host = endpoint.host;
  settings.port = endpoint.port;
  CheckSettings(settings);
  // Prefix + module name + "/": "tix.rimo:/kor/gan/" and "unitest" give
  // "tix.rimo:/kor/gan/unitest/".
  const std::string base =
      config.GetParam<std::string>(KEY_CONFIG_RIMO_URI_PREFIX) + config.GetParam<std::string>(KEY_CONFIG_MODNAME) + "/";
  kor::rimo::TixRimoUtil::SetRelativeUriBase(base);
  settings_ = settings;
}

void RimoAdapter::SetConnectionSettings(const RimoConnectionSettings& settings) {
  CheckSettings(settings);
  settings_ = settings;
}

void RimoAdapter::Connect() {
  log4cplus::Logger& logger = GetLogger();
  LOG4CPLUS_TRACE(logger, kSourceBaseName << " Connect " << __LINE__);
  // Once connected, a call neither attempts nor is held back by the period.
  if (accessPoint) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Not tried again within asyncPeriod of the last attempt. The wait is rounded up: with a 1000 ms
  // period and an attempt 300.4 ms ago, it reports 700 ms. With a period of 0 this never holds.
  if (lastAttempt_ && now - *lastAttempt_ < settings_.asyncPeriod) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*lastAttempt_ + settings_.asyncPeriod - now);
    POV_THROW("No connection to the live-value database; next attempt in " + std::to_string(wait.count()) + " ms");
  }
  // Stamped before the attempt, so a failed attempt also starts the period.
  lastAttempt_ = now;
  // An empty host means no server of its own: the adapter uses whatever store is installed, and
  // the message names that store.
  std::string where = settings_.host.empty() ? std::string("the process's server") : Endpoint(settings_);
  try {
    if (!settings_.host.empty()) {
      UseServer(settings_);
    } else {
      where = kor::rimo::CurrentStore()->Describe();
    }
    auto candidate = std::make_shared<kor::rimo::TixRimo>();
    // Whether the store answers: a round trip bounded by the connection
    // time-out, or the verdict of the outbox in front of it.
    candidate->Ping();
    // Stored only after Ping succeeds, so a failed attempt leaves the adapter unconnected.
    accessPoint = std::move(candidate);
  } catch (const std::exception& e) {
    const std::string text = "Cannot connect to the live-value database at " + where + ": " + e.what();
    LOG4CPLUS_DEBUG(logger, qe::logtext::LogText(text));
    POV_THROW(text);
  }
  POV_LOG_EVENT_INFO(logger, "Connected to the live-value database at " << qe::logtext::LogText(where));
}

std::shared_ptr<kor::rimo::TixRimo> RimoAdapter::GetRimoInstance() const {
  // Null until a Connect call has succeeded.
  return accessPoint;
}

// Explicit instantiations of TrySet and both Set overloads, for the five value types listed below.
#define POV_TIX_RIMO_ADAPTER_INSTANCE(T)                                                         \
  template bool RimoAdapter::TrySet<T>(const std::string&, const T&, std::int64_t);              \
  template void RimoAdapter::Set<T>(const std::string&, const T&, std::int64_t);                 \
  template void RimoAdapter::Set<T>(const std::string&, const T&,                                \
                                    std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>&, std::int64_t);
POV_TIX_RIMO_ADAPTER_INSTANCE(std::string)
POV_TIX_RIMO_ADAPTER_INSTANCE(int)
POV_TIX_RIMO_ADAPTER_INSTANCE(double)
POV_TIX_RIMO_ADAPTER_INSTANCE(float)
POV_TIX_RIMO_ADAPTER_INSTANCE(bool)
#undef POV_TIX_RIMO_ADAPTER_INSTANCE

}  // namespace pov::tix
