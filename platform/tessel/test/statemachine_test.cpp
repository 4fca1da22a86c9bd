/*
 * Exercises the tessel StateMachine end to end. Each test registers actions, guards and
 * activities, loads an SCXML text (sometimes merged with a second document), starts the machine,
 * posts events and checks the results. The test doubles all append to one shared Trace, so a test
 * can compare the exact order of onentry, onexit, transition scripts and activity start, ask and
 * stop calls. The Fixture routes the error and reject handlers into vectors, so tests can tell
 * refused events apart from reported failures. Later groups cover throwing handlers, concurrent
 * posting, queue limits, documents merged by state id, and the exact LoadError text for faulty
 * documents.
 */
#include <tessel/statemachine.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tessel::Action;
using tessel::ActionKind;
using tessel::Activity;
using tessel::Context;
using tessel::Event;
using tessel::LoadError;
using tessel::StateMachine;

// Records every call into one trace, so tests can check the order of things.
struct Trace {
    // Entries are kept in call order. Tests usually clear this after start(), so only the calls
    // caused by the posted events are compared.
    std::vector<std::string> lines;
    void add(const std::string& s) { lines.push_back(s); }
};

// Appends its id to the trace before running the optional body. An action whose body throws
// therefore still appears in the trace, as the throwing-action test expects.
class RecordingAction : public Action {
public:
    RecordingAction(std::string id, Trace& trace, std::function<void(Context*)> body = {})
        : Action(std::move(id)), trace_(trace), body_(std::move(body)) {}
    void Execute(Context* ctx) override {
        trace_.add(getId());
        // An empty std::function is skipped, since calling it would throw std::bad_function_call.
        if (body_) body_(ctx);
    }

private:
    // Held by reference, so the Trace must outlive the machine that holds this action.
    Trace& trace_;
    std::function<void(Context*)> body_;
};

// Built with ActionKind::Guard, so a document may name it in cond but not in script. The
// load-error table checks both directions.
class Guard : public Action {
public:
    Guard(std::string id, std::function<bool(Context*)> fn) : Action(std::move(id), ActionKind::Guard), fn_(std::move(fn)) {}
    // Any exception from fn_ propagates to the engine. The guard tests expect the engine to report
    // it through the error handler and refuse the event.
    bool Evaluate(Context* ctx) override { return fn_(ctx); }

private:
    std::function<bool(Context*)> fn_;
};

// Logs start and stop with a prefix, so activity calls can be told apart from action ids in the
// same trace.
class RecordingActivity : public Activity {
public:
    RecordingActivity(std::string id, Trace& trace) : Activity(std::move(id)), trace_(trace) {}
    void start(Context&) override { trace_.add("start " + getId()); }
    void stop(Context&) override { trace_.add("stop " + getId()); }

private:
    Trace& trace_;
};

// Builds an event with a name only. The context test uses the two-argument Event constructor when
// it needs a payload.
std::shared_ptr<const Event> ev(const std::string& name) { return std::make_shared<Event>(name); }

// A machine with every name of `actions`, `guards` (always true) and `activities` registered.
struct Fixture {
    // Declared before sm, so it is destroyed after it. The machine's destructor may still stop
    // activities that write here.
    Trace trace;
    StateMachine sm;
    // Collects messages passed to the error handler, such as failed guards, actions or activities,
    // or a reject handler that threw.
    std::vector<std::string> errors;
    // Records each refused event as "event in state path", e.g. "quit in A/A1".
    std::vector<std::string> rejects;

    // Handlers are set before any load or start, so failures during start() are captured too, such
    // as an activity that throws when started.
    Fixture() {
        sm.setErrorHandler([this](const std::string& m) { errors.push_back(m); });
        sm.setRejectHandler([this](const Event& e, const std::string& state) { rejects.push_back(e.getName() + " in " + state); });
    }
    // Registers one RecordingAction per name. Names must be registered before loadFromString,
    // because the load-error cases show that an unknown src fails the load.
    void actions(std::initializer_list<const char*> names) {
        for (const char* n : names) sm.addAction(std::make_shared<RecordingAction>(n, trace));
    }
    void activities(std::initializer_list<const char*> names) {
        for (const char* n : names) sm.addActivity(std::make_shared<RecordingActivity>(n, trace));
    }
};

