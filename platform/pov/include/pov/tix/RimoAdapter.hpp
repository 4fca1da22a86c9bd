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

namespace qe::outbox {
class PointBeingMade;
}

namespace pov::tix {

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
  // Keys whose point the process's outbox is looking up or creating for this
  // adapter (pov/tix/rimoAdapter.hpp); the handle moves into the cache once
  // it is made.
  std::map<std::string, std::shared_ptr<qe::outbox::PointBeingMade>> pointsBeingMade_;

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
