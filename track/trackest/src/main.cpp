// qeTrackEst: the track state estimator.
#include <gan/frame/DaemonMain.hpp>

#include "Activities.hpp"

int main(int argc, char** argv) {
  // DaemonMain gets the data context and action manager types, the default module name and the
  // logger accessor.
  return gan::frame::DaemonMain<qe::trackest::DataContext, qe::trackest::ActionMgr>(
      argc, argv, qe::trackest::CONFIG_DEFAULT_MODNAME, &qe::trackest::GetLogger);
}
