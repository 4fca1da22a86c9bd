// qeM1crEst: the measurement estimator of the m1cr unit.
#include <gan/frame/DaemonMain.hpp>

#include "m1crest.hpp"

int main(int argc, char** argv) {
  return gan::frame::DaemonMain<qe::m1crest::DataContext, qe::m1crest::ActionMgr>(
      argc, argv, qe::m1crest::CONFIG_DEFAULT_MODNAME, &qe::m1crest::GetLogger);
}
