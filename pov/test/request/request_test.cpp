/*
 * Exercises request events whose payload carries an argument and a one-shot reply promise. The
 * tests check that a reply or an error reaches the future exactly once, that a second reply
 * throws, that clones share the argument and promise, and that a request released without a reply
 * breaks its promise. A fixture runs a small state machine whose "probe" action looks up the last
 * event's payload, and shows that the lookup matches only the exact event class. Further tests
 * cover default reject handlers answering with the state path, member functions registered as
 * named actions, a service reached through the replier, and the fields of an assertion's
 * exception.
 */
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tessel/statemachine.hpp>

#include <kor/vux/rr/Client.hpp>
#include <pov/ActionMgr.hpp>
#include <pov/Assert.hpp>
#include <pov/Exception.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/actionRegistration.hpp>
#include <pov/rejectHandler.hpp>
#include <pov/tix/Replier.hpp>
#include <pov/tix/request.hpp>

// Request events as the controllers write them.
namespace TrackCtrEvents {

// A request whose argument is a shared string and whose reply is a string, posted under the id
// "TrackCtrEvents.Preset".
class Preset : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, std::shared_ptr<std::string>>;
  explicit Preset(const std::shared_ptr<std::string>& target) : pov::AnyEvent("TrackCtrEvents.Preset"), m_payload(target) {}
  // The copy holds a copy of the payload; the clone test shows that both still point at the same
  // argument and the same promise.
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<Preset>(*this); }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

class Stop : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, void>;
  Stop() : pov::AnyEvent("TrackCtrEvents.Stop") {}
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<Stop>(*this); }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

// Derived from Preset: never taken for a Preset.
class SpecialPreset : public Preset {
 public:
  // Preset's constructor sets the id, so this event has the same id "TrackCtrEvents.Preset"; only
  // its class tells it apart.
  SpecialPreset() : Preset(std::make_shared<std::string>("special")) {}
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<SpecialPreset>(*this); }
};

}  // namespace TrackCtrEvents

namespace AltCtrEvents {
// A payload as a public member, and a value argument.
class Move : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, double>;
  // The position becomes the request argument that GetRequestPayload returns by value.
  explicit Move(double position) : pov::AnyEvent("AltCtrEvents.Move"), payload(position) {}
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<Move>(*this); }
  payload_t payload;
};
}  // namespace AltCtrEvents

namespace {

using namespace std::chrono_literals;

// Reports whether a reply has arrived, without blocking on get.
bool Ready(kor::vux::future<std::string>& future) { return future.is_ready(); }

// The future is taken before the reply. The second SetReplyValue must throw with the exception's
// function and file names set, and the first value must still be delivered.
TEST(Request, ReplyReachesTheFutureOnceAndTheSecondReplyThrows) {
  TrackCtrEvents::Preset event(std::make_shared<std::string>("target"));
  auto future = event.GetPayload().GetReplyFuture();
  EXPECT_EQ(*event.GetPayload().GetRequestPayload(), "target");
  event.GetPayload().SetReplyValue("OK");
  try {
    event.GetPayload().SetReplyValue("again");
    FAIL() << "a second reply must throw";
  } catch (const pov::Exception& e) {
    EXPECT_STREQ(e.what(), "Reply or Exception was already sent.");
    EXPECT_EQ(e.GetFunctionName(), "SetReplyValue");
    EXPECT_EQ(e.GetFileName(), "request.hpp");
  }
  EXPECT_EQ(future.get(), "OK");
}

TEST(Request, CloneSharesArgumentAndPromise) {
  auto target = std::make_shared<std::string>("t");
  auto original = std::make_shared<TrackCtrEvents::Preset>(target);
  auto future = original->GetPayload().GetReplyFuture();
  // The cast checks that Clone returns the dynamic type Preset, not only an AnyEvent.
  auto clone = std::dynamic_pointer_cast<TrackCtrEvents::Preset>(original->Clone());
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->GetId(), "TrackCtrEvents.Preset");
  EXPECT_EQ(clone->GetPayload().GetRequestPayload().get(), target.get());
  // Once the original is gone, only the clone keeps the promise alive; its reply must still reach
  // the future taken from the original.
  original.reset();
  clone->GetPayload().SetReplyValue("via clone");
  EXPECT_EQ(future.get(), "via clone");
}

