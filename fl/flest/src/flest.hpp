#pragma once
// qeFlEst: the measurement estimator built for the fl unit. Its names; the
// program is the generic estimator (measest) built for its topic types
// qelcsif::FlMeasurements and qeif::FlSv.
#include <string>
#include <vector>

#include <measest/unitNames.hpp>

namespace qe::flest {

QE_PROGRAM_DEFAULTS("flest", "qeFlEst", "12081");
QE_MEASEST_UNIT_NAMES(FL, "fl", "12351", "12352");
inline const std::vector<std::string> KEY_MON_LCS_FL_ATTRIBUTES = {"pressure"};
QE_MEASEST_UNIT_CLASSES(FlTopics, Fl, Fl);

}  // namespace qe::flest