// A holds A1 and A2, with A1 as its initial child, and only A1 invokes Worker. The toB and ping
// transitions live on A, so they apply while either child is active; ping has no target. B can go
// back into A2 or on to the final state Done.
const char* kBasic = R"(<scxml initial="A">
  <state id="A" initial="A1">
    <onentry><script src="enterA"/></onentry>
    <onexit><script src="exitA"/></onexit>
    <transition event="toB" target="B"><script src="actAB"/></transition>
    <transition event="ping"><script src="pong"/></transition>
    <state id="A1">
      <onentry><script src="enterA1"/></onentry>
      <onexit><script src="exitA1"/></onexit>
      <invoke id="Worker"/>
      <transition event="next" target="A2"/>
    </state>
    <state id="A2">
      <onentry><script src="enterA2"/></onentry>
      <onexit><script src="exitA2"/></onexit>
    </state>
  </state>
  <state id="B">
    <onentry><script src="enterB"/></onentry>
    <transition event="back" target="A2"/>
    <transition event="quit" target="Done"/>
  </state>
  <final id="Done"/>
</scxml>)";

// Registers every action and activity that kBasic names, then loads and starts. Each test
// therefore begins in A/A1 with the entry calls already in the trace.
struct Basic : Fixture {
    Basic() {
        actions({"enterA", "exitA", "actAB", "pong", "enterA1", "exitA1", "enterA2", "exitA2", "enterB"});
        activities({"Worker"});
        sm.loadFromString(kBasic);
        sm.start();
    }
};

// Start enters A, then A1, and starts the Worker that A1 invokes only after A1's onentry has run.
TEST(StateMachine, EntersInitialStatesOutermostFirstAndStartsActivitiesAfterOnentry) {
    Basic f;
    EXPECT_EQ(f.sm.getState(), "A/A1");
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"enterA", "enterA1", "start Worker"}));
}

// Leaving A/A1 for B: the activity stops before its state's onexit, and children exit before
// parents. Then the transition's own script runs, then B's onentry.
TEST(StateMachine, TransitionExitsInnermostFirstThenRunsActionsThenEnters) {
    Basic f;
    f.trace.lines.clear();
    f.sm.postEvent(ev("toB"));
    // processPending returns how many events it took off the queue, here the single toB.
    EXPECT_EQ(f.sm.processPending(), 1u);
    EXPECT_EQ(f.sm.getState(), "B");
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"stop Worker", "exitA1", "exitA", "actAB", "enterB"}));

    f.trace.lines.clear();
    f.sm.postEvent(ev("back")); // into a nested state directly: its parent is entered first
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "A/A2");
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"enterA", "enterA2"}));
}

// A handles ping while A1 is active. With no target, no onexit or onentry runs and Worker keeps
// running.
TEST(StateMachine, TargetlessTransitionRunsActionsWithoutLeavingTheState) {
    Basic f;
    f.trace.lines.clear();
    f.sm.postEvent(ev("ping"));
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "A/A1");
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"pong"}));
}

// Moving from A1 to its sibling A2 exits only A1. A stays entered, so enterA and exitA are absent
// from the trace.
TEST(StateMachine, SiblingTransitionLeavesTheParentActive) {
    Basic f;
    f.trace.lines.clear();
    f.sm.postEvent(ev("next"));
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "A/A2");
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"stop Worker", "exitA1", "enterA2"}));
}

// Both events are refused in A/A1. Each refusal goes to the reject handler in posting order and is
// not counted as an error.
TEST(StateMachine, RefusedEventReachesRejectHandlerWithTheStatePath) {
    Basic f;
    f.sm.postEvent(ev("quit")); // only B takes quit
    f.sm.postEvent(ev("nobody"));
    f.sm.processPending();
    EXPECT_EQ(f.rejects, (std::vector<std::string>{"quit in A/A1", "nobody in A/A1"}));
    EXPECT_EQ(f.sm.getState(), "A/A1");
    EXPECT_TRUE(f.errors.empty());
}

// run() keeps processing until the final state Done is reached. The queued back is dropped rather
// than rejected, and postEvent returns false once the machine has finished.
TEST(StateMachine, FinalStateEndsRunAndRefusesLaterEvents) {
    Basic f;
    f.sm.postEvent(ev("toB"));
    f.sm.postEvent(ev("quit"));
    f.sm.postEvent(ev("back")); // queued behind the final transition: released unprocessed
    f.sm.run();
    EXPECT_TRUE(f.sm.isFinished());
    EXPECT_EQ(f.sm.getState(), "Done");
    EXPECT_FALSE(f.sm.postEvent(ev("back")));
    EXPECT_TRUE(f.rejects.empty());
}

