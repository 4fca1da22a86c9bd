#pragma once
// qeM5PosEst: the measurement estimator built for the m5pos unit. Its names; the
// program is the generic estimator (measest) built for its topic types
// qelcsif::M5PosMeasurements and qeif::M5PosSv.
#include <string>
#include <vector>

#include <measest/unitNames.hpp>

namespace qe::m5posest {

QE_PROGRAM_DEFAULTS("m5posest", "qeM5PosEst", "12082");
QE_MEASEST_UNIT_NAMES(M5POS, "m5pos", "12355", "12356");
inline const std::vector<std::string> KEY_MON_LCS_M5POS_ATTRIBUTES = ::qe::measest::LCS_HEXAPOD_ATTRIBUTES;
QE_MEASEST_UNIT_CLASSES(M5PosTopics, M5Pos, M5Pos);

}  // namespace qe::m5posest
