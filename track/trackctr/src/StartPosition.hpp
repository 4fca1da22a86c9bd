#pragma once
// Where a new preset starts: the one rule by which both the preset guard and
// the control loop's first cycle of a preset choose the azimuth turn of the
// target's position, so that a preset the guard accepts is not stopped by
// the loop for lying out of the tracking limits on its first cycle.
#include <numbers>

#include "CoordPointing.hpp"

namespace qe::trackctr {

// Of the positions of `observed` one turn apart in azimuth, the one nearest
// the azimuth commanded last when it lies within the chain's tracking
// limits; else the nearest one on the other side of the commanded azimuth
// when that one lies within them; else the nearest one (which the caller
// then finds out of the limits).
inline nilo::fyr::HorizonPositionVam StartPosition(const CoordPointing& chain,
                                                   const nilo::fyr::LocalEquatorialPosition& observed,
                                                   const nilo::fyr::HorizonPositionVam& commanded) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const nilo::fyr::HorizonPositionVam nearest = chain.ObservedToAltAz(observed, commanded, false);
  if (chain.IsWithinTrackingLimits(nearest)) return nearest;
  const double az = nearest.GetAz();
  const nilo::fyr::HorizonPositionVam other(nearest.GetAlt(),
                                            nilo::fyr::Radians(az > commanded.GetAz() ? az - kTwoPi : az + kTwoPi));
  if (chain.IsWithinTrackingLimits(other)) return other;
  return nearest;
}

}  // namespace qe::trackctr
