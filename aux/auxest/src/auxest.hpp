#pragma once
// qeAuxEst: the measurement estimator built for the aux unit. Its names; the
// program is the generic estimator (measest) built for its topic types
// qelcsif::AuxMeasurements and qeif::AuxSv.
#include <string>
#include <vector>

#include <measest/unitNames.hpp>

namespace qe::auxest {

QE_PROGRAM_DEFAULTS("auxest", "qeAuxEst", "12081");
QE_MEASEST_UNIT_NAMES(AUX, "aux", "12349", "12350");
inline const std::vector<std::string> KEY_MON_LCS_AUX_ATTRIBUTES = ::qe::measest::LCS_HEXAPOD_ATTRIBUTES;
QE_MEASEST_UNIT_CLASSES(AuxTopics, Aux, Aux);

}  // namespace qe::auxest