// The transition that ends the machine answers first: its actions run
// before the states are left (an activity may take a whole cycle to end),
// and from then on no event is taken.
TEST(StateMachine, TheEndsActionsComeBeforeTheStatesAreLeft) {
    Fixture f;
    bool lateRefused = false;
    // While the ending transition's action runs, the machine must already refuse new events. The
    // body records whether postEvent returned false.
    f.sm.addAction(std::make_shared<RecordingAction>("answer", f.trace,
                                                     [&](Context*) { lateRefused = !f.sm.postEvent(ev("late")); }));
    f.actions({"exitS", "exitInner", "enterOff"});
    f.activities({"Worker", "InnerWorker"});
    f.sm.loadFromString(R"(<scxml initial="S">
      <state id="S">
        <onexit><script src="exitS"/></onexit>
        <invoke id="Worker"/>
        <transition event="end" target="Off"><script src="answer"/></transition>
        <state id="Inner"><onexit><script src="exitInner"/></onexit><invoke id="InnerWorker"/></state>
      </state>
      <final id="Off"><onentry><script src="enterOff"/></onentry></final>
    </scxml>)");
    f.sm.start();
    f.trace.lines.clear();
    f.sm.postEvent(ev("end"));
    f.sm.run();
    // answer runs before any exit. Then comes the usual innermost-first exit: InnerWorker and
    // Inner, then Worker and S, and finally Off's onentry.
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"answer", "stop InnerWorker", "exitInner", "stop Worker", "exitS",
                                                       "enterOff"}));
    EXPECT_TRUE(lateRefused) << "an event posted once the end was taken";
    EXPECT_TRUE(f.sm.isFinished());
    EXPECT_EQ(f.sm.getState(), "Off");
    EXPECT_TRUE(f.rejects.empty());
}

// A final state below the top ends nothing: its transition keeps the
// usual order (leave, act, enter).
TEST(StateMachine, ANestedFinalStateKeepsTheOrderOfATransition) {
    Fixture f;
    f.actions({"act", "exitA"});
    f.activities({"Worker"});
    f.sm.loadFromString(R"(<scxml initial="P">
      <state id="P" initial="A">
        <state id="A"><onexit><script src="exitA"/></onexit><invoke id="Worker"/>
          <transition event="done" target="F"><script src="act"/></transition></state>
        <final id="F"/>
      </state>
    </scxml>)");
    f.sm.start();
    f.trace.lines.clear();
    f.sm.postEvent(ev("done"));
    f.sm.processPending();
    // The usual order applies: Worker stops, A exits, then the action runs; F has no onentry. The
    // machine is not finished and still accepts events.
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"stop Worker", "exitA", "act"}));
    EXPECT_FALSE(f.sm.isFinished());
    EXPECT_TRUE(f.sm.postEvent(ev("more")));
}

// shutdown leaves every active state as a transition would, innermost first. Afterwards it reports
// an empty state path and refuses new events.
TEST(StateMachine, ShutdownStopsActivitiesAndRunsOnexitInnermostFirst) {
    Basic f;
    f.trace.lines.clear();
    f.sm.shutdown();
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"stop Worker", "exitA1", "exitA"}));
    EXPECT_EQ(f.sm.getState(), "");
    EXPECT_FALSE(f.sm.postEvent(ev("ping")));
}

// Destroying a started machine stops the activity it started, even without an explicit shutdown.
TEST(StateMachine, DestructorStopsRunningActivities) {
    Trace trace;
    {
        StateMachine sm;
        sm.addActivity(std::make_shared<RecordingActivity>("Worker", trace));
        sm.loadFromString(R"(<scxml><state id="S"><invoke id="Worker"/></state></scxml>)");
        sm.start();
    }
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"start Worker", "stop Worker"}));
}

// An activity that also records the engine's request to end it.
class AskedActivity : public Activity {
public:
    AskedActivity(std::string id, Trace& trace) : Activity(std::move(id)), trace_(trace) {}
    void start(Context&) override { trace_.add("start " + getId()); }
    // Called when the engine wants the activity to end, before stop. RecordingActivity does not
    // override it, so its trace shows no ask entries.
    void requestStop(Context&) override { trace_.add("ask " + getId()); }
    void stop(Context&) override { trace_.add("stop " + getId()); }

private:
    Trace& trace_;
};

