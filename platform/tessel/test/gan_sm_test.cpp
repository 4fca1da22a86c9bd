// The standard state chart of every daemon (resource/gan/sm.xml), alone and
// with a program's append document.
#include <tessel/statemachine.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tessel::Action;
using tessel::Activity;
using tessel::Context;
using tessel::Event;
using tessel::StateMachine;

// Action ids registered for the standard chart; each becomes a Named that appends its id to the
// daemon's trace when run, which is how the tests see what the chart executed and in what order.
const char* kStdActions[] = {"GanActions.UpdateDb", "GanActions.ReloadConfig", "StdActions.Init", "StdActions.Enable",
                             "StdActions.Disable",  "StdActions.Reset",        "StdActions.Exit", "StdActions.GetState",
                             "StdActions.GetStatus", "StdActions.SetLogLevel", "StdActions.GetVersion", "AppActions.Error"};

// Chart path under QE_SOURCE_DIR when it is set, otherwise relative to the working directory; for
// example QE_SOURCE_DIR=/src gives /src/resource/gan/sm.xml.
std::string ganDocument() {
    const char* src = std::getenv("QE_SOURCE_DIR");
    return std::string(src ? src : ".") + "/resource/gan/sm.xml";
}

// Action that only records its id; it keeps a reference to the trace, so the trace must outlive
// it, which Daemon ensures by owning both.
class Named : public Action {
public:
    Named(std::string id, std::vector<std::string>& trace) : Action(std::move(id)), trace_(trace) {}
    void Execute(Context*) override { trace_.push_back(getId()); }

private:
    std::vector<std::string>& trace_;
};

// A guard that records its call and answers what the test set.
class NamedGuard : public Action {
public:
    // The answer is held by reference, so a test changes the guard's result between events by
    // flipping Daemon::reloadSucceeds, with no re-registration.
    NamedGuard(std::string id, std::vector<std::string>& trace, const bool& result)
        : Action(std::move(id), tessel::ActionKind::Guard), trace_(trace), result_(result) {}
    bool Evaluate(Context*) override {
        trace_.push_back(getId());
        return result_;
    }

private:
    std::vector<std::string>& trace_;
    const bool& result_;
};

// Activity that records "start <id>" and "stop <id>", so tests can check when activities run
// relative to actions.
class NamedActivity : public Activity {
public:
    NamedActivity(std::string id, std::vector<std::string>& trace) : Activity(std::move(id)), trace_(trace) {}
    void start(Context&) override { trace_.push_back("start " + getId()); }
    void stop(Context&) override { trace_.push_back("stop " + getId()); }

private:
    std::vector<std::string>& trace_;
};

// Test harness around one state machine: actions, the guard and both handlers point back into this
// object's members, so a Daemon must stay where it was constructed and must not be copied or
// moved.
struct Daemon {
    StateMachine sm;
    std::vector<std::string> trace;
    std::vector<std::string> rejects;
    std::vector<std::string> errors;
    bool reloadSucceeds = true;

    // With no append document the chart is loaded from its file; otherwise the file's text and the
    // append document go through loadFromString together.
    explicit Daemon(const std::string& append = {}) {
        for (const char* a : kStdActions) sm.addAction(std::make_shared<Named>(a, trace));
        sm.addAction(std::make_shared<NamedGuard>("GanGuards.ReloadConfig", trace, reloadSucceeds));
        // Rejections become text such as "Request rejected in state On/NotOperational/NotReady
        // (StdEvents.Enable)", the form the tests compare against.
        sm.setRejectHandler([this](const Event& e, const std::string& s) { rejects.push_back("Request rejected in state " + s + " (" + e.getName() + ")"); });
        sm.setErrorHandler([this](const std::string& m) { errors.push_back(m); });
        if (append.empty()) {
            sm.load(ganDocument());
        } else {
            sm.loadFromString(readGan(), append, ganDocument(), "append");
        }
    }
    // Reads the whole chart in 4096-byte chunks; if the file cannot be opened it returns an empty
    // string and leaves the failure to the loader.
    static std::string readGan() {
        FILE* f = std::fopen(ganDocument().c_str(), "rb");
        std::string s;
        if (f == nullptr) return s;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
        return s;
    }
    // Posts and then drains the queue on the calling thread, so state and trace are settled when
    // send returns; nothing else runs the machine here.
    void send(const std::string& name) {
        sm.postEvent(std::make_shared<Event>(name));
        sm.processPending();
    }
};

TEST(GanStateChart, StandardLifeCycle) {
    Daemon d;
    d.sm.start();
    // Starting runs only GanActions.UpdateDb and lands in NotReady.
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/NotReady");
    EXPECT_EQ(d.trace, (std::vector<std::string>{"GanActions.UpdateDb"}));

    // Enable before Init is refused and reaches the reject handler.
    d.send("StdEvents.Enable");
    EXPECT_EQ(d.rejects, (std::vector<std::string>{"Request rejected in state On/NotOperational/NotReady (StdEvents.Enable)"}));

    d.trace.clear();
    d.send("StdEvents.Init");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/Ready");
    // The reload guard is evaluated before the Init action runs.
    EXPECT_EQ(d.trace, (std::vector<std::string>{"GanGuards.ReloadConfig", "StdActions.Init"}));

    d.send("StdEvents.Enable");
    EXPECT_EQ(d.sm.getState(), "On/Operational");
    d.send("StdEvents.Init");
    EXPECT_EQ(d.rejects.back(), "Request rejected in state On/Operational (StdEvents.Init)");

    d.send("StdEvents.GetState");
    // An application error while Operational drops the machine into Error.
    d.send("EventsApp.Error");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/Error");
    d.send("EventsApp.Error"); // outside Operational it is only reported
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/Error");
    d.send("StdEvents.Init");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/Ready");
    d.send("StdEvents.Enable");
    d.send("StdEvents.Disable");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/Ready");
    d.send("StdEvents.Enable");
    d.send("StdEvents.Reset");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/NotReady");

    d.trace.clear();
    // Exit from a nested state ends the machine in Off, running only StdActions.Exit.
    d.send("StdEvents.Exit");
    EXPECT_TRUE(d.sm.isFinished());
    EXPECT_EQ(d.sm.getState(), "Off");
    EXPECT_EQ(d.trace, (std::vector<std::string>{"StdActions.Exit"}));
    EXPECT_TRUE(d.errors.empty());
}

