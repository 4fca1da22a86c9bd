// qeTrackEst: the track state estimator.
#include <pov/daemonMain.hpp>

#include "Activities.hpp"

int main(int argc, char** argv) {
  return pov::DaemonMain<qe::trackest::DataContext, qe::trackest::ActionMgr>(
      argc, argv, qe::trackest::CONFIG_DEFAULT_MODNAME, &qe::trackest::GetLogger);
}
