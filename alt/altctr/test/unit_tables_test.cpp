// The six unit tables and the event classes they declare: ids, actions in
// registration order, reject handling and payload sharing of the events.
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <pov/rejectHandler.hpp>
#include <qe/testsupport/logCapture.hpp>

#include "altctr.hpp"
#include "auxctr.hpp"
#include "azctr.hpp"
#include "flctr.hpp"
#include "m5posctr.hpp"
#include "powerctr.hpp"

namespace {

using qe::unitctr::SvActionOrder;

// The actions of a unit in registration order, and the ids of its request
// events in the order their reject handlers are registered.
template <class Unit>
std::vector<std::string> Actions() {
  // The state-variable action is placed before or after the commands according to SV_ACTION.order,
  // and the commands keep the order of Commands(). For example, alt's order is First, so
  // UpdateAltSv leads its five actions, while aux ends its two with UpdateAuxSv. If the order is
  // neither First nor Last, the state-variable action is left out, as m5pos's expected list shows.
  std::vector<std::string> names;
  if (Unit::SV_ACTION.order == SvActionOrder::First) names.push_back(Unit::SV_ACTION.action);
  std::apply([&](const auto&... c) { (names.push_back(c.action), ...); }, Unit::Commands());
  if (Unit::SV_ACTION.order == SvActionOrder::Last) names.push_back(Unit::SV_ACTION.action);
  return names;
}
template <class Unit>
std::vector<std::string> RequestEvents() {
  std::vector<std::string> ids;
  // Each command's nested Event type supplies its ID. The list follows the same tuple order as the
  // actions, so it matches them with the state-variable action removed.
  std::apply([&](const auto&... c) { (ids.push_back(std::decay_t<decltype(c)>::Event::ID), ...); }, Unit::Commands());
  return ids;
}

// Holds one unit's names, either read from the unit or written out by hand, so that actual and
// expected values can be compared field by field.
struct TableCase {
  std::vector<std::string> actions;
  std::vector<std::string> events;
  std::string service;
  std::string svEvent;
  std::string svKey;
  std::string module;
  std::string program;
};

template <class Unit>
TableCase Of() {
  // The actual side is built only from the unit's static members and its Defaults(). Nothing is
  // instantiated.
  return {Actions<Unit>(),  RequestEvents<Unit>(), Unit::SERVICE_NAME,
          Unit::SvEvent::ID, Unit::SvKey(),        Unit::ModuleName(),
          Unit::Defaults().procname};
}

TEST(UnitTables, NamesAndOrderOfEveryUnit) {
  // Each pair holds the actual value first and the expected value second. The expected lists pin
  // down the registration order, so reordering a unit's commands fails here.
  const std::vector<std::pair<TableCase, TableCase>> cases = {
      {Of<qe::altctr::Unit>(),
       {{"ActionsControl.UpdateAltSv", "ActionsControl.Reset", "ActionsControl.InitEncoders", "ActionsControl.Move",
         "ActionsControl.MoveVelocity"},
        {"AltCtrEvents.Reset", "AltCtrEvents.InitEncoders", "AltCtrEvents.Move", "AltCtrEvents.MoveVelocity"},
        "AltCmds", "AltCtrEvents.AltSv", "cfg/sub/endpoint/alt_sv", "altctr", "qeAltCtr"}},
      {Of<qe::azctr::Unit>(),
       {{"ActionsControl.UpdateAzSv", "ActionsControl.Reset", "ActionsControl.InitEncoders", "ActionsControl.Move",
         "ActionsControl.MoveVelocity"},
        {"AzCtrEvents.Reset", "AzCtrEvents.InitEncoders", "AzCtrEvents.Move", "AzCtrEvents.MoveVelocity"},
        "AzCmds", "AzCtrEvents.AzSv", "cfg/sub/endpoint/az_sv", "azctr", "qeAzCtr"}},
      {Of<qe::flctr::Unit>(),
       {{"ActionsControl.UpdateFlSv", "ActionsControl.SetFlow", "ActionsControl.SetAir"},
        {"FlCtrEvents.SetFlow", "FlCtrEvents.SetAir"},
        "FlCmds", "FlCtrEvents.FlSv", "cfg/sub/endpoint/fl_sv", "flctr", "qeFlCtr"}},
      {Of<qe::m5posctr::Unit>(),
       {{"ActionsControl.Move", "ActionsControl.SetPosition"},
        {"M5PosCtrEvents.Move", "M5PosCtrEvents.SetPosition"},
        "M5PosCmds", "M5PosCtrEvents.M5PosSv", "cfg/sub/endpoint/m5pos_sv", "m5posctr", "qeM5PosCtr"}},
      {Of<qe::powerctr::Unit>(),
       {{"ActionsControl.UpdatePowerSv", "ActionsControl.Power"},
        {"PowerCtrEvents.Power"},
        "PowerCmds", "PowerCtrEvents.PowerSv", "cfg/sub/endpoint/power_sv", "powerctr", "qePowerCtr"}},
      {Of<qe::auxctr::Unit>(),
       {{"ActionsControl.Light", "ActionsControl.UpdateAuxSv"},
        {"AuxCtrEvents.Light"},
        "AuxCmds", "AuxCtrEvents.AuxSv", "cfg/sub/endpoint/aux_sv", "auxctr", "qeAuxCtr"}},
  };
  for (const auto& [actual, expected] : cases) {
    // The program name labels every failure inside the loop, so a mismatch says which of the six
    // units broke.
    SCOPED_TRACE(expected.program);
    EXPECT_EQ(actual.actions, expected.actions);
    EXPECT_EQ(actual.events, expected.events);
    EXPECT_EQ(actual.service, expected.service);
    EXPECT_EQ(actual.svEvent, expected.svEvent);
    EXPECT_EQ(actual.svKey, expected.svKey);
    EXPECT_EQ(actual.module, expected.module);
    EXPECT_EQ(actual.program, expected.program);
  }
  // Only the aux controller goes without reject handlers.
  EXPECT_TRUE(qe::altctr::Unit::REGISTER_REJECT_HANDLERS && qe::azctr::Unit::REGISTER_REJECT_HANDLERS &&
              qe::flctr::Unit::REGISTER_REJECT_HANDLERS && qe::m5posctr::Unit::REGISTER_REJECT_HANDLERS &&
              qe::powerctr::Unit::REGISTER_REJECT_HANDLERS);
  // Aux is the one unit that registers no reject handlers.
  EXPECT_FALSE(qe::auxctr::Unit::REGISTER_REJECT_HANDLERS);
}

TEST(UnitEvents, ACloneSharesTheArgumentAndTheReplyPromise) {
  // Setting the reply through the clone's payload makes the future taken from the original ready.
  // This shows that both events share one reply promise rather than each holding its own.
  const auto event = std::make_shared<FlCtrEvents::SetAir>(std::string("off"));
  auto future = event->GetPayload().GetReplyFuture();
  // Clone hands back a base pointer, so typeid checks that the dynamic type survived.
  const std::shared_ptr<pov::AnyEvent> clone = event->Clone();
  ASSERT_EQ(typeid(*clone), typeid(FlCtrEvents::SetAir));
  EXPECT_EQ(clone->GetId(), "FlCtrEvents.SetAir");
  const auto& clonePayload = static_cast<const FlCtrEvents::SetAir&>(*clone).GetPayload();
  EXPECT_EQ(clonePayload.GetRequestPayload(), "off");
  clonePayload.SetReplyValue("OK");
  // is_ready is checked before get, so a broken share fails at once instead of blocking the test.
  ASSERT_TRUE(future.is_ready());
  EXPECT_EQ(future.get(), "OK");
}

TEST(UnitEvents, ATopicEventCarriesTheSampleItself) {
  auto sample = std::make_shared<qeif::PowerSv>();
  sample->setState("Operational::Idle");
  const PowerCtrEvents::PowerSv event(sample);
  const auto clone = event.Clone();
  EXPECT_EQ(clone->GetId(), "PowerCtrEvents.PowerSv");
  // The event keeps the sample's shared pointer itself, not a copy: the original and its clone
  // point at the same object.
  EXPECT_EQ(event.GetPayload().get(), sample.get());
  EXPECT_EQ(static_cast<const PowerCtrEvents::PowerSv&>(*clone).GetPayload().get(), sample.get());
}

// Two commands of the same name in two units are different events: a
// reject handler answers only its own class.
TEST(UnitEvents, RejectHandlersTellSameNamedCommandsApart) {
  // The root logger is silenced so that only the capture on the "pov" logger at ERROR level
  // collects messages.
  qe::testsupport::SilenceRootLogger();
  qe::testsupport::LogCapture log("pov", log4cplus::ERROR_LOG_LEVEL);
  const AltCtrEvents::Move altMove(1.5);
  const M5PosCtrEvents::Move m5Move(std::string("park"));
  auto altFuture = altMove.GetPayload().GetReplyFuture();
  auto m5Future = m5Move.GetPayload().GetReplyFuture();

  // The handler is given an event of a different class with the same command name. It only logs
  // the event's id with "has no associated request!" and does not answer the alt future.
  pov::DefaultRequestRejectHandler<M5PosCtrEvents::Move>(altMove, "On/NotOperational/NotReady");
  EXPECT_FALSE(altFuture.is_ready());
  EXPECT_EQ(log.Messages(log4cplus::ERROR_LOG_LEVEL),
            std::vector<std::string>{"AltCtrEvents.Move has no associated request!"});

  // With the matching class, the handler replies with the rejection text, which names the state.
  pov::DefaultRequestRejectHandler<M5PosCtrEvents::Move>(m5Move, "On/NotOperational/NotReady");
  ASSERT_TRUE(m5Future.is_ready());
  EXPECT_EQ(m5Future.get(), "Request rejected in state On/NotOperational/NotReady");
  // The rejection attempt left the alt event's request value of 1.5 unchanged.
  EXPECT_DOUBLE_EQ(altMove.GetPayload().GetRequestPayload(), 1.5);
}

}  // namespace
