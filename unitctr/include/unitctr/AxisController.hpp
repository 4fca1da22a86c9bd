/*
 * Expands one macro call into everything an axis controller unit needs, in two namespaces: the
 * event types in <U>CtrEvents, and in qe::<u>ctr the unit traits, the aliases of the generic
 * unitctr templates and two classes. A command reaches <U>CmdsImpl through the service interface;
 * each method posts its request event through CmdsBase and returns the future it gets back. The
 * ActionsControl member of the same name answers that event through Reply, and Update<U>Sv handles
 * the state-variable topic through UpdateSv. Each call needs its own U, since the namespace and
 * type names are built from it.
 */
#pragma once
// The unit table of an axis controller (qeAltCtr, qeAzCtr), written once:
// the two axes have the same commands (Reset, InitEncoders, Move,
// MoveVelocity), actions, texts and state-variable topic, and differ only
// in their names, their estimator's ports and one reply text. An axis's
// header includes its topic type (qeif/<U>Sv.hpp) and this header, then
// gives its row:
//
//   QE_UNITCTR_AXIS(Alt, alt, ALT, "12345", "12346", "Move has no associated request!")
//
// which makes, as for any unit (unitctr/UnitController.hpp): the events
// <U>CtrEvents::Reset, ::InitEncoders, ::Move (double), ::MoveVelocity
// (double) and ::<U>Sv (ids "<U>CtrEvents.Reset" ...); and in namespace
// qe::<u>ctr the defaults of module "<u>ctr", program "qe<U>Ctr" (the
// subscriptions on MEAS_PORT and SV_PORT), `Unit` (service "<U>Cmds",
// reject handlers registered), Config, RimoInterface, DataContext,
// ActionMgr, ActionsControl (actions "ActionsControl.Update<U>Sv",
// "ActionsControl.Reset", ".InitEncoders", ".Move", ".MoveVelocity", in that
// order; MOVE_NO_REQUEST is Move's ERROR text without its request) and
// <U>CmdsImpl.
#include <array>
#include <string>

#include <gan/frame/ModuleLogger.hpp>
#include <qeif/AsyncUnitCmds.hpp>
#include <tessel/context.hpp>
#include <unitctr/UnitController.hpp>

