// qeAltEst: the measurement estimator of the alt unit.
#include <pov/daemonMain.hpp>

#include "altest.hpp"

int main(int argc, char** argv) {
  return pov::DaemonMain<qe::altest::DataContext, qe::altest::ActionMgr>(
      argc, argv, qe::altest::CONFIG_DEFAULT_MODNAME, &qe::altest::GetLogger);
}
