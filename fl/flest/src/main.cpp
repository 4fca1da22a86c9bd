// qeFlEst: the measurement estimator of the fl unit.
#include <gan/frame/DaemonMain.hpp>

#include "flest.hpp"

int main(int argc, char** argv) {
  return gan::frame::DaemonMain<qe::flest::DataContext, qe::flest::ActionMgr>(
      argc, argv, qe::flest::CONFIG_DEFAULT_MODNAME, &qe::flest::GetLogger);
}
