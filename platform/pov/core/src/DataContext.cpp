/*
 * Stores the WukHealth state as an atomic int, so any thread can set or read it without a lock,
 * and names each state for logs.
 */
#include <pov/DataContext.hpp>

namespace pov {

DataContext::~DataContext() = default;

void DataContext::SetWukHealth(WukHealthState state) {
  // Relaxed: the value orders no other data, only its own reads and writes.
  wukHealth_.store(static_cast<int>(state), std::memory_order_relaxed);
}

DataContext::WukHealthState DataContext::GetWukHealth() const {
  return static_cast<WukHealthState>(wukHealth_.load(std::memory_order_relaxed));
}

std::string ToString(DataContext::WukHealthState state) {
  switch (state) {
    case DataContext::WukHealthState::Unknown: return "Unknown";
    case DataContext::WukHealthState::Ok: return "Ok";
    case DataContext::WukHealthState::NotMonitored: return "NotMonitored";
    case DataContext::WukHealthState::Stale: return "Stale";
    case DataContext::WukHealthState::Fault: return "Fault";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

}  // namespace pov
