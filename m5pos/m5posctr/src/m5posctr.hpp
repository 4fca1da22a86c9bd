#pragma once
// qeM5PosCtr: the M5 unit controller's unit table. It follows the M5 state
// variable like the others, but has no action for it: its state chart lets
// the topic event go unhandled.
#include <string>
#include <tuple>

#include <qeif/AsyncUnitCmds.hpp>
#include <qeif/M5PosSv.hpp>
#include <unitctr/UnitController.hpp>

namespace M5PosCtrEvents {
QE_UNITCTR_REQUEST_EVENT(M5PosCtrEvents, Move, std::string);
QE_UNITCTR_REQUEST_EVENT(M5PosCtrEvents, SetPosition, double);
QE_UNITCTR_TOPIC_EVENT(M5PosCtrEvents, M5PosSv);
}  // namespace M5PosCtrEvents

namespace qe::m5posctr {

QE_UNITCTR_DEFAULTS("m5posctr", "qeM5PosCtr", M5POS, "m5pos", "12355", "12356");

class M5PosCmdsImpl;

struct Unit : Identity {
  using Sv = qeif::M5PosSv;
  using SvEvent = M5PosCtrEvents::M5PosSv;
  using Service = qeif::AsyncM5PosCmds;
  using CmdsImpl = M5PosCmdsImpl;
  static constexpr const char* SERVICE_NAME = "M5PosCmds";
  static constexpr unitctr::SvAction SV_ACTION{nullptr, nullptr, nullptr, unitctr::SvActionOrder::None};
  static constexpr bool REGISTER_REJECT_HANDLERS = true;
  static auto Commands() {
    using unitctr::Command;
    return std::make_tuple(
        Command<M5PosCtrEvents::Move>{"ActionsControl.Move", "Move event has no associated request!"},
        Command<M5PosCtrEvents::SetPosition>{"ActionsControl.SetPosition",
                                             "SetPosition event has no associated request!"});
  }
};

using Config = unitctr::Config<Unit>;
using RimoInterface = unitctr::RimoInterface<Unit>;
using DataContext = unitctr::DataContext<Unit>;
using ActionsControl = unitctr::ActionsControl<Unit>;
using ActionMgr = unitctr::ActionMgr<Unit>;

class M5PosCmdsImpl : public qeif::AsyncM5PosCmds, private unitctr::CmdsBase<Unit> {
 public:
  explicit M5PosCmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}
  kor::vux::future<std::string> Move(const std::string& position) override {
    return Post<M5PosCtrEvents::Move>("Move to ", position);
  }
  kor::vux::future<std::string> SetPosition(double position) override {
    return Post<M5PosCtrEvents::SetPosition>("SetPosition to ", position);
  }
};

}  // namespace qe::m5posctr