// A failed configuration reload leaves the daemon where it was; Init still
// runs its action, which answers the failure.
TEST(GanStateChart, FailedReloadLeavesTheStateAsItWas) {
    Daemon d;
    d.sm.start();
    // Set after start, so only later Init events see the failing guard.
    d.reloadSucceeds = false;
    d.trace.clear();
    d.send("StdEvents.Init");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/NotReady");
    // The guard is asked and the Init action still runs, yet the state does not change.
    EXPECT_EQ(d.trace, (std::vector<std::string>{"GanGuards.ReloadConfig", "StdActions.Init"}));
    d.send("StdEvents.Enable");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/NotReady");
    EXPECT_EQ(d.rejects, (std::vector<std::string>{"Request rejected in state On/NotOperational/NotReady (StdEvents.Enable)"}));

    // From Ready and from Error it stays there too.
    d.reloadSucceeds = true;
    d.send("StdEvents.Init");
    ASSERT_EQ(d.sm.getState(), "On/NotOperational/Ready");
    d.reloadSucceeds = false;
    d.send("StdEvents.Init");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/Ready");
    d.reloadSucceeds = true;
    d.send("StdEvents.Enable");
    d.send("EventsApp.Error");
    ASSERT_EQ(d.sm.getState(), "On/NotOperational/Error");
    d.reloadSucceeds = false;
    d.send("StdEvents.Init");
    EXPECT_EQ(d.sm.getState(), "On/NotOperational/Error");
    EXPECT_TRUE(d.errors.empty());
}

TEST(GanStateChart, QueriesAnsweredInEveryState) {
    Daemon d;
    d.sm.start();
    // The empty step queries the initial state without sending anything, so the queries are
    // checked in NotReady, Ready and Operational in turn.
    for (const char* step : {"", "StdEvents.Init", "StdEvents.Enable"}) {
        if (*step) d.send(step);
        d.trace.clear();
        for (const char* q : {"StdEvents.GetState", "StdEvents.GetStatus", "StdEvents.SetLogLevel", "StdEvents.GetVersion"}) d.send(q);
        EXPECT_EQ(d.trace, (std::vector<std::string>{"StdActions.GetState", "StdActions.GetStatus", "StdActions.SetLogLevel",
                                                     "StdActions.GetVersion"}));
    }
    EXPECT_TRUE(d.rejects.empty());
}

TEST(GanStateChart, ProgramDocumentAddsActivitiesAndSubStates) {
    const std::string append = R"(<scxml>
      <state id="Operational" initial="Idle">
        <invoke id="ActivityDoControl"/>
        <invoke id="ActivityUpdateRimo"/>
        <state id="Idle"><transition event="TrackCtrEvents.Preset" target="Tracking"/></state>
        <state id="Tracking"><transition event="TrackCtrEvents.Stop" target="Idle"/></state>
      </state>
    </scxml>)";
    Daemon d(append);
    // Activities are registered after the documents are loaded but before start, which is when
    // invoke ids are resolved.
    d.sm.addActivity(std::make_shared<NamedActivity>("ActivityDoControl", d.trace));
    d.sm.addActivity(std::make_shared<NamedActivity>("ActivityUpdateRimo", d.trace));
    d.sm.start();
    d.send("StdEvents.Init");
    d.send("TrackCtrEvents.Preset");
    // The program's own event is refused outside Operational.
    EXPECT_EQ(d.rejects.back(), "Request rejected in state On/NotOperational/Ready (TrackCtrEvents.Preset)");
    d.trace.clear();
    d.send("StdEvents.Enable");
    d.send("TrackCtrEvents.Preset");
    EXPECT_EQ(d.sm.getState(), "On/Operational/Tracking");
    d.send("StdEvents.Disable");
    // Activities start after the Enable action, in document order, and stop in reverse order
    // before the Disable action runs.
    EXPECT_EQ(d.trace, (std::vector<std::string>{"StdActions.Enable", "start ActivityDoControl", "start ActivityUpdateRimo",
                                                 "stop ActivityUpdateRimo", "stop ActivityDoControl", "StdActions.Disable"}));
}

TEST(GanStateChart, ProgramDocumentNamingAnUnregisteredActivityFailsAtStart) {
    // Loading accepts an invoke id with no registered activity; the failure only surfaces at start
    // as LoadError.
    Daemon d(R"(<scxml><state id="Operational"><invoke id="ActivityEstimate"/></state></scxml>)");
    EXPECT_THROW(d.sm.start(), tessel::LoadError);
}

} // namespace