// The state has two activities. Both are asked to end, the later-invoked one first, before either
// is stopped; they are then stopped in the same reverse order.
TEST(StateMachine, LeavingAStateAsksEachOfItsActivitiesToEndBeforeItStopsTheFirst) {
    Trace trace;
    StateMachine sm;
    sm.addActivity(std::make_shared<AskedActivity>("Estimate", trace));
    sm.addActivity(std::make_shared<AskedActivity>("Update", trace));
    sm.loadFromString(R"(<scxml initial="S">
      <state id="S"><invoke id="Estimate"/><invoke id="Update"/><transition event="off" target="T"/></state>
      <state id="T"/>
    </scxml>)");
    sm.start();
    trace.lines.clear();
    sm.postEvent(ev("off"));
    sm.processPending();
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"ask Update", "ask Estimate", "stop Update", "stop Estimate"}));
}

// On the first go, C's guards never and inner both fail, so P's targetless transition runs
// outerAct. On the second go, inner passes and C's transition wins, so P's transition is not run.
// Neither transition leaves P/C.
TEST(StateMachine, GuardsChooseTheFirstEnabledTransitionInnermostFirst) {
    Fixture f;
    bool allowInner = false;
    // Captures allowInner by reference, so the test can switch the guard's answer between posts.
    f.sm.addAction(std::make_shared<Guard>("inner", [&](Context*) { return allowInner; }));
    f.sm.addAction(std::make_shared<Guard>("never", [](Context*) { return false; }));
    f.actions({"innerAct", "outerAct"});
    f.sm.loadFromString(R"(<scxml>
      <state id="P">
        <transition event="go"><script src="outerAct"/></transition>
        <state id="C">
          <transition event="go" cond="never" target="X"/>
          <transition event="go" cond="inner"><script src="innerAct"/></transition>
        </state>
        <state id="X"/>
      </state></scxml>)");
    f.sm.start();
    f.sm.postEvent(ev("go"));
    f.sm.processPending();
    allowInner = true;
    f.sm.postEvent(ev("go"));
    f.sm.processPending();
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"outerAct", "innerAct"}));
    EXPECT_EQ(f.sm.getState(), "P/C");
}

// A false guard and a throwing guard both refuse their event, but only the throwing ones reach the
// error handler. An exception not derived from std::exception is reported as "unknown exception".
TEST(StateMachine, FalseOrThrowingGuardRefusesTheEvent) {
    Fixture f;
    f.sm.addAction(std::make_shared<Guard>("no", [](Context*) { return false; }));
    f.sm.addAction(std::make_shared<Guard>("boom", [](Context*) -> bool { throw std::runtime_error("limit check failed"); }));
    f.sm.addAction(std::make_shared<Guard>("weird", [](Context*) -> bool { throw 42; }));
    f.sm.loadFromString(R"(<scxml><state id="S">
        <transition event="a" cond="no" target="T"/>
        <transition event="b" cond="boom" target="T"/>
        <transition event="c" cond="weird" target="T"/>
      </state><state id="T"/></scxml>)");
    f.sm.start();
    for (const char* e : {"a", "b", "c"}) f.sm.postEvent(ev(e));
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "S");
    EXPECT_EQ(f.rejects, (std::vector<std::string>{"a in S", "b in S", "c in S"}));
    EXPECT_EQ(f.errors, (std::vector<std::string>{"guard \"boom\" failed: limit check failed",
                                                  "guard \"weird\" failed: unknown exception"}));
}

// bad throws after it has been traced. The error is reported, the next script (good) still runs,
// and the machine still enters T.
TEST(StateMachine, ThrowingActionIsReportedAndTheTransitionCompletes) {
    Fixture f;
    f.sm.addAction(std::make_shared<RecordingAction>("bad", f.trace, [](Context*) { throw std::runtime_error("disk full"); }));
    f.actions({"good", "enterT"});
    f.sm.loadFromString(R"(<scxml><state id="S">
        <transition event="go" target="T"><script src="bad"/><script src="good"/></transition>
      </state><state id="T"><onentry><script src="enterT"/></onentry></state></scxml>)");
    f.sm.start();
    f.sm.postEvent(ev("go"));
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "T");
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"bad", "good", "enterT"}));
    EXPECT_EQ(f.errors, (std::vector<std::string>{"action \"bad\" failed: disk full"}));
}

