#pragma once
// The track state variable as this program keeps it, and how one cycle's
// result becomes the state variable and the published topic sample.
#include <string>

#include <QE_GAN_Interface.h>
#include <gan/app/stateVariable.hpp>

namespace qeif {
class TrackSv;
}

namespace qe::trackest {

// Values: state text; target alt, target az, current alt, current az (rad).
using TrackSv = gan::app::StateVariable<std::string, double, double, double, double>;

// The state variable of one cycle: time stamp t0 (wall clock, s since the
// epoch), validity = the read's result, the state as display text and first
// value, the ideal positions of altitude and azimuth as the targets and their
// actual positions as the current values, the names of TRACK_SV_NAMES.
TrackSv MakeTrackSv(double t0, bool ok, const std::string& state, const AzAlt_Status_Measurement& telegram);

// Sets all eight items of a topic sample from the state variable.
void FillTopic(qeif::TrackSv& sample, const TrackSv& sv);

}  // namespace qe::trackest
