#pragma once
// The data a daemon's actions and activities share, with the configuration
// and the live-value database interface. The framework part keeps the
// clock-reference health.
#include <atomic>
#include <string>

namespace pov {

class Config;
class RimoInterface;

class DataContext {
 public:
  // The clock-reference health. Ok and NotMonitored count as good.
  enum class WukHealthState : int {
    Unknown = 0,       // monitoring enabled, no source reports
    Ok = 1,
    NotMonitored = 2,  // "cfg/wuk_health_enabled" false: good, not monitored
    Stale = 3,
    Fault = 4,
  };

  DataContext() = default;
  virtual ~DataContext();
  DataContext(const DataContext&) = delete;
  DataContext& operator=(const DataContext&) = delete;

  // Loads the configuration file again and mirrors the configuration.
  virtual void ReloadConfig() = 0;
  virtual Config& GetConfig() = 0;
  // Mirrors the configuration into the live-value database.
  virtual void UpdateDb() = 0;
  virtual RimoInterface& GetRimoInterface() = 0;

  // Any thread.
  virtual void SetWukHealth(WukHealthState state);
  virtual WukHealthState GetWukHealth() const;

 private:
  std::atomic<int> wukHealth_{static_cast<int>(WukHealthState::NotMonitored)};
};

// "Unknown", "Ok", "NotMonitored", "Stale", "Fault".
std::string ToString(DataContext::WukHealthState state);

}  // namespace pov
