// The six unit tables and the event classes they declare: ids, the actions
// the real action manager registers (order, texts, entry records), reject
// handling and payload sharing of the events.
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gan/app/Application.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/rejectHandler.hpp>
#include <qe/testsupport/logCapture.hpp>

#include "altctr.hpp"
#include "auxctr.hpp"
#include "azctr.hpp"
#include "flctr.hpp"
#include "m5posctr.hpp"
#include "powerctr.hpp"

namespace {

using qe::testsupport::LogCapture;

// The ids of a unit's request events, in the order their reject handlers
// are registered.
template <class... E>
std::vector<std::string> Ids(qe::unitctr::RequestEvents<E...> /*events*/) {
  // The pack expands in template argument order, so RequestEvents<A, B> yields {A::ID, B::ID}; the
  // argument is used only to deduce the pack.
  return {E::ID...};
}

// One unit's names as a single value, so the actual and expected tables compare field by field.
struct TableCase {
  std::vector<std::string> events;
  std::string service;
  std::string svEvent;
  std::string svKey;
  std::string module;
  std::string program;
};

template <class Unit>
TableCase Of() {
  // Reads only static members of the unit type; nothing is constructed or run.
  return {Ids(typename Unit::RequestEvents{}),
          Unit::SERVICE_NAME,
          Unit::SvEvent::ID,
          Unit::SvKey(),
          Unit::ModuleName(),
          Unit::Defaults().procname};
}

TEST(UnitTables, NamesOfEveryUnit) {
  // Each pair holds the names read from a unit type and the names that unit must have.
  const std::vector<std::pair<TableCase, TableCase>> cases = {
      {Of<qe::altctr::Unit>(),
       {{"AltCtrEvents.Reset", "AltCtrEvents.InitEncoders", "AltCtrEvents.Move",
         "AltCtrEvents.MoveVelocity"},
        "AltCmds",
        "AltCtrEvents.AltSv",
        "cfg/sub/endpoint/alt_sv",
        "altctr",
        "qeAltCtr"}},
      {Of<qe::azctr::Unit>(),
       {{"AzCtrEvents.Reset", "AzCtrEvents.InitEncoders", "AzCtrEvents.Move",
         "AzCtrEvents.MoveVelocity"},
        "AzCmds",
        "AzCtrEvents.AzSv",
        "cfg/sub/endpoint/az_sv",
        "azctr",
        "qeAzCtr"}},
      {Of<qe::flctr::Unit>(),
       {{"FlCtrEvents.SetFlow", "FlCtrEvents.SetAir"},
        "FlCmds",
        "FlCtrEvents.FlSv",
        "cfg/sub/endpoint/fl_sv",
        "flctr",
        "qeFlCtr"}},
      {Of<qe::m5posctr::Unit>(),
       {{"M5PosCtrEvents.Move", "M5PosCtrEvents.SetPosition"},
        "M5PosCmds",
        "M5PosCtrEvents.M5PosSv",
        "cfg/sub/endpoint/m5pos_sv",
        "m5posctr",
        "qeM5PosCtr"}},
      {Of<qe::powerctr::Unit>(),
       {{"PowerCtrEvents.Power"},
        "PowerCmds",
        "PowerCtrEvents.PowerSv",
        "cfg/sub/endpoint/power_sv",
        "powerctr",
        "qePowerCtr"}},
      {Of<qe::auxctr::Unit>(),
       {{"AuxCtrEvents.Light"},
        "AuxCmds",
        "AuxCtrEvents.AuxSv",
        "cfg/sub/endpoint/aux_sv",
        "auxctr",
        "qeAuxCtr"}},
  };
  for (const auto& [actual, expected] : cases) {
    // Names the program in any failure, since all six units share the same loop.
    SCOPED_TRACE(expected.program);
    EXPECT_EQ(actual.events, expected.events);
    EXPECT_EQ(actual.service, expected.service);
    EXPECT_EQ(actual.svEvent, expected.svEvent);
    EXPECT_EQ(actual.svKey, expected.svKey);
    EXPECT_EQ(actual.module, expected.module);
    EXPECT_EQ(actual.program, expected.program);
  }
  // Only the aux controller goes without reject handlers.
  EXPECT_TRUE(
      qe::altctr::Unit::REGISTER_REJECT_HANDLERS && qe::azctr::Unit::REGISTER_REJECT_HANDLERS &&
      qe::flctr::Unit::REGISTER_REJECT_HANDLERS && qe::m5posctr::Unit::REGISTER_REJECT_HANDLERS &&
      qe::powerctr::Unit::REGISTER_REJECT_HANDLERS);
  // The aux controller alone declares no reject handlers; the other five must all declare them.
  EXPECT_FALSE(qe::auxctr::Unit::REGISTER_REJECT_HANDLERS);
}

// What one registered action of a unit did when the state machine ran it
// without an event: the ERROR records and the function its entry record
// names.
struct ActionRun {
  std::string name;
  // Every ERROR record the action wrote during its one run.
  std::vector<std::string> errors;
  // The function named by the last matching entry record, or empty if no record matched.
  std::string traced;
};

// The function named by an entry record "<file> <function> <line>" of the
// unit's header; "" for records of other files.
std::string TracedFunction(const std::string& message, const std::string& header) {
  // For header "altctr.hpp" the record "altctr.hpp Move 123" matches and yields "Move"; records of
  // other files or other shapes do not match.
  const std::regex entry("^" + header + R"( (\w+) \d+$)");
  std::smatch match;
  // A record that does not match gives an empty string, which callers treat as no entry record.
  return std::regex_match(message, match, entry) ? match[1].str() : std::string();
}

// The unit's real action manager builds its actions on an application of
// the unit; each action of the group "ActionsControl" (in the manager's
// order) is then run with no context.
template <class Unit>
std::vector<ActionRun> RunRegisteredActions(const std::string& header) {
  // The data context is made first because both the application and the action manager are built
  // on it.
  qe::unitctr::DataContext<Unit> dc;
  gan::app::Application app(Unit::ModuleName(), dc);
  qe::unitctr::ActionMgr<Unit> actionMgr(dc);
  actionMgr.CreateActions(app);
  std::vector<ActionRun> runs;
  for (const auto& action : actionMgr.GetActions()) {
    // rfind with position 0 tests for the prefix only, so actions outside the ActionsControl group
    // are skipped.
    if (action->getId().rfind("ActionsControl.", 0) != 0) continue;
    // A fresh capture for each action keeps one action's records from mixing with the next.
    LogCapture log(Unit::LoggerName(), log4cplus::TRACE_LOG_LEVEL);
    // Without an event each action takes its missing-event path, which writes the ERROR text the
    // tables expect.
    action->Execute(nullptr);
    ActionRun run{action->getId(), log.Messages(log4cplus::ERROR_LOG_LEVEL), ""};
    for (const std::string& message : log.Messages(log4cplus::TRACE_LOG_LEVEL)) {
      const std::string traced = TracedFunction(message, header);
      // Only the last match is kept, so an action that writes several entry records reports the
      // last one.
      if (!traced.empty()) run.traced = traced;
    }
    runs.push_back(run);
  }
  return runs;
}

struct ExpectedAction {
  std::string name;
  std::string error;
};

struct UnitActionsCase {
  std::string program;
  std::function<std::vector<ActionRun>()> run;
  // Paired with the runs by index, so the order must match the manager's.
  std::vector<ExpectedAction> actions;  // in registration order
};

// Each unit's actions in the order they are registered, as the unit's own
// table lists them, and the text each logs when its event is missing (alt's
// Move reads without "event", az's with it).
TEST(UnitActions, RegisteredInTheUnitsOrderAndNamedAfterTheirCommand) {
  // Keeps unrelated records off the console; the captures below still see the unit's logger.
  qe::testsupport::SilenceRootLogger();
  const std::vector<UnitActionsCase> cases = {
      {"qeAltCtr",
       [] { return RunRegisteredActions<qe::altctr::Unit>("altctr.hpp"); },
       {{"ActionsControl.UpdateAltSv", "AltSv event has no associated payload!"},
        {"ActionsControl.Reset", "Reset event has no associated request!"},
        {"ActionsControl.InitEncoders", "InitEncoders event has no associated request!"},
        {"ActionsControl.Move", "Move has no associated request!"},
        {"ActionsControl.MoveVelocity", "MoveVelocity event has no associated request!"}}},
      {"qeAzCtr",
       [] { return RunRegisteredActions<qe::azctr::Unit>("azctr.hpp"); },
       {{"ActionsControl.UpdateAzSv", "AzSv event has no associated payload!"},
        {"ActionsControl.Reset", "Reset event has no associated request!"},
        {"ActionsControl.InitEncoders", "InitEncoders event has no associated request!"},
        {"ActionsControl.Move", "Move event has no associated request!"},
        {"ActionsControl.MoveVelocity", "MoveVelocity event has no associated request!"}}},
      {"qeFlCtr",
       [] { return RunRegisteredActions<qe::flctr::Unit>("flctr.hpp"); },
       {{"ActionsControl.UpdateFlSv", "FlSv event has no associated payload!"},
        {"ActionsControl.SetFlow", "SetFlow event has no associated request!"},
        {"ActionsControl.SetAir", "SetAir event has no associated request!"}}},
      {"qeM5PosCtr",
       [] { return RunRegisteredActions<qe::m5posctr::Unit>("m5posctr.hpp"); },
       {{"ActionsControl.Move", "Move event has no associated request!"},
        {"ActionsControl.SetPosition", "SetPosition event has no associated request!"}}},
      {"qePowerCtr",
       [] { return RunRegisteredActions<qe::powerctr::Unit>("powerctr.hpp"); },
       {{"ActionsControl.UpdatePowerSv", "PowerSv event has no associated payload!"},
        {"ActionsControl.Power", "Power event has no associated request!"}}},
      {"qeAuxCtr",
       [] { return RunRegisteredActions<qe::auxctr::Unit>("auxctr.hpp"); },
       {{"ActionsControl.Light", "Light event has no associated request!"},
        {"ActionsControl.UpdateAuxSv", "AuxSv event has no associated payload!"}}},
  };
  for (const UnitActionsCase& c : cases) {
    SCOPED_TRACE(c.program);
    const std::vector<ActionRun> runs = c.run();
    std::vector<std::string> names;
    for (const ActionRun& run : runs) names.push_back(run.name);
    std::vector<std::string> expectedNames;
    for (const ExpectedAction& action : c.actions) expectedNames.push_back(action.name);
    // Asserted rather than expected: the loop below indexes c.actions by the runs' positions and
    // needs both lists to have the same length.
    ASSERT_EQ(names, expectedNames);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(runs[i].name);
      // Exactly one ERROR record per action, with the unit's own wording.
      EXPECT_EQ(runs[i].errors, std::vector<std::string>{c.actions[i].error});
      // The entry record names the action's own member.
      EXPECT_EQ(runs[i].traced, runs[i].name.substr(std::string("ActionsControl.").size()));
    }
  }
}

