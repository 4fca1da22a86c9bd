#pragma once
// qeAzCtr: the azimuth axis controller's unit table.
#include <array>
#include <string>

#include <gan/frame/ModuleLogger.hpp>
#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/AzSv.hpp>
#include <tessel/context.hpp>
#include <unitctr/UnitController.hpp>

namespace AzCtrEvents {
QE_UNITCTR_REQUEST_EVENT(AzCtrEvents, Reset, void);
QE_UNITCTR_REQUEST_EVENT(AzCtrEvents, InitEncoders, void);
QE_UNITCTR_REQUEST_EVENT(AzCtrEvents, Move, double);
QE_UNITCTR_REQUEST_EVENT(AzCtrEvents, MoveVelocity, double);
QE_UNITCTR_TOPIC_EVENT(AzCtrEvents, AzSv);
}  // namespace AzCtrEvents

namespace qe::azctr {

QE_UNITCTR_DEFAULTS("azctr", "qeAzCtr", AZ, "az", "12347", "12348");

class AzCmdsImpl;
class ActionsControl;

struct Unit : Identity {
  using Sv = qeif::AzSv;
  using SvEvent = AzCtrEvents::AzSv;
  using Service = qeif::AsyncAzCmds;
  using CmdsImpl = AzCmdsImpl;
  using Actions = ActionsControl;
  static constexpr const char* SERVICE_NAME = "AzCmds";
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  using RequestEvents = unitctr::RequestEvents<AzCtrEvents::Reset, AzCtrEvents::InitEncoders,
                                               AzCtrEvents::Move, AzCtrEvents::MoveVelocity>;
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

// The unit's action group, one member per action.
class ActionsControl : public unitctr::ActionsControl<Unit> {
 public:
  using unitctr::ActionsControl<Unit>::ActionsControl;

  void UpdateAzSv(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    UpdateSv(ctx, "Received AzSv topic: value = ", "AzSv event has no associated payload!");
  }
  void Reset(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AzCtrEvents::Reset>(ctx, "Reset event has no associated request!");
  }
  void InitEncoders(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AzCtrEvents::InitEncoders>(ctx, "InitEncoders event has no associated request!");
  }
  void Move(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AzCtrEvents::Move>(ctx, "Move event has no associated request!");
  }
  void MoveVelocity(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    Reply<AzCtrEvents::MoveVelocity>(ctx, "MoveVelocity event has no associated request!");
  }

  // The actions in the order they are registered.
  static std::array<unitctr::ActionEntry<ActionsControl>, 5> RegistrationOrder() {
    return {{
        {"ActionsControl.UpdateAzSv", &ActionsControl::UpdateAzSv},
        {"ActionsControl.Reset", &ActionsControl::Reset},
        {"ActionsControl.InitEncoders", &ActionsControl::InitEncoders},
        {"ActionsControl.Move", &ActionsControl::Move},
        {"ActionsControl.MoveVelocity", &ActionsControl::MoveVelocity},
    }};
  }
};

class AzCmdsImpl : public qeif::AsyncAzCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit AzCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> Reset() override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AzCtrEvents::Reset>("Reset");
  }
  kor::vux::future<std::string> InitEncoders() override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AzCtrEvents::InitEncoders>("InitEncoders");
  }
  kor::vux::future<std::string> Move(double position) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AzCtrEvents::Move>("Move to ", position);
  }
  kor::vux::future<std::string> MoveVelocity(double velocity) override {
    QE_FRAME_TRACE(GetLogger());
    return Post<AzCtrEvents::MoveVelocity>("Velocity ", velocity);
  }
};

}  // namespace qe::azctr
