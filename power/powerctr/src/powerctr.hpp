#pragma once
// qePowerCtr: the power unit controller's unit table.
#include <string>
#include <tuple>

#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/PowerSv.hpp>
#include <unitctr/UnitController.hpp>

namespace PowerCtrEvents {
QE_UNITCTR_REQUEST_EVENT(PowerCtrEvents, Power, std::string);
QE_UNITCTR_TOPIC_EVENT(PowerCtrEvents, PowerSv);
}  // namespace PowerCtrEvents

namespace qe::powerctr {

QE_UNITCTR_DEFAULTS("powerctr", "qePowerCtr", POWER, "power", "12357", "12358");

class PowerCmdsImpl;

struct Unit : Identity {
  using Sv = qeif::PowerSv;
  using SvEvent = PowerCtrEvents::PowerSv;
  using Service = qeif::AsyncPowerCmds;
  using CmdsImpl = PowerCmdsImpl;
  static constexpr const char* SERVICE_NAME = "PowerCmds";
  static constexpr unitctr::SvAction SV_ACTION{"ActionsControl.UpdatePowerSv", "Received PowerSv topic: value = ",
                                               "PowerSv event has no associated payload!",
                                               unitctr::SvActionOrder::First};
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  static auto Commands() {
    using unitctr::Command;
    return std::make_tuple(
        Command<PowerCtrEvents::Power>{"ActionsControl.Power", "Power event has no associated request!"});
  }
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionsControl = unitctr::ActionsControl<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

class PowerCmdsImpl : public qeif::AsyncPowerCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit PowerCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  // Logs only its entry record, no DEBUG line.
  kor::vux::future<std::string> Power(const std::string& setting) override {
    return Post<PowerCtrEvents::Power>(nullptr, setting);
  }
};

}  // namespace qe::powerctr
