// qeM5PosEst: the measurement estimator of the m5pos unit.
#include <gan/frame/DaemonMain.hpp>

#include "m5posest.hpp"

int main(int argc, char** argv) {
  return gan::frame::DaemonMain<qe::m5posest::DataContext, qe::m5posest::ActionMgr>(
      argc, argv, qe::m5posest::CONFIG_DEFAULT_MODNAME, &qe::m5posest::GetLogger);
}
