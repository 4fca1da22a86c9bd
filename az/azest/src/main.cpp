// qeAzEst: the measurement estimator of the az unit.
#include <gan/frame/DaemonMain.hpp>

#include "azest.hpp"

int main(int argc, char** argv) {
  return gan::frame::DaemonMain<qe::azest::DataContext, qe::azest::ActionMgr>(
      argc, argv, qe::azest::CONFIG_DEFAULT_MODNAME, &qe::azest::GetLogger);
}
