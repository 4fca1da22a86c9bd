// The seven builds of the measurement estimator.
#include "altest.hpp"
#include "auxest.hpp"
#include "azest.hpp"
#include "flest.hpp"
#include "m1crest.hpp"
#include "m5posest.hpp"
#include "powerest.hpp"
#include "programTestSupport.hpp"

namespace qe::programtest {

// Gives one row per measurement-estimator build, pairing the program name with the module name
// whose logger Capture listens on and with the three frame types the observation builds.
std::vector<Daemon> MeasurementEstimators() {
  using namespace qe;
  // The order of rows does not matter to the tests, which key them by program name in
  // ObservedDaemons; a name repeated in another family would make the later row replace this one.
  return {
      Row<powerest::Program, powerest::DataContext, powerest::ActionMgr>("qePowerEst", "powerest"),
      Row<m5posest::Program, m5posest::DataContext, m5posest::ActionMgr>("qeM5PosEst", "m5posest"),
      Row<auxest::Program, auxest::DataContext, auxest::ActionMgr>("qeAuxEst", "auxest"),
      Row<azest::Program, azest::DataContext, azest::ActionMgr>("qeAzEst", "azest"),
      Row<altest::Program, altest::DataContext, altest::ActionMgr>("qeAltEst", "altest"),
      Row<m1crest::Program, m1crest::DataContext, m1crest::ActionMgr>("qeM1crEst", "m1crest"),
      Row<flest::Program, flest::DataContext, flest::ActionMgr>("qeFlEst", "flest"),
  };
}

}  // namespace qe::programtest
