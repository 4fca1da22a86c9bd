#pragma once
// qeAzCtr: the azimuth axis controller's unit table.
#include <string>
#include <tuple>

#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/AzSv.hpp>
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

struct Unit : Identity {
  using Sv = qeif::AzSv;
  using SvEvent = AzCtrEvents::AzSv;
  using Service = qeif::AsyncAzCmds;
  using CmdsImpl = AzCmdsImpl;
  static constexpr const char* SERVICE_NAME = "AzCmds";
  static constexpr unitctr::SvAction SV_ACTION{"ActionsControl.UpdateAzSv", "Received AzSv topic: value = ",
                                               "AzSv event has no associated payload!",
                                               unitctr::SvActionOrder::First};
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  static auto Commands() {
    using unitctr::Command;
    return std::make_tuple(
        Command<AzCtrEvents::Reset>{"ActionsControl.Reset", "Reset event has no associated request!"},
        Command<AzCtrEvents::InitEncoders>{"ActionsControl.InitEncoders",
                                           "InitEncoders event has no associated request!"},
        Command<AzCtrEvents::Move>{"ActionsControl.Move", "Move event has no associated request!"},
        Command<AzCtrEvents::MoveVelocity>{"ActionsControl.MoveVelocity",
                                           "MoveVelocity event has no associated request!"});
  }
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionsControl = unitctr::ActionsControl<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

class AzCmdsImpl : public qeif::AsyncAzCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit AzCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> Reset() override { return Post<AzCtrEvents::Reset>("Reset"); }
  kor::vux::future<std::string> InitEncoders() override { return Post<AzCtrEvents::InitEncoders>("InitEncoders"); }
  kor::vux::future<std::string> Move(double position) override { return Post<AzCtrEvents::Move>("Move to ", position); }
  kor::vux::future<std::string> MoveVelocity(double velocity) override {
    return Post<AzCtrEvents::MoveVelocity>("Velocity ", velocity);
  }
};

}  // namespace qe::azctr
