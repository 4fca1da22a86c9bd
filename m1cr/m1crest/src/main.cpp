// qeM1crEst: the measurement estimator of the m1cr unit.
#include <pov/daemonMain.hpp>

#include "m1crest.hpp"

int main(int argc, char** argv) {
  return pov::DaemonMain<qe::m1crest::DataContext, qe::m1crest::ActionMgr>(
      argc, argv, qe::m1crest::CONFIG_DEFAULT_MODNAME, &qe::m1crest::GetLogger);
}
