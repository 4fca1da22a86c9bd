// The track estimator's row.
#include "programTestSupport.hpp"
#include "track/trackest/src/Activities.hpp"
#include "track/trackest/src/Program.hpp"

namespace qe::programtest {

std::vector<Daemon> TrackEstimator() {
  namespace p = qe::trackest;
  // A single row, the name qeTrackEst paired with a lambda, so Observe on the trackest types runs
  // only when that factory is called.
  return {{"qeTrackEst", [] { return Observe<p::Program, p::DataContext, p::ActionMgr>("trackest"); }}};
}

}  // namespace qe::programtest
