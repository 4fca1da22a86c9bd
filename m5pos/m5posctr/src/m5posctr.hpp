#pragma once
// qeM5PosCtr: the M5 unit controller's unit table. It follows the M5 state
// variable like the others, but has no action for it: its state chart lets
// the topic event go unhandled.
#include <array>
#include <string>

#include <gan/frame/ModuleLogger.hpp>
#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/M5PosSv.hpp>
#include <tessel/context.hpp>
#include <unitctr/UnitController.hpp>

namespace M5PosCtrEvents {
QE_UNITCTR_REQUEST_EVENT(M5PosCtrEvents, Move, std::string);
QE_UNITCTR_REQUEST_EVENT(M5PosCtrEvents, SetPosition, double);
QE_UNITCTR_TOPIC_EVENT(M5PosCtrEvents, M5PosSv);
}  // namespace M5PosCtrEvents

namespace qe::m5posctr {

QE_UNITCTR_DEFAULTS("m5posctr", "qeM5PosCtr", M5POS, "m5pos", "12355", "12356");

class M5PosCmdsImpl;
class ActionsControl;

struct Unit : Identity {
  using Sv = qeif::M5PosSv;
  using SvEvent = M5PosCtrEvents::M5PosSv;
  using Service = qeif::AsyncM5PosCmds;
  using CmdsImpl = M5PosCmdsImpl;
  using Actions = ActionsControl;
  static constexpr const char* SERVICE_NAME = "M5PosCmds";
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  using RequestEvents = unitctr::RequestEvents<M5PosCtrEvents::Move, M5PosCtrEvents::SetPosition>;
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

// The unit's action group, one member per action.
class ActionsControl : public unitctr::ActionsControl<Unit> {
 public:
  using unitctr::ActionsControl<Unit>::ActionsControl;

  void Move(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<M5PosCtrEvents::Move>(ctx, "Move event has no associated request!");
  }
  void SetPosition(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<M5PosCtrEvents::SetPosition>(ctx, "SetPosition event has no associated request!");
  }

  // The actions in the order they are registered.
  static std::array<unitctr::ActionEntry<ActionsControl>, 2> RegistrationOrder() {
    return {{
        {"ActionsControl.Move", &ActionsControl::Move},
        {"ActionsControl.SetPosition", &ActionsControl::SetPosition},
    }};
  }
};

class M5PosCmdsImpl : public qeif::AsyncM5PosCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit M5PosCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> Move(const std::string& position) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<M5PosCtrEvents::Move>("Move to ", position);
  }
  kor::vux::future<std::string> SetPosition(double position) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<M5PosCtrEvents::SetPosition>("SetPosition to ", position);
  }
};

}  // namespace qe::m5posctr