// The function each command's entry record names, in call order.
template <class Unit, class Impl, class Calls>
std::vector<std::string> TracedCommands(const std::string& header, Calls calls) {
  // The capture starts before the implementation exists, so records written while it is built and
  // destroyed are captured too.
  LogCapture log(Unit::LoggerName(), log4cplus::TRACE_LOG_LEVEL);
  pov::SMAdapter sm;
  {
    // Scoped so its destructor runs before the log is read.
    Impl impl(sm);
    calls(impl);
  }
  std::vector<std::string> traced;
  for (const std::string& message : log.Messages(log4cplus::TRACE_LOG_LEVEL)) {
    // Records of other files give an empty name and are skipped; the rest keep call order.
    const std::string function = TracedFunction(message, header);
    if (!function.empty()) traced.push_back(function);
  }
  return traced;
}

TEST(UnitCommands, EntryRecordsNameTheCommand) {
  qe::testsupport::SilenceRootLogger();
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {TracedCommands<qe::altctr::Unit, qe::altctr::AltCmdsImpl>("altctr.hpp",
                                                                 [](auto& c) {
                                                                   c.Reset();
                                                                   c.InitEncoders();
                                                                   c.Move(1.5);
                                                                   c.MoveVelocity(0.5);
                                                                 }),
       {"Reset", "InitEncoders", "Move", "MoveVelocity"}},
      {TracedCommands<qe::azctr::Unit, qe::azctr::AzCmdsImpl>("azctr.hpp",
                                                              [](auto& c) {
                                                                c.Reset();
                                                                c.InitEncoders();
                                                                c.Move(1.5);
                                                                c.MoveVelocity(0.5);
                                                              }),
       {"Reset", "InitEncoders", "Move", "MoveVelocity"}},
      {TracedCommands<qe::flctr::Unit, qe::flctr::FlCmdsImpl>("flctr.hpp",
                                                              [](auto& c) {
                                                                c.SetFlow("high");
                                                                c.SetAir("off");
                                                              }),
       {"SetFlow", "SetAir"}},
      {TracedCommands<qe::m5posctr::Unit, qe::m5posctr::M5PosCmdsImpl>("m5posctr.hpp",
                                                                       [](auto& c) {
                                                                         c.Move("park");
                                                                         c.SetPosition(2.5);
                                                                       }),
       {"Move", "SetPosition"}},
      {TracedCommands<qe::powerctr::Unit, qe::powerctr::PowerCmdsImpl>(
           "powerctr.hpp", [](auto& c) { c.Power("on"); }),
       {"Power"}},
      {TracedCommands<qe::auxctr::Unit, qe::auxctr::AuxCmdsImpl>("auxctr.hpp",
                                                                 [](auto& c) { c.Light(true); }),
       {"Light"}},
  };
  // Each unit's traced names must equal its calls, in the same order.
  for (const auto& [traced, expected] : cases) EXPECT_EQ(traced, expected);
}

