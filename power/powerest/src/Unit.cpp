// qePowerEst's row of the unit table.
#include "powerest.hpp"

namespace qe::powerest {
namespace {

const ::qe::measest::UnitTable& Table() {
  // Built once on the first call; every call returns the same table.
  static const ::qe::measest::UnitTable table = {
      QE_MEASEST_ROW_NAMES(POWER, "power"),
      .debugText = {.label = "Power = ", .suffix = "", .level = log4cplus::DEBUG_LOG_LEVEL, .beforeReadTime = false},
      .switches = {.pauseBeforeRead = true,
                   .publishValueRead = false,
                   .mirrorStateVariable = true,
                   .measurementMirror = ::qe::measest::MeasurementMirror::AsDouble},
  };
  return table;
}

}  // namespace
}  // namespace qe::powerest

// This specialization is how the generic estimator finds the power unit's table for PowerTopics.
template <>
const qe::measest::UnitTable& qe::measest::TableOf<qe::measest::PowerTopics>() {
  return qe::powerest::Table();
}
