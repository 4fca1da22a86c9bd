// qePowerEst: the measurement estimator of the power unit.
#include <gan/frame/DaemonMain.hpp>

#include "powerest.hpp"

int main(int argc, char** argv) {
  return gan::frame::DaemonMain<qe::powerest::DataContext, qe::powerest::ActionMgr>(
      argc, argv, qe::powerest::CONFIG_DEFAULT_MODNAME, &qe::powerest::GetLogger);
}
