#pragma once
// The track state decision: from each axis's first status flag and the axes'
// position and velocity errors, the mount is idle, slewing or tracking.
#include <cstdint>
#include <string>

#include <QE_GAN_Interface.h>

namespace qe::trackest {

class StateEstimation {
 public:
  // TAI time points in ns since 1970-01-01 TAI; the default reads nilo::TaiClock.
  using Clock = std::int64_t (*)();

  // posErrThreshold: rad; velErrThreshold: rad/s.
  StateEstimation(double posErrThreshold, double velErrThreshold, Clock clock = nullptr);
  virtual ~StateEstimation();

  // Decides the state of one cycle. ok: the cycle's read succeeded; telegram:
  // the axis status of both axes (azimuth record first). state receives one
  // of "NotOperational::Error", "Operational::Idle", "Operational::Slewing",
  // "Operational::Tracking".
  //
  // The ideal velocity of an axis is the change of its Pos_Ideal since the
  // last compared decision divided by the TAI time between the two decisions,
  // in seconds, so that it compares with Vel_Actual (rad/s). A position or
  // velocity error that is NaN counts as exceeding its threshold: a mount
  // whose status cannot be judged is never reported as tracking.
  void Estimate(bool ok, AzAlt_Status_Measurement telegram, std::string& state);

 private:
  double posErrThreshold_;  // rad
  double velErrThreshold_;  // rad/s
  double lastIdealAlt_ = 0.0;  // rad
  double lastIdealAz_ = 0.0;   // rad
  double lastTime_ = 0.0;      // TAI ns; 0 = no history
  Clock clock_;
};

}  // namespace qe::trackest
