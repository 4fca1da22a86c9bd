#pragma once
// The subscriber side of the axis status segment: the segment, its
// exclusive subscriber lock and the ringcast buffer the subscriber owns.
#include <string>

#include <QE_GAN_Interface.h>
#include <poolbay.h>

namespace qe::trackest {

class AxisStatusSubscriber {
 public:
  enum class SubscribeResult {
    Subscribed,
    OpenFailed,  // the segment cannot be opened, or exists with another size
    InUse,       // another subscriber holds the segment
  };

  AxisStatusSubscriber() = default;
  ~AxisStatusSubscriber() { Unsubscribe(); }
  AxisStatusSubscriber(const AxisStatusSubscriber&) = delete;
  AxisStatusSubscriber& operator=(const AxisStatusSubscriber&) = delete;

  // Opens the segment (creating it when missing), takes the subscriber lock
  // and initialises the buffer for one publisher of 944-byte telegrams.
  // Slow path: system calls.
  SubscribeResult Subscribe(const std::string& segment);

  // Copies the newest telegram into dst: nullptr on success (before the
  // first telegram, the zeroed one), else ringcast's failure text with dst
  // untouched. After ringcast_fatal_consume (a poisoned or inactive buffer)
  // the buffer is set up again, so a restarted publisher can connect; every
  // other failure leaves the subscription as it is.
  const char* Read(AzAlt_Status_Measurement& dst);

  // Takes the buffer down and closes the segment; nothing when not subscribed.
  void Unsubscribe();

  bool IsSubscribed() const { return handle_ != nullptr; }
  poolbay_id* Handle() const { return handle_; }
  void* Base() const { return base_; }

 private:
  poolbay_id* handle_ = nullptr;
  void* base_ = nullptr;
};

// One axis record as one line: the label, then the two flags (0/1),
// Fast_Time_Stamp, Pos_Ideal, Pos_Traj, Pos_Actual and Pos_Error, each
// after its name, 14 significant digits.
std::string PrintAxis(const std::string& label, const s_Axis_Status_Measurement& axis);

}  // namespace qe::trackest
