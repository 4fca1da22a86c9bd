// qeAzEst: the measurement estimator of the az unit.
#include <pov/daemonMain.hpp>

#include "azest.hpp"

int main(int argc, char** argv) {
  return pov::DaemonMain<qe::azest::DataContext, qe::azest::ActionMgr>(
      argc, argv, qe::azest::CONFIG_DEFAULT_MODNAME, &qe::azest::GetLogger);
}
