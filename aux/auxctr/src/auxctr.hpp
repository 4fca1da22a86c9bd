#pragma once
// qeAuxCtr: the auxiliaries controller's unit table. It registers no reject
// handler: a Light request that the state machine refuses is dropped, and
// the client receives an error reply (the broken reply promise).
#include <array>
#include <string>

#include <gan/frame/ModuleLogger.hpp>
#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/AuxSv.hpp>
#include <tessel/context.hpp>
#include <unitctr/UnitController.hpp>

namespace AuxCtrEvents {
QE_UNITCTR_REQUEST_EVENT(AuxCtrEvents, Light, bool);
QE_UNITCTR_TOPIC_EVENT(AuxCtrEvents, AuxSv);
}  // namespace AuxCtrEvents

namespace qe::auxctr {

QE_UNITCTR_DEFAULTS("auxctr", "qeAuxCtr", AUX, "aux", "12349", "12350");

class AuxCmdsImpl;
class ActionsControl;

struct Unit : Identity {
  using Sv = qeif::AuxSv;
  using SvEvent = AuxCtrEvents::AuxSv;
  using Service = qeif::AsyncAuxCmds;
  using CmdsImpl = AuxCmdsImpl;
  using Actions = ActionsControl;
  static constexpr const char* SERVICE_NAME = "AuxCmds";
  static constexpr bool REGISTER_REJECT_HANDLERS = false;
  using RequestEvents = unitctr::RequestEvents<AuxCtrEvents::Light>;
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

// The unit's action group, one member per action.
class ActionsControl : public unitctr::ActionsControl<Unit> {
 public:
  using unitctr::ActionsControl<Unit>::ActionsControl;

  void UpdateAuxSv(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    UpdateSv(ctx, "Received AuxSv topic: value = ", "AuxSv event has no associated payload!");
  }
  void Light(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AuxCtrEvents::Light>(ctx, "Light event has no associated request!");
  }

  // The actions in the order they are registered.
  static std::array<unitctr::ActionEntry<ActionsControl>, 2> RegistrationOrder() {
    return {{
        {"ActionsControl.Light", &ActionsControl::Light},
        {"ActionsControl.UpdateAuxSv", &ActionsControl::UpdateAuxSv},
    }};
  }
};

class AuxCmdsImpl : public qeif::AsyncAuxCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit AuxCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> Light(bool on) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AuxCtrEvents::Light>("Set light to ", on);
  }
};

}  // namespace qe::auxctr