TEST(UnitEvents, ACloneSharesTheArgumentAndTheReplyPromise) {
  const auto event = std::make_shared<FlCtrEvents::SetAir>(std::string("off"));
  // The future is taken from the original before cloning, so resolving it through the clone proves
  // the reply promise is shared.
  auto future = event->GetPayload().GetReplyFuture();
  const std::shared_ptr<pov::AnyEvent> clone = event->Clone();
  // Clone must keep the dynamic type; the static_cast below relies on this.
  ASSERT_EQ(typeid(*clone), typeid(FlCtrEvents::SetAir));
  EXPECT_EQ(clone->GetId(), "FlCtrEvents.SetAir");
  const auto& clonePayload = static_cast<const FlCtrEvents::SetAir&>(*clone).GetPayload();
  EXPECT_EQ(clonePayload.GetRequestPayload(), "off");
  // Set through the clone's payload; the original's future becomes ready only if both payloads
  // share one promise.
  clonePayload.SetReplyValue("OK");
  ASSERT_TRUE(future.is_ready());
  EXPECT_EQ(future.get(), "OK");
}

TEST(UnitEvents, ATopicEventCarriesTheSampleItself) {
  auto sample = std::make_shared<qeif::PowerSv>();
  sample->setState("Operational::Idle");
  const PowerCtrEvents::PowerSv event(sample);
  const auto clone = event.Clone();
  EXPECT_EQ(clone->GetId(), "PowerCtrEvents.PowerSv");
  // Pointer equality shows the event holds the sample itself rather than a copy, and the clone
  // holds the same sample.
  EXPECT_EQ(event.GetPayload().get(), sample.get());
  EXPECT_EQ(static_cast<const PowerCtrEvents::PowerSv&>(*clone).GetPayload().get(), sample.get());
}

