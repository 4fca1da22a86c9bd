#pragma once
// qeAzEst: the measurement estimator built for the az unit. Its names; the
// program is the generic estimator (measest) built for its topic types
// qelcsif::AzMeasurements and qeif::AzSv.
#include <string>
#include <vector>

#include <measest/unitNames.hpp>

namespace qe::azest {

QE_PROGRAM_DEFAULTS("azest", "qeAzEst", "12081");
QE_MEASEST_UNIT_NAMES(AZ, "az", "12347", "12348");
inline const std::vector<std::string> KEY_MON_LCS_AZ_ATTRIBUTES = {"encoder_position"};
QE_MEASEST_UNIT_CLASSES(AzTopics, Az, Az);

}  // namespace qe::azest
