// qeM5PosEst: the measurement estimator of the m5pos unit.
#include <pov/daemonMain.hpp>

#include "m5posest.hpp"

int main(int argc, char** argv) {
  return pov::DaemonMain<qe::m5posest::DataContext, qe::m5posest::ActionMgr>(
      argc, argv, qe::m5posest::CONFIG_DEFAULT_MODNAME, &qe::m5posest::GetLogger);
}
