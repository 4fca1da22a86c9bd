#include "AxisStatusSubscriber.hpp"

#include <sstream>

#include <ringcast.h>

#include "constants.hpp"

namespace qe::trackest {

namespace {
constexpr uint32_t kTelegramSize = sizeof(AzAlt_Status_Measurement);
}

AxisStatusSubscriber::SubscribeResult AxisStatusSubscriber::Subscribe(const std::string& segment) {
  Unsubscribe();
  poolbay_id* handle = poolbay_memopen(segment.c_str(), ringcast_buffersize(1, kTelegramSize));
  if (handle == nullptr) return SubscribeResult::OpenFailed;
  // The buffer has one subscriber: initialising it under another one would
  // corrupt both, so a second subscriber is refused here.
  if (poolbay_memlock_exclusive(handle) != 0) {
    poolbay_memclose(handle);
    return SubscribeResult::InUse;
  }
  handle_ = handle;
  base_ = poolbay_membase(handle);
  ringcast_subinit(base_, 1, kTelegramSize, SUBSCRIBER_TIMEOUT_CYCLES);
  return SubscribeResult::Subscribed;
}

const char* AxisStatusSubscriber::Read(AzAlt_Status_Measurement& dst) {
  if (base_ == nullptr) return ringcast_fatal_consume;
  const char* result = ringcast_consume_copy(base_, &dst);
  if (result == ringcast_fatal_consume) {
    // The subscriber owns the buffer: after a poisoned read it sets the
    // buffer up anew, which drops the publisher; a live publisher connects
    // again by itself.
    ringcast_subexit(base_);
    ringcast_subinit(base_, 1, kTelegramSize, SUBSCRIBER_TIMEOUT_CYCLES);
  }
  return result;
}

void AxisStatusSubscriber::Unsubscribe() {
  if (handle_ == nullptr) return;
  ringcast_subexit(base_);
  poolbay_memclose(handle_);
  handle_ = nullptr;
  base_ = nullptr;
}

std::string PrintAxis(const std::string& label, const s_Axis_Status_Measurement& axis) {
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line.precision(14);
  line << label << " Axis_Status_DummyA " << (axis.Axis_Status_DummyA ? 1 : 0)
       << " Axis_Status_DummyB " << (axis.Axis_Status_DummyB ? 1 : 0) << " Fast_Time_Stamp "
       << axis.Fast_Time_Stamp << " Pos_Ideal " << axis.Pos_Ideal << " Pos_Traj " << axis.Pos_Traj
       << " Pos_Actual " << axis.Pos_Actual << " Pos_Error " << static_cast<double>(axis.Pos_Error);
  return line.str();
}

}  // namespace qe::trackest
