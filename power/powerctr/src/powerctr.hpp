/*
 * Describes the power unit controller to the generic unitctr framework. The Unit struct ties
 * together the state-variable topic, its event, the command service, PowerCmdsImpl and the action
 * group. A Power request reaching PowerCmdsImpl::Power is posted as a Power event, and
 * ActionsControl::Power replies to it. PowerSv topic events are handled by UpdatePowerSv.
 * RegistrationOrder registers both actions under fixed names.
 */
#pragma once
// qePowerCtr: the power unit controller's unit table.
#include <array>
#include <string>

#include <gan/frame/ModuleLogger.hpp>
#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/PowerSv.hpp>
#include <tessel/context.hpp>
#include <unitctr/UnitController.hpp>

namespace PowerCtrEvents {
// Power is the request event, carrying a string.
QE_UNITCTR_REQUEST_EVENT(PowerCtrEvents, Power, std::string);
QE_UNITCTR_TOPIC_EVENT(PowerCtrEvents, PowerSv);
}  // namespace PowerCtrEvents

namespace qe::powerctr {

// The defaults shared by the controller: module and program names, unit and two port texts.
QE_UNITCTR_DEFAULTS("powerctr", "qePowerCtr", POWER, "power", "12357", "12358");

class PowerCmdsImpl;
class ActionsControl;

struct Unit : Identity {
  using Sv = qeif::PowerSv;
  using SvEvent = PowerCtrEvents::PowerSv;
  using Service = qeif::AsyncPowerCmds;
  using CmdsImpl = PowerCmdsImpl;
  using Actions = ActionsControl;
  static constexpr const char* SERVICE_NAME = "PowerCmds";
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  using RequestEvents = unitctr::RequestEvents<PowerCtrEvents::Power>;
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

// The unit's action group, one member per action.
class ActionsControl : public unitctr::ActionsControl<Unit> {
 public:
  using unitctr::ActionsControl<Unit>::ActionsControl;

  void UpdatePowerSv(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    // The second text is logged when the event has no payload.
    UpdateSv(ctx, "Received PowerSv topic: value = ", "PowerSv event has no associated payload!");
  }
  void Power(tessel::Context* ctx) {
    QE_FRAME_TRACE(GetLogger());
    // The text is used when the event arrives with no request to answer.
    Reply<PowerCtrEvents::Power>(ctx, "Power event has no associated request!");
  }

  // The actions in the order they are registered.
  static std::array<unitctr::ActionEntry<ActionsControl>, 2> RegistrationOrder() {
    return {{
        {"ActionsControl.UpdatePowerSv", &ActionsControl::UpdatePowerSv},
        {"ActionsControl.Power", &ActionsControl::Power},
    }};
  }
};

class PowerCmdsImpl : public qeif::AsyncPowerCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit PowerCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  // Logs only its entry record, no DEBUG line.
  kor::vux::future<std::string> Power(const std::string& setting) override {
    QE_FRAME_TRACE(GetLogger());
    // No context is passed; the returned future delivers the reply that ActionsControl::Power
    // gives to this event.
    return Post<PowerCtrEvents::Power>(nullptr, setting);
  }
};

}  // namespace qe::powerctr
