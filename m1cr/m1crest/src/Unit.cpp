// qeM1crEst's row of the unit table.
#include "m1crest.hpp"

namespace qe::m1crest {
namespace {

const ::qe::measest::UnitTable& Table() {
  static const ::qe::measest::UnitTable table = {
      QE_MEASEST_ROW_NAMES(M1CR, "m1cr"),
      .debugText = {.label = "M1CrPosition = ", .suffix = "", .level = log4cplus::DEBUG_LOG_LEVEL, .beforeReadTime = true},
      .switches = {.pauseBeforeRead = false,
                   .publishValueRead = false,
                   .mirrorStateVariable = true,
                   .measurementMirror = ::qe::measest::MeasurementMirror::AsDouble},
  };
  return table;
}

}  // namespace
}  // namespace qe::m1crest

template <>
const qe::measest::UnitTable& qe::measest::TableOf<qe::measest::M1crTopics>() {
  return qe::m1crest::Table();
}
