#pragma once
// qeM1crEst: the measurement estimator built for the m1cr unit. Its names; the
// program is the generic estimator (measest) built for its topic types
// qelcsif::M1CrMeasurements and qeif::M1crSv.
#include <string>
#include <vector>

#include <measest/unitNames.hpp>

namespace qe::m1crest {

QE_PROGRAM_DEFAULTS("m1crest", "qeM1crEst", "12081");
QE_MEASEST_UNIT_NAMES(M1CR, "m1cr", "12353", "12354");
inline const std::vector<std::string> KEY_MON_LCS_M1CR_ATTRIBUTES = {"m1cr_position"};
QE_MEASEST_UNIT_CLASSES(M1crTopics, M1cr, M1Cr);

}  // namespace qe::m1crest
