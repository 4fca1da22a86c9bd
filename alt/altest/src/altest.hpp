#pragma once
// qeAltEst: the measurement estimator built for the alt unit. Its names; the
// program is the generic estimator (measest) built for its topic types
// qelcsif::AltMeasurements and qeif::AltSv.
#include <string>
#include <vector>

#include <measest/unitNames.hpp>

namespace qe::altest {

QE_PROGRAM_DEFAULTS("altest", "qeAltEst", "12081");
QE_MEASEST_UNIT_NAMES(ALT, "alt", "12345", "12346");
inline const std::vector<std::string> KEY_MON_LCS_ALT_ATTRIBUTES = ::qe::measest::LCS_HEXAPOD_ATTRIBUTES;
QE_MEASEST_UNIT_CLASSES(AltTopics, Alt, Alt);

}  // namespace qe::altest