// x is refused and the reject handler throws. The failure is reported with the event's name, and x
// still counts as processed, so the total for x and a is two.
TEST(StateMachine, ThrowingRejectHandlerIsReportedAndProcessingGoesOn) {
    Fixture f;
    f.actions({"a"});
    f.sm.setRejectHandler([](const Event&, const std::string&) { throw std::runtime_error("reply already sent"); });
    f.sm.loadFromString(R"(<scxml><state id="S"><transition event="a"><script src="a"/></transition></state></scxml>)");
    f.sm.start();
    f.sm.postEvent(ev("x"));
    f.sm.postEvent(ev("a"));
    EXPECT_EQ(f.sm.processPending(), 2u);
    EXPECT_EQ(f.errors, (std::vector<std::string>{"reject handler failed for event \"x\": reply already sent"}));
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"a"}));
}

// Flaky throws from both start and stop. Both failures are reported, and the transition to T still
// completes.
TEST(StateMachine, ActivityFailuresAreReported) {
    struct Failing : Activity {
        Failing() : Activity("Flaky") {}
        void start(Context&) override { throw std::runtime_error("no thread"); }
        void stop(Context&) override { throw std::runtime_error("join failed"); }
    };
    Fixture f;
    f.sm.addActivity(std::make_shared<Failing>());
    f.sm.loadFromString(R"(<scxml><state id="S"><invoke id="Flaky"/><transition event="go" target="T"/></state><state id="T"/></scxml>)");
    f.sm.start();
    f.sm.postEvent(ev("go"));
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "T");
    EXPECT_EQ(f.errors, (std::vector<std::string>{"activity \"Flaky\" failed to start: no thread",
                                                  "activity \"Flaky\" failed to stop: join failed"}));
}

// At start, the onentry sees no event and an empty state name. During the targetless go
// transition, it sees the event with its std::string payload and the source state S.
TEST(StateMachine, ContextGivesTheEventBeingProcessed) {
    Fixture f;
    std::vector<std::string> seen;
    f.sm.addAction(std::make_shared<RecordingAction>("look", f.trace, [&](Context* ctx) {
        const Event* e = ctx->getLastEvent();
        // std::any_cast throws std::bad_any_cast if the payload holds a different type. Every
        // event that reaches this branch here carries a std::string.
        seen.push_back(e == nullptr ? "none" : e->getName() + ":" + std::any_cast<std::string>(e->getPayload()));
        seen.push_back(ctx->getStateName());
    }));
    f.sm.loadFromString(R"(<scxml><state id="S"><onentry><script src="look"/></onentry>
        <transition event="go"><script src="look"/></transition></state></scxml>)");
    f.sm.start();
    f.sm.postEvent(std::make_shared<Event>("go", std::string("payload")));
    f.sm.processPending();
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "", "go:payload", "S"}));
}

// Each change with the state before, the state after and its event.
TEST(StateMachine, StateChangeHandlerSeesEveryChangeWithItsCause) {
    // Changes are collected as "from -> to (event)". The start has an empty from and no event.
    Fixture f;
    std::vector<std::string> changes;
    f.sm.setStateChangeHandler([&](const StateMachine::StateChange& c) {
        changes.push_back(c.from + " -> " + c.to + " (" + (c.event ? c.event->getName() : "none") + ")");
    });
    f.sm.loadFromString(R"(<scxml><state id="S"><transition event="go" target="T"/></state>
        <state id="T"><initial><transition target="T2"/></initial><state id="T1"/><state id="T2"/>
        <transition event="back" target="S"/></state></scxml>)");
    f.sm.start();
    f.sm.postEvent(ev("go"));
    f.sm.postEvent(ev("stay"));
    f.sm.postEvent(ev("back"));
    f.sm.processPending();
    // stay is refused and causes no change. T's <initial> element sends entry to T2 rather than to
    // the first child T1.
    EXPECT_EQ(changes, (std::vector<std::string>{" -> S (none)", "S -> T/T2 (go)", "T/T2 -> S (back)"}));
}

