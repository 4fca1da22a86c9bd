// qeAuxEst's row of the unit table.
#include "auxest.hpp"

namespace qe::auxest {
namespace {

const ::qe::measest::UnitTable& Table() {
  // The auxiliaries' state variable stays out of the database; their
  // measurement goes in as a flag.
  static const ::qe::measest::UnitTable table = {
      QE_MEASEST_ROW_NAMES(AUX, "aux"),
      .debugText = {.label = "\nSensors:  Sensor = ", .suffix = "\n", .level = log4cplus::DEBUG_LOG_LEVEL, .beforeReadTime = true},
      .switches = {.pauseBeforeRead = false,
                   .publishValueRead = true,
                   .mirrorStateVariable = false,
                   .measurementMirror = ::qe::measest::MeasurementMirror::AsBool},
  };
  return table;
}

}  // namespace
}  // namespace qe::auxest

template <>
const qe::measest::UnitTable& qe::measest::TableOf<qe::measest::AuxTopics>() {
  return qe::auxest::Table();
}
