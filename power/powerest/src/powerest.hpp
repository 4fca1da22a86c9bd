#pragma once
// qePowerEst: the measurement estimator built for the power unit. Its names; the
// program is the generic estimator (measest) built for its topic types
// qelcsif::PowerMeasurements and qeif::PowerSv.
#include <string>
#include <vector>

#include <measest/unitNames.hpp>

namespace qe::powerest {

QE_PROGRAM_DEFAULTS("powerest", "qePowerEst", "12081");
QE_MEASEST_UNIT_NAMES(POWER, "power", "12357", "12358");
inline const std::vector<std::string> KEY_MON_LCS_POWER_ATTRIBUTES = ::qe::measest::LCS_HEXAPOD_ATTRIBUTES;
QE_MEASEST_UNIT_CLASSES(PowerTopics, Power, Power);

}  // namespace qe::powerest