// U is pasted into type and namespace names and stringized for texts; u gives the lower-case
// namespace and module name; UU and the two ports are passed on to QE_UNITCTR_DEFAULTS. For U =
// Alt and u = alt the namespace is qe::altctr and the service name "AltCmds".
#define QE_UNITCTR_AXIS(U, u, UU, MEAS_PORT, SV_PORT, MOVE_NO_REQUEST)                                        \
  namespace U##CtrEvents {                                                                                   \
  QE_UNITCTR_REQUEST_EVENT(U##CtrEvents, Reset, void);                                                       \
  QE_UNITCTR_REQUEST_EVENT(U##CtrEvents, InitEncoders, void);                                                \
  QE_UNITCTR_REQUEST_EVENT(U##CtrEvents, Move, double);                                                      \
  QE_UNITCTR_REQUEST_EVENT(U##CtrEvents, MoveVelocity, double);                                              \
  QE_UNITCTR_TOPIC_EVENT(U##CtrEvents, U##Sv);                                                               \
  }                                                                                                          \
                                                                                                             \
  namespace qe::u##ctr {                                                                                     \
                                                                                                             \
  QE_UNITCTR_DEFAULTS(#u "ctr", "qe" #U "Ctr", UU, #u, MEAS_PORT, SV_PORT);                                  \
                                                                                                             \
  class U##CmdsImpl;                                                                                         \
  class ActionsControl;                                                                                      \
                                                                                                             \
  struct Unit : Identity {                                                                                   \
    using Sv = qeif::U##Sv;                                                                                  \
    using SvEvent = U##CtrEvents::U##Sv;                                                                     \
    using Service = qeif::Async##U##Cmds;                                                                    \
    using CmdsImpl = U##CmdsImpl;                                                                            \
    using Actions = ActionsControl;                                                                          \
    static constexpr const char* SERVICE_NAME = #U "Cmds";                                                   \
    static constexpr bool REGISTER_REJECT_HANDLERS = true;                                                   \
    using RequestEvents = unitctr::RequestEvents<U##CtrEvents::Reset, U##CtrEvents::InitEncoders,            \
                                                 U##CtrEvents::Move, U##CtrEvents::MoveVelocity>;            \
  };                                                                                                         \
                                                                                                             \
  using Config = unitctr::Config<Unit>;                                                                      \
  using RimoInterface = unitctr::RimoInterface<Unit>;                                                        \
  using DataContext = unitctr::DataContext<Unit>;                                                            \
  using ActionMgr = unitctr::ActionMgr<Unit>;                                                                \
                                                                                                             \
  /* The unit's action group, one member per action. */                                                      \
  class ActionsControl : public unitctr::ActionsControl<Unit> {                                              \
   public:                                                                                                   \
    using unitctr::ActionsControl<Unit>::ActionsControl;                                                     \
                                                                                                             \
    void Update##U##Sv(tessel::Context* ctx) {                                                               \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      UpdateSv(ctx, "Received " #U "Sv topic: value = ", #U "Sv event has no associated payload!");          \
    }                                                                                                        \
    void Reset(tessel::Context* ctx) {                                                                       \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      Reply<U##CtrEvents::Reset>(ctx, "Reset event has no associated request!");                             \
    }                                                                                                        \
    void InitEncoders(tessel::Context* ctx) {                                                                \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      Reply<U##CtrEvents::InitEncoders>(ctx, "InitEncoders event has no associated request!");               \
    }                                                                                                        \
    void Move(tessel::Context* ctx) {                                                                        \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      Reply<U##CtrEvents::Move>(ctx, MOVE_NO_REQUEST);                                                       \
    }                                                                                                        \
    void MoveVelocity(tessel::Context* ctx) {                                                                \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      Reply<U##CtrEvents::MoveVelocity>(ctx, "MoveVelocity event has no associated request!");               \
    }                                                                                                        \
                                                                                                             \
    /* The actions in the order they are registered. */                                                      \
    static std::array<unitctr::ActionEntry<ActionsControl>, 5> RegistrationOrder() {                         \
      return {{                                                                                              \
          {"ActionsControl.Update" #U "Sv", &ActionsControl::Update##U##Sv},                                 \
          {"ActionsControl.Reset", &ActionsControl::Reset},                                                  \
          {"ActionsControl.InitEncoders", &ActionsControl::InitEncoders},                                    \
          {"ActionsControl.Move", &ActionsControl::Move},                                                    \
          {"ActionsControl.MoveVelocity", &ActionsControl::MoveVelocity},                                    \
      }};                                                                                                    \
    }                                                                                                        \
  };                                                                                                         \
                                                                                                             \
  class U##CmdsImpl : public qeif::Async##U##Cmds, private unitctr::CmdsBase<Unit> {                         \
   public:                                                                                                   \
    explicit U##CmdsImpl(pov::SMAdapter& sm) : CmdsBase(sm) {}                                               \
    kor::vux::future<std::string> Reset() override {                                                         \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      return Post<U##CtrEvents::Reset>("Reset");                                                             \
    }                                                                                                        \
    kor::vux::future<std::string> InitEncoders() override {                                                  \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      return Post<U##CtrEvents::InitEncoders>("InitEncoders");                                               \
    }                                                                                                        \
    kor::vux::future<std::string> Move(double position) override {                                           \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      return Post<U##CtrEvents::Move>("Move to ", position);                                                 \
    }                                                                                                        \
    kor::vux::future<std::string> MoveVelocity(double velocity) override {                                   \
      QE_FRAME_TRACE(GetLogger());                                                                           \
      return Post<U##CtrEvents::MoveVelocity>("Velocity ", velocity);                                        \
    }                                                                                                        \
  };                                                                                                         \
                                                                                                             \
  }  // namespace qe::u##ctr