TEST(Request, UntakenFutureAndReleaseWithoutReply) {
  // A request whose future nobody takes: replying succeeds.
  TrackCtrEvents::Stop stop;
  // Replying when no future was taken must not throw.
  EXPECT_NO_THROW(stop.GetPayload().SetReplyValue("OK"));

  // Released without a reply: the future reports a broken promise.
  kor::vux::future<std::string> future;
  {
    AltCtrEvents::Move move(1.5);
    EXPECT_EQ(move.payload.GetRequestPayload(), 1.5);
    // The future outlives the event; destroying the event unanswered makes get throw
    // boost::broken_promise.
    future = move.payload.GetReplyFuture();
  }
  EXPECT_THROW(future.get(), boost::broken_promise);
}

TEST(Request, ErrorReplyAndReplyAfterIt) {
  TrackCtrEvents::Stop stop;
  auto future = stop.GetPayload().GetReplyFuture();
  // An error counts as the one reply: the later SetReplyValue throws, and get rethrows the error
  // as std::runtime_error carrying the given text.
  stop.GetPayload().SetReplyError("refused");
  EXPECT_THROW(stop.GetPayload().SetReplyValue("OK"), pov::Exception);
  try {
    future.get();
    FAIL() << "an error reply must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
}

// The engine's context, as an action sees it, for each kind of last event.
class PayloadLookup : public ::testing::Test {
 protected:
  // One state S runs "probe" on entry and on the Preset and Move transitions, so every posted case
  // calls the probe exactly once through a matching transition.
  void SetUp() override {
    machine.loadFromString(R"(<scxml initial="S"><state id="S">
        <transition event="TrackCtrEvents.Preset"><script src="probe"/></transition>
        <transition event="AltCtrEvents.Move"><script src="probe"/></transition>
        <onentry><script src="probe"/></onentry>
      </state></scxml>)");
    // The probe stores the lookup result for the Preset class and counts its calls.
    machine.addAction(std::make_shared<pov::ActionCallback>("probe", [this](tessel::Context* ctx) {
      found = pov::GetLastEventPayloadNothrow<TrackCtrEvents::Preset>(ctx);
      ++calls;
    }));
    // Start runs onentry with no last event, which is the first call checked in the test.
    machine.start();  // onentry: no last event
  }
  tessel::StateMachine machine;
  // Starts non-null so that a null result proves the probe ran and wrote it.
  const TrackCtrEvents::Preset::payload_t* found = reinterpret_cast<const TrackCtrEvents::Preset::payload_t*>(1);
  int calls = 0;
};

TEST_F(PayloadLookup, EveryMismatchIsNull) {
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(found, nullptr) << "no last event";
  // A null context also yields null rather than throwing.
  EXPECT_EQ(pov::GetLastEventPayloadNothrow<TrackCtrEvents::Preset>(nullptr), nullptr);

  struct Case {
    const char* name;
    std::shared_ptr<const tessel::Event> event;
    bool expectPayload;
  };
  auto exact = std::make_shared<TrackCtrEvents::Preset>(std::make_shared<std::string>("x"));
  // The first case has Preset's id but is a bare engine event. The second is a Move, taken by the
  // Move transition. The third is SpecialPreset, with Preset's id and a derived class. Only the
  // fourth has the exact class.
  const Case cases[] = {
      {"engine event that is no framework event", std::make_shared<tessel::Event>("TrackCtrEvents.Preset"), false},
      {"framework event of another class", std::make_shared<pov::SMEvent>(std::make_shared<AltCtrEvents::Move>(1.0)), false},
      {"class derived from the event's", std::make_shared<pov::SMEvent>(std::make_shared<TrackCtrEvents::SpecialPreset>()), false},
      {"the event's own class", std::make_shared<pov::SMEvent>(exact), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case so that a result left over from the previous case cannot pass.
    found = reinterpret_cast<const TrackCtrEvents::Preset::payload_t*>(1);
    machine.postEvent(c.event);
    machine.processPending();
    if (c.expectPayload) {
      // The pointer equals the address of the payload inside the posted event.
      EXPECT_EQ(found, &exact->GetPayload());
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
}

// The adapter's machine, driven by the test.
class TestAdapter : public pov::SMAdapter {
 public:
  using pov::SMAdapter::GetStateMachine;
};

// The machine sits in Idle inside On, so the reply names the path "On/Idle", with nested states
// joined by a slash.
TEST(RejectHandler, RefusedRequestIsAnsweredWithTheStateName) {
  TestAdapter adapter;
  adapter.GetStateMachine().loadFromString(R"(<scxml initial="On"><state id="On" initial="Idle">
      <state id="Idle"/></state></scxml>)");
  // Handlers are registered for Preset and Move only; Stop has none.
  adapter.RegisterDefaultRequestRejectHandler<TrackCtrEvents::Preset>();
  adapter.RegisterDefaultRequestRejectHandler<AltCtrEvents::Move>();
  adapter.GetStateMachine().start();

  auto preset = std::make_shared<TrackCtrEvents::Preset>(std::make_shared<std::string>("x"));
  auto presetReply = preset->GetPayload().GetReplyFuture();
  auto move = std::make_shared<AltCtrEvents::Move>(2.0);
  auto moveReply = move->payload.GetReplyFuture();
  // Stop gets no handler, so it is dropped unanswered and its future reports a broken promise.
  auto stop = std::make_shared<TrackCtrEvents::Stop>();  // no handler: dropped
  auto stopReply = stop->GetPayload().GetReplyFuture();
  // PostEvent accepts all three events, including the one nobody answers.
  EXPECT_TRUE(adapter.PostEvent(std::move(preset)));
  EXPECT_TRUE(adapter.PostEvent(std::move(move)));
  EXPECT_TRUE(adapter.PostEvent(std::move(stop)));
  adapter.GetStateMachine().processPending();

  EXPECT_EQ(presetReply.get(), "Request rejected in state On/Idle");
  EXPECT_EQ(moveReply.get(), "Request rejected in state On/Idle");
  EXPECT_THROW(stopReply.get(), boost::broken_promise);
}

TEST(RejectHandler, EventOfAnotherClassGetsNoReply) {
  TrackCtrEvents::SpecialPreset derived;
  auto reply = derived.GetPayload().GetReplyFuture();
  // Called directly with a SpecialPreset, the handler for Preset leaves the request unanswered
  // because the class is not exact.
  pov::DefaultRequestRejectHandler<TrackCtrEvents::Preset>(derived, "On");
  EXPECT_FALSE(Ready(reply));

  TrackCtrEvents::Preset exact(std::make_shared<std::string>("x"));
  auto exactReply = exact.GetPayload().GetReplyFuture();
  // The state string is passed through as given into the reply text.
  pov::DefaultRequestRejectHandler<TrackCtrEvents::Preset>(exact, "On/Operational/Tracking");
  EXPECT_EQ(exactReply.get(), "Request rejected in state On/Operational/Tracking");
  // Rejecting the same request again is a second reply.
  EXPECT_THROW(pov::DefaultRequestRejectHandler<TrackCtrEvents::Preset>(exact, "On"), pov::Exception);
}

TEST(RejectHandler, EventIdsFromTheClassName) {
  // The id is the namespace and the class name joined with a dot.
  EXPECT_EQ(pov::event_detail::EventIdOf<TrackCtrEvents::Preset>(), "TrackCtrEvents.Preset");
  EXPECT_EQ(pov::event_detail::EventIdOf<AltCtrEvents::Move>(), "AltCtrEvents.Move");
  EXPECT_EQ(pov::event_detail::EventIdOf<EventsApp::Error>(), "EventsApp.Error");
}

// An action group whose Record remembers the last context it was given and counts its calls.
class Recorder : public pov::ActionGroup {
 public:
  Recorder() : pov::ActionGroup("Recorder") {}
  void Record(tessel::Context* ctx) { last = ctx; ++count; }
  tessel::Context* last = nullptr;
  int count = 0;
};

class TestActionMgr : public pov::ActionMgr {
 public:
  void CreateActions(pov::Application&) override {}
  void CreateActivities(pov::Application&) override {}
};

TEST(RegisterAction, MemberFunctionRunsAsNamedAction) {
  TestActionMgr mgr;
  auto* recorder = new Recorder;
  mgr.AddActionGroup(recorder);
  // Binds the member function to the recorder object under the given action id.
  mgr.RegisterAction("Recorder.Record", &Recorder::Record, recorder);
  ASSERT_EQ(mgr.GetActions().size(), 1u);
  EXPECT_EQ(mgr.GetActions()[0]->getId(), "Recorder.Record");

  tessel::StateMachine machine;
  machine.loadFromString(R"(<scxml initial="S"><state id="S">
      <transition event="Go"><script src="Recorder.Record"/></transition></state></scxml>)");
  // The machine finds the action by the id named in the script's src.
  machine.addAction(mgr.GetActions()[0]);
  machine.start();
  machine.postEvent(std::make_shared<tessel::Event>("Go"));
  machine.processPending();
  EXPECT_EQ(recorder->count, 1);
  // The action received the engine's non-null context.
  EXPECT_NE(recorder->last, nullptr);
}

// Answers every operation at once with a ready reply of "echo " followed by the operation name.
class EchoCmds : public virtual kor::vux::rr::RrEntity {
 public:
  kor::vux::future<std::string> rrDispatch(const std::string& op, const kor::vux::rr::Arguments&) override {
    return kor::vux::rr::readyReply("echo " + op);
  }
};

}  // namespace

// Supplies the type name and library name under which EchoCmds is known to the vux layer.
template <>
struct kor::vux::VuxTypeTraits<EchoCmds, false> {
  static constexpr const char* name = "test::EchoCmds";
  static constexpr const char* libraryName = "pov_request_test";
};

namespace {

TEST(RegisterService, ServedByTheReplier) {
  // Port 0 lets the system pick the port; the test reads the actual port back from GetEndpoint,
  // taking everything after the last colon.
  pov::tix::Replier replier("yrk.rr://127.0.0.1:0/");
  replier.RegisterService("EchoCmds", std::make_shared<EchoCmds>());
  const std::string endpoint = replier.GetEndpoint();
  kor::vux::rr::Client client("yrk.rr://127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1) + "/");
  // The operation "Hello" sent to the service "EchoCmds" comes back as "echo Hello".
  EXPECT_EQ(client.request("EchoCmds", "Hello"), "echo Hello");

  // A second replier on the same port fails to start.
  EXPECT_THROW(pov::tix::Replier("yrk.rr://127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1) + "/"), pov::Exception);
}

TEST(Assert, ThrowsWithFileFunctionAndLine) {
  EXPECT_NO_THROW(pov::Assert(true, __FILE__, "Fn", 1));
  try {
    pov::Assert(false, "/src/pov/Publisher.hpp", "Publisher", 42);
    FAIL();
  } catch (const pov::Exception& e) {
    EXPECT_EQ(e.GetFileName(), "Publisher.hpp");
    EXPECT_EQ(e.GetFunctionName(), "Publisher");
    EXPECT_EQ(e.GetLineNumber(), 42u);
    EXPECT_STREQ(e.what(), "Assertion failed in Publisher (Publisher.hpp:42)");
  }
}

}  // namespace
