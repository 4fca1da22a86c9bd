// qeFlEst's row of the unit table.
#include "flest.hpp"

namespace qe::flest {
namespace {

const ::qe::measest::UnitTable& Table() {
  // A function-local static is built once, on first use, so every lookup returns the same table.
  static const ::qe::measest::UnitTable table = {
      QE_MEASEST_ROW_NAMES(FL, "fl"),
      .debugText = {.label = " Pressure = ", .suffix = "\n", .level = log4cplus::DEBUG_LOG_LEVEL, .beforeReadTime = true},
      .switches = {.pauseBeforeRead = false,
                   .publishValueRead = true,
                   .mirrorStateVariable = true,
                   .measurementMirror = ::qe::measest::MeasurementMirror::AsDouble},
  };
  return table;
}

}  // namespace
}  // namespace qe::flest

// Gives the generic estimator the fl row when it asks for the table of FlTopics.
template <>
const qe::measest::UnitTable& qe::measest::TableOf<qe::measest::FlTopics>() {
  return qe::flest::Table();
}
