// qeM5PosEst's row of the unit table.
#include "m5posest.hpp"

namespace qe::m5posest {
namespace {

const ::qe::measest::UnitTable& Table() {
  static const ::qe::measest::UnitTable table = {
      QE_MEASEST_ROW_NAMES(M5POS, "m5pos"),
      .debugText = {.label = "M5Pos = ", .suffix = "", .level = log4cplus::TRACE_LOG_LEVEL, .beforeReadTime = false},
      .switches = {.pauseBeforeRead = true,
                   .publishValueRead = false,
                   .mirrorStateVariable = true,
                   .measurementMirror = ::qe::measest::MeasurementMirror::AsDouble},
  };
  return table;
}

}  // namespace
}  // namespace qe::m5posest

template <>
const qe::measest::UnitTable& qe::measest::TableOf<qe::measest::M5PosTopics>() {
  return qe::m5posest::Table();
}
