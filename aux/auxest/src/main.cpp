// qeAuxEst: the measurement estimator of the aux unit.
#include <pov/daemonMain.hpp>

#include "auxest.hpp"

int main(int argc, char** argv) {
  return pov::DaemonMain<qe::auxest::DataContext, qe::auxest::ActionMgr>(
      argc, argv, qe::auxest::CONFIG_DEFAULT_MODNAME, &qe::auxest::GetLogger);
}