// reset targets P from inside P. P is exited and entered again, and its first child C1 becomes
// active instead of C2 staying active.
TEST(StateMachine, TransitionToOwnAncestorReentersIt) {
    Fixture f;
    f.actions({"enterP", "exitP"});
    f.sm.loadFromString(R"(<scxml><state id="P"><onentry><script src="enterP"/></onentry><onexit><script src="exitP"/></onexit>
        <state id="C1"><transition event="on" target="C2"/></state>
        <state id="C2"><transition event="reset" target="P"/></state></state></scxml>)");
    f.sm.start();
    f.sm.postEvent(ev("on"));
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "P/C2");
    f.trace.lines.clear();
    f.sm.postEvent(ev("reset"));
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "P/C1");
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"exitP", "enterP"}));
}

// Eight threads post 2000 ticks each while run() processes on this thread. stop is posted only
// after every poster has joined, so it is the last event, and run returns with all 16000 ticks
// counted.
TEST(StateMachine, PostingFromManyThreadsLosesNothing) {
    Fixture f;
    std::atomic<int> count{0};
    f.sm.addAction(std::make_shared<RecordingAction>("count", f.trace, [&](Context*) { ++count; }));
    f.sm.loadFromString(R"(<scxml><state id="S"><transition event="tick"><script src="count"/></transition>
        <transition event="stop" target="End"/></state><final id="End"/></scxml>)");
    f.sm.start();
    // Raised well above 16000, so the limit never refuses a tick.
    f.sm.setQueueLimit(1000000);
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(f.sm.postEvent(ev("tick")));
        });
    }
    std::thread poster([&] {
        for (auto& th : threads) th.join();
        f.sm.postEvent(ev("stop"));
    });
    f.sm.run(); // processes while the threads post
    poster.join();
    EXPECT_EQ(count.load(), kThreads * kEach);
    EXPECT_TRUE(f.sm.isFinished());
}

// With a limit of 2, the third post is refused. Once processPending empties the queue, there is
// room again.
TEST(StateMachine, QueueLimitRefusesEventsBeyondIt) {
    Fixture f;
    f.sm.loadFromString(R"(<scxml><state id="S"/></scxml>)");
    f.sm.start();
    f.sm.setQueueLimit(2);
    EXPECT_TRUE(f.sm.postEvent(ev("a")));
    EXPECT_TRUE(f.sm.postEvent(ev("b")));
    EXPECT_FALSE(f.sm.postEvent(ev("c")));
    EXPECT_EQ(f.sm.processPending(), 2u);
    EXPECT_TRUE(f.sm.postEvent(ev("c")));
}

// run() waits for events in S. A stop requested from another thread after about 20 ms makes it
// return without finishing, leaving the state as it was.
TEST(StateMachine, RequestStopEndsRunFromAnotherThread) {
    Fixture f;
    f.sm.loadFromString(R"(<scxml><state id="S"/></scxml>)");
    f.sm.start();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.sm.requestStop();
    });
    f.sm.run();
    t.join();
    EXPECT_FALSE(f.sm.isFinished());
    EXPECT_EQ(f.sm.getState(), "S");
}

// An event posted before start is queued rather than refused, and the first processPending after
// start handles it. The separator constants are also checked to be / and ;.
TEST(StateMachine, EventsPostedBeforeStartAreProcessedAfterIt) {
    Fixture f;
    f.actions({"a"});
    f.sm.loadFromString(R"(<scxml><state id="S"><transition event="go" target="T"><script src="a"/></transition></state><state id="T"/></scxml>)");
    EXPECT_TRUE(f.sm.postEvent(ev("go")));
    EXPECT_EQ(f.sm.getState(), "");
    f.sm.start();
    EXPECT_EQ(f.sm.processPending(), 1u);
    EXPECT_EQ(f.sm.getState(), "T");
    EXPECT_EQ(tessel::Helper::COMP_STATE_SEPARATOR, "/");
    EXPECT_EQ(tessel::Helper::LEAF_STATE_SEPARATOR, ";");
}

// processOne returns false when no event arrives within the timeout. It returns true when it takes
// an event, even one such as x that the state refuses.
TEST(StateMachine, ProcessOneTimesOutWithoutEvents) {
    Fixture f;
    f.sm.loadFromString(R"(<scxml><state id="S"/></scxml>)");
    f.sm.start();
    EXPECT_FALSE(f.sm.processOne(std::chrono::milliseconds(5)));
    f.sm.postEvent(ev("x"));
    EXPECT_TRUE(f.sm.processOne(std::chrono::milliseconds(5)));
}

// --- documents merged ---

