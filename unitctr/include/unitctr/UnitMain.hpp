#pragma once
// main of a unit controller: the shared daemon start-up with the unit's
// command service. Included only by the programs' main.cpp (it brings in
// the start-up's heavy headers).
#include <memory>

#include <gan/frame/DaemonMain.hpp>
#include <gan/frame/RecordingRefusals.hpp>
#include <pov/tix/Replier.hpp>
#include <pov/tix/serviceRegistration.hpp>
#include <unitctr/UnitController.hpp>

namespace qe::unitctr {

// Called once Init has succeeded: the command implementation on the
// application (as its state-machine adapter; a request its decoding refuses
// is recorded, gan/frame/RecordingRefusals.hpp), the default reject handler of
// each request event in the unit's order (unless the unit registers none),
// and the service under its name when the application has a request
// replier. Without a replier the implementation is released at once.
template <class Unit>
struct CommandService {
  template <class APP>
  static void Register(APP& app, const gan::frame::DaemonOptions& options) {
    auto impl =
        std::make_shared<gan::frame::RecordingRefusals<typename Unit::CmdsImpl>>(static_cast<pov::SMAdapter&>(app));
    if constexpr (Unit::REGISTER_REJECT_HANDLERS) RegisterRejectHandlers(app, typename Unit::RequestEvents{});
    if (pov::tix::Replier* replier = app.GetReplier()) {
      replier->template RegisterService<typename Unit::Service>(
          options.serviceName, std::shared_ptr<typename Unit::Service>(std::move(impl)));
    }
  }

 private:
  template <class APP, class... E>
  static void RegisterRejectHandlers(APP& app, RequestEvents<E...> /*events*/) {
    (app.template RegisterDefaultRequestRejectHandler<E>(), ...);
  }
};

// Exit status: 0 after a normal end or a refused Init, 1 after an exception
// (logged at ERROR on the unit's logger).
template <class Unit>
int Main(int argc, char** argv) {
  return gan::frame::DaemonMain<DataContext<Unit>, ActionMgr<Unit>, CommandService<Unit>>(
      argc, argv, Unit::ModuleName(), &Unit::Logger,
      gan::frame::DaemonOptions{Unit::SERVICE_NAME, "", false});
}

}  // namespace qe::unitctr
