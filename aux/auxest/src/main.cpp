// qeAuxEst: the measurement estimator of the aux unit.
#include <gan/frame/DaemonMain.hpp>

#include "auxest.hpp"

int main(int argc, char** argv) {
  return gan::frame::DaemonMain<qe::auxest::DataContext, qe::auxest::ActionMgr>(
      argc, argv, qe::auxest::CONFIG_DEFAULT_MODNAME, &qe::auxest::GetLogger);
}