// Two commands of the same name in two units are different events: a
// reject handler answers only its own class.
TEST(UnitEvents, RejectHandlersTellSameNamedCommandsApart) {
  qe::testsupport::SilenceRootLogger();
  qe::testsupport::LogCapture log("pov", log4cplus::ERROR_LOG_LEVEL);
  // Both units name their command Move, but the two are distinct event classes.
  const AltCtrEvents::Move altMove(1.5);
  const M5PosCtrEvents::Move m5Move(std::string("park"));
  auto altFuture = altMove.GetPayload().GetReplyFuture();
  auto m5Future = m5Move.GetPayload().GetReplyFuture();

  // A handler for the m5pos Move given the alt Move logs the alt event's id as having no request
  // and leaves its future unresolved.
  pov::DefaultRequestRejectHandler<M5PosCtrEvents::Move>(altMove, "On/NotOperational/NotReady");
  EXPECT_FALSE(altFuture.is_ready());
  EXPECT_EQ(log.Messages(log4cplus::ERROR_LOG_LEVEL),
            std::vector<std::string>{"AltCtrEvents.Move has no associated request!"});

  // Given its own class, the handler resolves the reply with the rejection text, which includes
  // the state.
  pov::DefaultRequestRejectHandler<M5PosCtrEvents::Move>(m5Move, "On/NotOperational/NotReady");
  ASSERT_TRUE(m5Future.is_ready());
  EXPECT_EQ(m5Future.get(), "Request rejected in state On/NotOperational/NotReady");
  // Rejecting through the wrong handler leaves the alt request's argument untouched.
  EXPECT_DOUBLE_EQ(altMove.GetPayload().GetRequestPayload(), 1.5);
}

}  // namespace
