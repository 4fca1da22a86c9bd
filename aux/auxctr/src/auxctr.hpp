#pragma once
// qeAuxCtr: the auxiliaries controller's unit table. It registers no reject
// handler: a Light request that the state machine refuses is dropped, and
// the client receives an error reply (the broken reply promise).
#include <string>
#include <tuple>

#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/AuxSv.hpp>
#include <unitctr/UnitController.hpp>

namespace AuxCtrEvents {
QE_UNITCTR_REQUEST_EVENT(AuxCtrEvents, Light, bool);
QE_UNITCTR_TOPIC_EVENT(AuxCtrEvents, AuxSv);
}  // namespace AuxCtrEvents

namespace qe::auxctr {

QE_UNITCTR_DEFAULTS("auxctr", "qeAuxCtr", AUX, "aux", "12349", "12350");

class AuxCmdsImpl;

struct Unit : Identity {
  using Sv = qeif::AuxSv;
  using SvEvent = AuxCtrEvents::AuxSv;
  using Service = qeif::AsyncAuxCmds;
  using CmdsImpl = AuxCmdsImpl;
  static constexpr const char* SERVICE_NAME = "AuxCmds";
  static constexpr unitctr::SvAction SV_ACTION{"ActionsControl.UpdateAuxSv", "Received AuxSv topic: value = ",
                                               "AuxSv event has no associated payload!",
                                               unitctr::SvActionOrder::Last};
  static constexpr bool REGISTER_REJECT_HANDLERS = false;
  static auto Commands() {
    using unitctr::Command;
    return std::make_tuple(
        Command<AuxCtrEvents::Light>{"ActionsControl.Light", "Light event has no associated request!"});
  }
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionsControl = unitctr::ActionsControl<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

class AuxCmdsImpl : public qeif::AsyncAuxCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit AuxCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> Light(bool on) override { return Post<AuxCtrEvents::Light>("Set light to ", on); }
};

}  // namespace qe::auxctr
