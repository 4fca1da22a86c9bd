#pragma once
// qeAltCtr: the altitude axis controller's unit table.
#include <array>
#include <string>

#include <gan/frame/ModuleLogger.hpp>
#include <qeif/AltSv.hpp>
#include <qeif/AsyncUnitCmds.hpp>
#include <tessel/context.hpp>
#include <unitctr/UnitController.hpp>

namespace AltCtrEvents {
QE_UNITCTR_REQUEST_EVENT(AltCtrEvents, Reset, void);
QE_UNITCTR_REQUEST_EVENT(AltCtrEvents, InitEncoders, void);
QE_UNITCTR_REQUEST_EVENT(AltCtrEvents, Move, double);
QE_UNITCTR_REQUEST_EVENT(AltCtrEvents, MoveVelocity, double);
QE_UNITCTR_TOPIC_EVENT(AltCtrEvents, AltSv);
}  // namespace AltCtrEvents

namespace qe::altctr {

QE_UNITCTR_DEFAULTS("altctr", "qeAltCtr", ALT, "alt", "12345", "12346");

class AltCmdsImpl;
class ActionsControl;

struct Unit : Identity {
  using Sv = qeif::AltSv;
  using SvEvent = AltCtrEvents::AltSv;
  using Service = qeif::AsyncAltCmds;
  using CmdsImpl = AltCmdsImpl;
  using Actions = ActionsControl;
  static constexpr const char* SERVICE_NAME = "AltCmds";
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  using RequestEvents = unitctr::RequestEvents<AltCtrEvents::Reset, AltCtrEvents::InitEncoders,
                                               AltCtrEvents::Move, AltCtrEvents::MoveVelocity>;
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

// The unit's action group, one member per action.
class ActionsControl : public unitctr::ActionsControl<Unit> {
 public:
  using unitctr::ActionsControl<Unit>::ActionsControl;

  void UpdateAltSv(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    UpdateSv(ctx, "Received AltSv topic: value = ", "AltSv event has no associated payload!");
  }
  void Reset(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AltCtrEvents::Reset>(ctx, "Reset event has no associated request!");
  }
  void InitEncoders(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AltCtrEvents::InitEncoders>(ctx, "InitEncoders event has no associated request!");
  }
  void Move(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AltCtrEvents::Move>(ctx, "Move has no associated request!");
  }
  void MoveVelocity(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AltCtrEvents::MoveVelocity>(ctx, "MoveVelocity event has no associated request!");
  }

  // The actions in the order they are registered.
  static std::array<unitctr::ActionEntry<ActionsControl>, 5> RegistrationOrder() {
    return {{
        {"ActionsControl.UpdateAltSv", &ActionsControl::UpdateAltSv},
        {"ActionsControl.Reset", &ActionsControl::Reset},
        {"ActionsControl.InitEncoders", &ActionsControl::InitEncoders},
        {"ActionsControl.Move", &ActionsControl::Move},
        {"ActionsControl.MoveVelocity", &ActionsControl::MoveVelocity},
    }};
  }
};

class AltCmdsImpl : public qeif::AsyncAltCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit AltCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> Reset() override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AltCtrEvents::Reset>("Reset");
  }
  kor::vux::future<std::string> InitEncoders() override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AltCtrEvents::InitEncoders>("InitEncoders");
  }
  kor::vux::future<std::string> Move(double position) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AltCtrEvents::Move>("Move to ", position);
  }
  kor::vux::future<std::string> MoveVelocity(double velocity) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AltCtrEvents::MoveVelocity>("Velocity ", velocity);
  }
};

}  // namespace qe::altctr