TEST(StateMachineMerge, AppendedStateMergesIntoTheStateWithTheSameId) {
    // Checks that states from two documents are merged by id.
    Fixture f;
    f.actions({"base", "app", "enterIdle", "startTrack", "baseEntry", "appEntry"});
    f.activities({"Control"});
    // In the main document, Operational has only an onentry and a disable transition.
    const char* main = R"(<scxml initial="On"><state id="On">
        <state id="Ready"><transition event="enable" target="Operational"/></state>
        <state id="Operational"><onentry><script src="baseEntry"/></onentry>
          <transition event="disable" target="Ready"><script src="base"/></transition></state>
      </state></scxml>)";
    // The appended Operational adds an initial child, a second onentry, an activity, a second
    // disable transition and two children. Extra is new and is simply added.
    const char* append = R"(<scxml>
        <state id="Operational" initial="Idle">
          <onentry><script src="appEntry"/></onentry>
          <invoke id="Control"/>
          <transition event="disable" target="Ready"><script src="app"/></transition>
          <state id="Idle"><onentry><script src="enterIdle"/></onentry>
            <transition event="preset" target="Tracking"><script src="startTrack"/></transition></state>
          <state id="Tracking"/>
        </state>
        <state id="Extra"/>
      </scxml>)";
    // Given two texts, loadFromString merges append into main.
    f.sm.loadFromString(main, append);
    f.sm.start();
    EXPECT_EQ(f.sm.getState(), "On/Ready");
    f.sm.postEvent(ev("enable"));
    f.sm.postEvent(ev("preset"));
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "On/Operational/Tracking");
    // Entering Operational runs main's onentry before the appended one and starts Control after
    // both, then enters Idle. preset then runs startTrack.
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"baseEntry", "appEntry", "start Control", "enterIdle", "startTrack"}));
    f.trace.lines.clear();
    f.sm.postEvent(ev("disable")); // the main document's transition comes first
    f.sm.processPending();
    EXPECT_EQ(f.sm.getState(), "On/Ready");
    // Only main's disable runs: when one state has two enabled transitions, the first, from the
    // main document, is chosen. Control stops before the action as usual.
    EXPECT_EQ(f.trace.lines, (std::vector<std::string>{"stop Control", "base"}));
}

// load with two paths reads both files and merges them. b adds Inner to S, so start ends in
// S/Inner.
TEST(StateMachineMerge, LoadFromFiles) {
    char dir[] = "/tmp/tessel_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string a = std::string(dir) + "/a.xml", b = std::string(dir) + "/b.xml";
    // The temporary ofstream closes at the end of the statement, so each file is complete before
    // load reads it.
    std::ofstream(a) << R"(<scxml><state id="S"/></scxml>)";
    std::ofstream(b) << R"(<scxml><state id="S"><state id="Inner"/></state></scxml>)";
    StateMachine sm;
    sm.load(a, b);
    sm.start();
    EXPECT_EQ(sm.getState(), "S/Inner");
    std::remove(a.c_str());
    std::remove(b.c_str());
    rmdir(dir);
}

// --- load errors ---

struct LoadCase {
    // Becomes the test name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P.
    const char* name;
    const char* main;
    // nullptr means a single document; the test then passes an empty append text.
    const char* append;
    const char* message;
};

class LoadErrors : public ::testing::TestWithParam<LoadCase> {};

