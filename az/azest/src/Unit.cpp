// qeAzEst's row of the unit table.
#include "azest.hpp"

namespace qe::azest {
namespace {

const ::qe::measest::UnitTable& Table() {
  // The table is a function-local static, built on the first call, so every caller gets the same
  // object. Az pauses before each read and mirrors its measurement as a double.
  static const ::qe::measest::UnitTable table = {
      QE_MEASEST_ROW_NAMES(AZ, "az"),
      .debugText = {.label = "Az = ", .suffix = "", .level = log4cplus::DEBUG_LOG_LEVEL, .beforeReadTime = true},
      .switches = {.pauseBeforeRead = true,
                   .publishValueRead = false,
                   .mirrorStateVariable = true,
                   .measurementMirror = ::qe::measest::MeasurementMirror::AsDouble},
  };
  return table;
}

}  // namespace
}  // namespace qe::azest

// This specialisation ties AzTopics to the az table for the generic estimator.
template <>
const qe::measest::UnitTable& qe::measest::TableOf<qe::measest::AzTopics>() {
  return qe::azest::Table();
}
