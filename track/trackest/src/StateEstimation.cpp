/*
 * Decides per cycle whether the mount is in error, idle, slewing or tracking, from one axis
 * telegram and the history of the previous decision. Ideal velocities come from the change in
 * Pos_Ideal over TAI time since the last stored decision, so Estimate must be called once per
 * cycle, in order. The history is cleared whenever either axis's first flag is false.
 */
#include "StateEstimation.hpp"

#include <cmath>
#include <limits>

#include <nilo/TaiClock.hpp>

#include "Logger.hpp"

namespace qe::trackest {

namespace {

std::int64_t taiNow() { return nilo::TaiClock::now().time_since_epoch().count(); }

constexpr double kNanoPerSec = 1e9;

// Within the threshold only when the difference is a number no larger than
// it: NaN exceeds every threshold.
bool exceeds(double difference, double threshold) { return !(std::fabs(difference) <= threshold); }

}  // namespace

StateEstimation::StateEstimation(double posErrThreshold, double velErrThreshold, Clock clock)
    : posErrThreshold_(posErrThreshold),
      velErrThreshold_(velErrThreshold),
      clock_(clock != nullptr ? clock : &taiNow) {
  QE_FRAME_TRACE(GetLogger());
}

StateEstimation::~StateEstimation() { QE_FRAME_TRACE(GetLogger()); }

void StateEstimation::Estimate(bool ok, AzAlt_Status_Measurement telegram, std::string& state) {
  QE_FRAME_TRACE(GetLogger());
  // Error is set first so an early return after a failed read leaves it; the clock is read even in
  // that case.
  state = NOT_OPERATIONAL_ERROR;
  const double now = static_cast<double>(clock_());
  if (!ok) return;

  state = OPERATIONAL_IDLE;
  const s_Axis_Status_Measurement& alt = telegram.Alt;
  const s_Axis_Status_Measurement& az = telegram.Az;
  if (!alt.Axis_Status_DummyA || !az.Axis_Status_DummyA) {
    lastTime_ = 0.0;
    lastIdealAlt_ = 0.0;
    lastIdealAz_ = 0.0;
    return;
  }

  double velAlt = std::numeric_limits<double>::infinity();
  double velAz = std::numeric_limits<double>::infinity();
  // Equal time stamps would divide by zero; the velocities then stay infinite, which exceeds any
  // finite threshold and so gives slewing.
  if (now != lastTime_) {
    const double dt = (now - lastTime_) / kNanoPerSec;  // s
    velAlt = (alt.Pos_Ideal - lastIdealAlt_) / dt;
    velAz = (az.Pos_Ideal - lastIdealAz_) / dt;
  }

  // A lastTime_ of 0 means no history, so the first cycle after a reset is always slewing.
  // Example: Pos_Actual 0.50002 and Pos_Ideal 0.5 differ by 2e-05, within the default 5e-05.
  const bool slewing = lastTime_ == 0.0 || exceeds(alt.Pos_Actual - alt.Pos_Ideal, posErrThreshold_) ||
                       exceeds(az.Pos_Actual - az.Pos_Ideal, posErrThreshold_) ||
                       exceeds(static_cast<double>(alt.Vel_Actual) - velAlt, velErrThreshold_) ||
                       exceeds(static_cast<double>(az.Vel_Actual) - velAz, velErrThreshold_);
  state = slewing ? OPERATIONAL_SLEWING : OPERATIONAL_TRACKING;

  lastIdealAlt_ = alt.Pos_Ideal;
  lastIdealAz_ = az.Pos_Ideal;
  lastTime_ = now;
}

}  // namespace qe::trackest
