#pragma once
// qeAltCtr: the altitude axis controller's unit table.
#include <string>
#include <tuple>

#include <qeif/AltSv.hpp>
#include <qeif/AsyncUnitCmds.hpp>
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

struct Unit : Identity {
  using Sv = qeif::AltSv;
  using SvEvent = AltCtrEvents::AltSv;
  using Service = qeif::AsyncAltCmds;
  using CmdsImpl = AltCmdsImpl;
  static constexpr const char* SERVICE_NAME = "AltCmds";
  static constexpr unitctr::SvAction SV_ACTION{"ActionsControl.UpdateAltSv", "Received AltSv topic: value = ",
                                               "AltSv event has no associated payload!",
                                               unitctr::SvActionOrder::First};
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  static auto Commands() {
    using unitctr::Command;
    return std::make_tuple(
        Command<AltCtrEvents::Reset>{"ActionsControl.Reset", "Reset event has no associated request!"},
        Command<AltCtrEvents::InitEncoders>{"ActionsControl.InitEncoders",
                                            "InitEncoders event has no associated request!"},
        // Kept as it has always read (without "event").
        Command<AltCtrEvents::Move>{"ActionsControl.Move", "Move has no associated request!"},
        Command<AltCtrEvents::MoveVelocity>{"ActionsControl.MoveVelocity",
                                            "MoveVelocity event has no associated request!"});
  }
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionsControl = unitctr::ActionsControl<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

class AltCmdsImpl : public qeif::AsyncAltCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit AltCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> Reset() override { return Post<AltCtrEvents::Reset>("Reset"); }
  kor::vux::future<std::string> InitEncoders() override { return Post<AltCtrEvents::InitEncoders>("InitEncoders"); }
  kor::vux::future<std::string> Move(double position) override { return Post<AltCtrEvents::Move>("Move to ", position); }
  kor::vux::future<std::string> MoveVelocity(double velocity) override {
    return Post<AltCtrEvents::MoveVelocity>("Velocity ", velocity);
  }
};

}  // namespace qe::altctr
