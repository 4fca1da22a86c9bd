// qePowerEst: the measurement estimator of the power unit.
#include <pov/daemonMain.hpp>

#include "powerest.hpp"

int main(int argc, char** argv) {
  return pov::DaemonMain<qe::powerest::DataContext, qe::powerest::ActionMgr>(
      argc, argv, qe::powerest::CONFIG_DEFAULT_MODNAME, &qe::powerest::GetLogger);
}
