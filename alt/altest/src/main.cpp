// qeAltEst: the measurement estimator of the alt unit.
#include <gan/frame/DaemonMain.hpp>

#include "altest.hpp"

int main(int argc, char** argv) {
  return gan::frame::DaemonMain<qe::altest::DataContext, qe::altest::ActionMgr>(
      argc, argv, qe::altest::CONFIG_DEFAULT_MODNAME, &qe::altest::GetLogger);
}
