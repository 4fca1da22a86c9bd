// qeAltEst's row of the unit table.
#include "altest.hpp"

namespace qe::altest {
namespace {

const ::qe::measest::UnitTable& Table() {
  // The altitude measurement stays out of the database.
  static const ::qe::measest::UnitTable table = {
      QE_MEASEST_ROW_NAMES(ALT, "alt"),
      .debugText = {.label = "Alt = ", .suffix = "", .level = log4cplus::DEBUG_LOG_LEVEL, .beforeReadTime = true},
      .switches = {.pauseBeforeRead = false,
                   .publishValueRead = false,
                   .mirrorStateVariable = true,
                   .measurementMirror = ::qe::measest::MeasurementMirror::None},
  };
  return table;
}

}  // namespace
}  // namespace qe::altest

template <>
const qe::measest::UnitTable& qe::measest::TableOf<qe::measest::AltTopics>() {
  return qe::altest::Table();
}