// Each case loads under the names main.xml and app.xml, which appear in the messages. start()
// stays inside the try, so a LoadError from either call counts.
TEST_P(LoadErrors, ExactMessage) {
    const LoadCase& c = GetParam();
    Fixture f;
    f.actions({"act"});
    // act is an action, guard is a Guard and Worker is an activity. Cases can therefore test names
    // of the wrong kind separately from unregistered names.
    f.sm.addAction(std::make_shared<Guard>("guard", [](Context*) { return true; }));
    f.activities({"Worker"});
    try {
        f.sm.loadFromString(c.main, c.append ? c.append : "", "main.xml", "app.xml");
        f.sm.start();
        FAIL() << "no LoadError";
    } catch (const LoadError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// The line given in each message counts the \n characters in that case's text. The message names
// app.xml when the fault lies in the appended document.
const LoadCase kLoadCases[] = {
    {"UnknownElement", "<scxml>\n<state id=\"S\">\n<parallel id=\"P\"/></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 3: unknown element <parallel>"},
    {"UnknownElementInScxml", "<scxml><datamodel/></scxml>", nullptr,
     "SCXML document \"main.xml\" line 1: unknown element <datamodel> in <scxml>"},
    {"UnknownTopElement", "<machine/>", nullptr, "SCXML document \"main.xml\" line 1: unknown element <machine>, expected <scxml>"},
    {"UnknownAttribute", "<scxml><state id=\"S\"><transition event=\"e\" type=\"internal\"/></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 1: unknown attribute type on <transition>"},
    {"ExecutableContentOtherThanScript", "<scxml><state id=\"S\"><onentry><log expr=\"1\"/></onentry></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 1: unknown element <log> in <onentry>"},
    {"Text", "<scxml><state id=\"S\">hello</state></scxml>", nullptr, "SCXML document \"main.xml\" line 1: unexpected text in <state>"},
    {"StateWithoutId", "<scxml><state/></scxml>", nullptr, "SCXML document \"main.xml\" line 1: <state> without id"},
    {"ScriptWithoutSrc", "<scxml><state id=\"S\"><onexit><script/></onexit></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 1: <script> without src"},
    {"DuplicateId", "<scxml><state id=\"S\"/>\n<state id=\"S\"/></scxml>", nullptr,
     "SCXML document \"main.xml\" line 2: duplicate state id \"S\""},
    {"DuplicateIdInAppend", "<scxml><state id=\"S\"/></scxml>", "<scxml><state id=\"T\"/><state id=\"T\"/></scxml>",
     "SCXML document \"app.xml\" line 1: duplicate state id \"T\""},
    {"MergeFinalWithState", "<scxml><state id=\"S\"/><final id=\"F\"/></scxml>", "<scxml><state id=\"F\"/></scxml>",
     "SCXML document \"app.xml\" line 1: state \"F\" merged with a state of another kind"},
    {"UnknownTarget", "<scxml><state id=\"S\">\n<transition event=\"e\" target=\"Nowhere\"/></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 2: transition target \"Nowhere\" is not a state"},
    {"EventlessTransition", "<scxml><state id=\"S\"><transition target=\"S\"/></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 1: <transition> without event"},
    {"InitialOutside", "<scxml><state id=\"A\" initial=\"B\"><state id=\"A1\"/></state><state id=\"B\"/></scxml>", nullptr,
     "SCXML document \"main.xml\" line 1: initial \"B\" is not a state inside \"A\""},
    {"NoState", "<scxml/>", nullptr, "SCXML document has no state"},
    {"Malformed", "<scxml><state id=\"S\">\n</scxml>", nullptr,
     "cannot parse SCXML document \"main.xml\" at line 2: Start-end tags mismatch"},
    {"UnregisteredAction", "<scxml><state id=\"S\"><onentry><script src=\"act\"/><script src=\"Missing.Action\"/></onentry></state></scxml>",
     nullptr, "SCXML document \"main.xml\" line 1: action \"Missing.Action\" is not registered"},
    {"UnregisteredGuard", "<scxml><state id=\"S\">\n<transition event=\"e\" cond=\"NoGuard\"/></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 2: guard \"NoGuard\" is not registered"},
    {"UnregisteredActivity", "<scxml><state id=\"S\"><invoke id=\"Worker\"/>\n<invoke id=\"Ghost\"/></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 2: activity \"Ghost\" is not registered"},
    {"ActionUsedAsGuard", "<scxml><state id=\"S\"><transition event=\"e\" cond=\"act\"/></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 1: \"act\" is not a guard"},
    {"GuardUsedAsAction", "<scxml><state id=\"S\"><onexit><script src=\"guard\"/></onexit></state></scxml>", nullptr,
     "SCXML document \"main.xml\" line 1: \"guard\" is not an action"},
    {"UnregisteredInAppend", "<scxml><state id=\"S\"/></scxml>", "<scxml>\n\n<state id=\"S\"><onentry><script src=\"Nope\"/></onentry></state></scxml>",
     "SCXML document \"app.xml\" line 3: action \"Nope\" is not registered"},
};

// Test names come from LoadCase::name, so each must be unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(Table, LoadErrors, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// An unreadable path throws a LoadError that names the path.
TEST(StateMachineLoad, MissingFile) {
    StateMachine sm;
    try {
        sm.load("/nonexistent/sm.xml");
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_STREQ(e.what(), "cannot read SCXML document \"/nonexistent/sm.xml\"");
    }
}

} // namespace
