/*
 * Builds the five-value track state variable for one cycle and copies it into a topic sample. The
 * tuple order (state, target alt, target az, current alt, current az) must match TRACK_SV_NAMES
 * and the std::get indices in FillTopic.
 */
#include "TrackSv.hpp"

#include <qeif/TrackSv.hpp>

#include "constants.hpp"

namespace qe::trackest {

TrackSv MakeTrackSv(double t0, bool ok, const std::string& state, const AzAlt_Status_Measurement& telegram) {
  TrackSv sv;
  sv.timestamp = t0;
  sv.quality = ok;
  sv.displayValue = state;
  // Ideal positions are the targets; actual positions are the current values.
  sv.values = {state, telegram.Alt.Pos_Ideal, telegram.Az.Pos_Ideal, telegram.Alt.Pos_Actual,
               telegram.Az.Pos_Actual};
  sv.SetParamsNames({TRACK_SV_NAMES[0], TRACK_SV_NAMES[1], TRACK_SV_NAMES[2], TRACK_SV_NAMES[3],
                     TRACK_SV_NAMES[4]});
  return sv;
}

void FillTopic(qeif::TrackSv& sample, const TrackSv& sv) {
  auto common = sample.getCommonSvParameters();
  common->setTimestamp(sv.timestamp);
  common->setValid(sv.quality);
  common->setDisplayValue(sv.displayValue);
  sample.setState(std::get<0>(sv.values));
  sample.setTargetAlt(std::get<1>(sv.values));
  sample.setTargetAz(std::get<2>(sv.values));
  sample.setCurrentAlt(std::get<3>(sv.values));
  sample.setCurrentAz(std::get<4>(sv.values));
}

}  // namespace qe::trackest
