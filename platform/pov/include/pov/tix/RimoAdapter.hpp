#pragma once
// The framework's handle on the live-value database. Every daemon owns one
// (inside its database interface) and writes its values through it with
// TrySet<T>, which never throws.
//
// Connecting: the first write on an unconnected adapter calls Connect. A
// database that cannot be reached must never stall a daemon's cycle, so
// Connect makes at most one attempt per connection period, each bounded by
// the connection time-out (in a daemon, the store's outbox answers it from
// what its writer thread knows, without a round trip), and throws both when
// an attempt fails and while the period holds a new attempt back. A write
// without a connection is therefore reported as a failed write, never as a
// success.
//
// One adapter is used by one thread at a time: it takes no lock. Callers
// that share an adapter between threads serialise their calls.
//
// Set<T> and TrySet<T> exist for T = std::string, int, double, float and
// bool; they are instantiated once, in the framework library (pov_tix).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kor::rimo {
class TixRimo;
class TixRimoTypedDataBase;
template <typename T>
class TixRimoDataPoint;
}  // namespace kor::rimo

namespace pov {
class Config;
}

namespace pov::tix {

class RimoAdapter;

// The points of keys that an adapter writes for the first time, made
// elsewhere than on the writing thread. The framework makes them on the
// caller's thread; a program that writes behind its callers (a daemon's
// writer thread) installs a maker of its own with SetPointMaker, and every
// adapter of the process hands it each write of a key it holds no point
// handle for.
class PointMaker {
 public:
  virtual ~PointMaker() = default;
  // Takes the write of `value` under `key` by `adapter`, which is connected
  // and holds no handle for the key. True when the maker took it: the point
  // is made (then `handle` holds it, for the adapter's cache, and the value
  // was written through it) or will be made elsewhere, with the value. False
  // when the caller's thread makes the point. Throws when the write is
  // refused at once.
#define POV_TIX_POINT_MAKER_TAKE(T)                                                                            \
  virtual bool Take(RimoAdapter& adapter, const std::string& key, const T& value, std::int64_t timestamp, \
                    std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle) = 0;
  POV_TIX_POINT_MAKER_TAKE(std::string)
  POV_TIX_POINT_MAKER_TAKE(int)
  POV_TIX_POINT_MAKER_TAKE(double)
  POV_TIX_POINT_MAKER_TAKE(float)
  POV_TIX_POINT_MAKER_TAKE(bool)
#undef POV_TIX_POINT_MAKER_TAKE
  // The adapter ends: whatever the maker keeps for it goes.
  virtual void Forget(const RimoAdapter& adapter) noexcept = 0;
};

// Installs the maker of the process's adapters (none: the caller's thread
// makes every point).
void SetPointMaker(std::shared_ptr<PointMaker> maker);
std::shared_ptr<PointMaker> GetPointMaker();

// Where and how an adapter connects.
struct RimoConnectionSettings {
  // The Redis server behind the live-value database and the configuration
  // service. An empty host keeps the store and configuration service that
  // the process uses already (installed by the program or a test, else the
  // server named by the environment).
  std::string host;
  std::uint16_t port = 0;
  // At most one connection attempt per period (milliseconds, >= 0).
  std::chrono::milliseconds asyncPeriod{1000};
  // Bound of one attempt: the connect and the round trip that checks the
  // server (milliseconds, > 0). Also the command time-out of the
  // connections the adapter sets up.
  std::chrono::milliseconds connTimeout{2000};
};

class RimoAdapter {
 public:
  RimoAdapter();
  // Throws pov::Exception for settings out of range.
  explicit RimoAdapter(const RimoConnectionSettings& settings);
  virtual ~RimoAdapter();
  RimoAdapter(const RimoAdapter&) = delete;
  RimoAdapter& operator=(const RimoAdapter&) = delete;

  // Takes the connection settings from the daemon's configuration:
  // "cfg/rimo_async_period" (ms), "cfg/rimo_conn_timeout" (s) and the
  // server of Config::GetRimoEndpoint(). It also sets the process's base of
  // relative keys (a bare "cfg/version") to "cfg/rimo_uri_prefix" +
  // "cfg/modname" + "/", so daemons that write the same relative key never
  // overwrite each other. Call it after the configuration is loaded and
  // before the first write. Throws pov::Exception for a missing or
  // out-of-range parameter and changes nothing then.
  void Configure(const pov::Config& config);

  // Replaces the connection settings; the next attempt uses them (a held
  // back attempt stays held back). Throws pov::Exception for settings out of
  // range: a negative period or a time-out that is not above 0.
  void SetConnectionSettings(const RimoConnectionSettings& settings);
  const RimoConnectionSettings& GetConnectionSettings() const { return settings_; }

  // Fills the access point when the database answers. Does nothing when
  // connected. Throws pov::Exception when the attempt fails and when the
  // connection period has not passed since the last attempt.
  virtual void Connect();

  // The access point; empty while not connected.
  std::shared_ptr<kor::rimo::TixRimo> GetRimoInstance() const;

  // Writes of TrySet that failed so far.
  std::uint64_t FailedWrites() const { return failedWrites_; }

  // Writes value under key with the time stamp (nanoseconds since the
  // epoch, as kor::rimo::TixRimoUtil::Now gives). True when Set returned;
  // false, with one DEBUG record on the framework logger, when it threw.
  template <typename T>
  bool TrySet(const std::string& key, const T& value, std::int64_t timestamp);

  // Writes through the point cached under key, else looks the point up or
  // creates it, and caches a point found or created for a new key.
  template <typename T>
  void Set(const std::string& key, const T& value, std::int64_t timestamp);

  // Writes through handle when it is not empty; otherwise looks the point
  // up or creates it and leaves it in handle.
  template <typename T>
  void Set(const std::string& key, const T& value, std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle,
           std::int64_t timestamp);

 protected:
  // The access point; empty while the adapter is not connected.
  std::shared_ptr<kor::rimo::TixRimo> accessPoint;
  // Point handles by key, as given (two texts for one point are two entries).
  std::map<std::string, std::shared_ptr<kor::rimo::TixRimoTypedDataBase>, std::less<std::string>> dataPointCache;

 private:
  RimoConnectionSettings settings_;
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
  std::uint64_t failedWrites_ = 0;
};

#define POV_TIX_RIMO_ADAPTER_EXTERN(T)                                                                       \
  extern template bool RimoAdapter::TrySet<T>(const std::string&, const T&, std::int64_t);                   \
  extern template void RimoAdapter::Set<T>(const std::string&, const T&, std::int64_t);                      \
  extern template void RimoAdapter::Set<T>(const std::string&, const T&,                                     \
                                           std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>&, std::int64_t);
POV_TIX_RIMO_ADAPTER_EXTERN(std::string)
POV_TIX_RIMO_ADAPTER_EXTERN(int)
POV_TIX_RIMO_ADAPTER_EXTERN(double)
POV_TIX_RIMO_ADAPTER_EXTERN(float)
POV_TIX_RIMO_ADAPTER_EXTERN(bool)
#undef POV_TIX_RIMO_ADAPTER_EXTERN

}  // namespace pov::tix
