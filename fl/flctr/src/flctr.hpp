#pragma once
// qeFlCtr: the fl unit controller's (air and flow settings) unit table.
#include <string>
#include <tuple>

#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/FlSv.hpp>
#include <unitctr/UnitController.hpp>

namespace FlCtrEvents {
QE_UNITCTR_REQUEST_EVENT(FlCtrEvents, SetFlow, std::string);
QE_UNITCTR_REQUEST_EVENT(FlCtrEvents, SetAir, std::string);
QE_UNITCTR_TOPIC_EVENT(FlCtrEvents, FlSv);
}  // namespace FlCtrEvents

namespace qe::flctr {

QE_UNITCTR_DEFAULTS("flctr", "qeFlCtr", FL, "fl", "12351", "12352");

class FlCmdsImpl;

struct Unit : Identity {
  using Sv = qeif::FlSv;
  using SvEvent = FlCtrEvents::FlSv;
  using Service = qeif::AsyncFlCmds;
  using CmdsImpl = FlCmdsImpl;
  static constexpr const char* SERVICE_NAME = "FlCmds";
  static constexpr unitctr::SvAction SV_ACTION{"ActionsControl.UpdateFlSv", "Received FlSv topic: value = ",
                                               "FlSv event has no associated payload!",
                                               unitctr::SvActionOrder::First};
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  static auto Commands() {
    using unitctr::Command;
    return std::make_tuple(
        Command<FlCtrEvents::SetFlow>{"ActionsControl.SetFlow", "SetFlow event has no associated request!"},
        Command<FlCtrEvents::SetAir>{"ActionsControl.SetAir", "SetAir event has no associated request!"});
  }
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionsControl = unitctr::ActionsControl<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

class FlCmdsImpl : public qeif::AsyncFlCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit FlCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> SetFlow(const std::string& flow) override {
    return Post<FlCtrEvents::SetFlow>("SetFlow to ", flow);
  }
  kor::vux::future<std::string> SetAir(const std::string& air) override {
    return Post<FlCtrEvents::SetAir>("SetAir to ", air);
  }
};

}  // namespace qe::flctr
