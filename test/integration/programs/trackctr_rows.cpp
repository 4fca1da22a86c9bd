// The track controller's row.
#include "programTestSupport.hpp"
#include "track/trackctr/src/Activities.hpp"
#include "track/trackctr/src/Program.hpp"

namespace qe::programtest {

std::vector<Daemon> TrackController() {
  namespace p = qe::trackctr;
  // A single row, the name qeTrackCtr paired with a lambda, so Observe on the trackctr types runs
  // only when that factory is called.
  return {{"qeTrackCtr", [] { return Observe<p::Program, p::DataContext, p::ActionMgr>("trackctr"); }}};
}

}  // namespace qe::programtest
