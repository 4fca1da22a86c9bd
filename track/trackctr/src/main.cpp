// qeTrackCtr: the track controller.
#include <memory>

#include <gan/frame/DaemonMain.hpp>
#include <gan/frame/RecordingRefusals.hpp>
#include <pov/tix/serviceRegistration.hpp>

#include "Activities.hpp"
#include "Events.hpp"
#include "TrackCmdsImpl.hpp"

namespace qe::trackctr {
namespace {

// The command service "TrackCmds": built once Init succeeded (a request its
// decoding refuses is recorded), a default reject reply for each request
// event, served when the application has a request replier (otherwise the
// daemon runs without commands).
struct TrackCmdsService {
  template <typename APP>
  static void Register(APP& app, const gan::frame::DaemonOptions& options) {
    auto service = std::make_shared<gan::frame::RecordingRefusals<TrackCmdsImpl>>(static_cast<pov::SMAdapter&>(app));
    app.template RegisterDefaultRequestRejectHandler<TrackCtrEvents::Preset>();
    app.template RegisterDefaultRequestRejectHandler<TrackCtrEvents::SkyOffset>();
    app.template RegisterDefaultRequestRejectHandler<TrackCtrEvents::VelocityOffset>();
    app.template RegisterDefaultRequestRejectHandler<TrackCtrEvents::SetTargetAltAz>();
    app.template RegisterDefaultRequestRejectHandler<TrackCtrEvents::SetPointingPosition>();
    app.template RegisterDefaultRequestRejectHandler<TrackCtrEvents::SetPointingOffset>();
    app.template RegisterDefaultRequestRejectHandler<TrackCtrEvents::SetObservingWavelength>();
    app.template RegisterDefaultRequestRejectHandler<TrackCtrEvents::Stop>();
    if (auto* replier = app.GetReplier()) {
      replier->template RegisterService<qeif::AsyncTrackCmds>(options.serviceName, service);
    }
  }
};

}  // namespace
}  // namespace qe::trackctr

int main(int argc, char** argv) {
  using namespace qe::trackctr;
  return gan::frame::DaemonMain<DataContext, ActionMgr, TrackCmdsService>(
      argc, argv, CONFIG_DEFAULT_MODNAME, &GetLogger,
      gan::frame::DaemonOptions{"TrackCmds", "appl.Init() FAILED", true});
}
