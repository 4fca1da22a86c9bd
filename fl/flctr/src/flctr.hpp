/*
 * Declares the fl unit controller for the generic unit controller: two request events, SetFlow and
 * SetAir, that carry a string, and one topic event for the FlSv state variable. Unit binds these
 * to the service, the state variable type and the two classes below. A service call on FlCmdsImpl
 * posts the request event of the same name, and the ActionsControl member of that name replies to
 * it. An incoming FlSv topic goes to UpdateFlSv.
 */
#pragma once
// qeFlCtr: the fl unit controller's (air and flow settings) unit table.
#include <array>
#include <string>

#include <gan/frame/ModuleLogger.hpp>
#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/FlSv.hpp>
#include <tessel/context.hpp>
#include <unitctr/UnitController.hpp>

namespace FlCtrEvents {
// Both request events must also be listed in Unit::RequestEvents.
QE_UNITCTR_REQUEST_EVENT(FlCtrEvents, SetFlow, std::string);
QE_UNITCTR_REQUEST_EVENT(FlCtrEvents, SetAir, std::string);
QE_UNITCTR_TOPIC_EVENT(FlCtrEvents, FlSv);
}  // namespace FlCtrEvents

namespace qe::flctr {

// The key, name and two number strings repeat those in the fl estimator's unit names, so change
// both together.
QE_UNITCTR_DEFAULTS("flctr", "qeFlCtr", FL, "fl", "12351", "12352");

class FlCmdsImpl;
class ActionsControl;

struct Unit : Identity {
  using Sv = qeif::FlSv;
  using SvEvent = FlCtrEvents::FlSv;
  using Service = qeif::AsyncFlCmds;
  using CmdsImpl = FlCmdsImpl;
  using Actions = ActionsControl;
  static constexpr const char* SERVICE_NAME = "FlCmds";
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  using RequestEvents = unitctr::RequestEvents<FlCtrEvents::SetFlow, FlCtrEvents::SetAir>;
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

// The unit's action group, one member per action.
class ActionsControl : public unitctr::ActionsControl<Unit> {
 public:
  using unitctr::ActionsControl<Unit>::ActionsControl;

  void UpdateFlSv(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    UpdateSv(ctx, "Received FlSv topic: value = ", "FlSv event has no associated payload!");
  }
  void SetFlow(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<FlCtrEvents::SetFlow>(ctx, "SetFlow event has no associated request!");
  }
  void SetAir(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<FlCtrEvents::SetAir>(ctx, "SetAir event has no associated request!");
  }

  // The actions in the order they are registered.
  static std::array<unitctr::ActionEntry<ActionsControl>, 3> RegistrationOrder() {
    // The array size must equal the number of entries: an extra entry fails to compile, and a
    // missing one leaves a null member pointer.
    return {{
        {"ActionsControl.UpdateFlSv", &ActionsControl::UpdateFlSv},
        {"ActionsControl.SetFlow", &ActionsControl::SetFlow},
        {"ActionsControl.SetAir", &ActionsControl::SetAir},
    }};
  }
};

class FlCmdsImpl : public qeif::AsyncFlCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit FlCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> SetFlow(const std::string& flow) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<FlCtrEvents::SetFlow>("SetFlow to ", flow);
  }
  kor::vux::future<std::string> SetAir(const std::string& air) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<FlCtrEvents::SetAir>("SetAir to ", air);
  }
};

}  // namespace qe::flctr
