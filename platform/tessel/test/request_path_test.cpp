// A command's whole road: client -> request/reply server -> service posting
// an event with a reply promise -> state machine (standard chart) -> an
// action or the reject handler replies, or nobody does and the client gets
// an error from the broken promise.
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/Server.hpp>
#include <tessel/statemachine.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace {

using namespace kor::vux::rr;

// Command event carrying its first argument and a promise whose future the server returns to the
// client; whichever handler sets the promise produces the reply.
struct RequestEvent : tessel::Event {
    RequestEvent(const std::string& name, double value)
        : Event(name), value(value), promise(std::make_shared<kor::vux::promise<std::string>>()) {}
    double value;
    std::shared_ptr<kor::vux::promise<std::string>> promise;
};

class Reply : public tessel::Action {
public:
    explicit Reply(const std::string& id, bool fail = false) : Action(id), fail_(fail) {}
    // A failing action throws before touching the promise, so the request gets no reply; events
    // that are not RequestEvents are executed without replying.
    void Execute(tessel::Context* ctx) override {
        if (fail_) throw std::runtime_error("action failed before replying");
        if (auto* e = dynamic_cast<const RequestEvent*>(ctx->getLastEvent())) e->promise->set_value("OK");
    }

private:
    bool fail_;
};

// Action that never replies, used for the chart's entry and internal actions that have no request
// to answer.
class Silent : public tessel::Action {
public:
    using Action::Action;
    void Execute(tessel::Context*) override {}
};

class Pass : public tessel::Action {
public:
    // Guard that always passes, so Init always succeeds here.
    explicit Pass(const std::string& id) : Action(id, tessel::ActionKind::Guard) {}
    bool Evaluate(tessel::Context*) override { return true; }
};

// Posts every operation as the event "<Service>.<Op>".
class Commands : public RrEntity {
public:
    explicit Commands(tessel::StateMachine& sm) : sm_(sm) {}
    // Each operation becomes the event "Cmds.<op>"; the future is returned before the machine
    // thread handles the event and sets the promise.
    kor::vux::future<std::string> rrDispatch(const std::string& op, const Arguments& args) override {
        auto ev = std::make_shared<RequestEvent>("Cmds." + op, args.empty() ? 0.0 : args.number(0));
        auto f = ev->promise->get_future();
        sm_.postEvent(ev);
        return f;
    }

private:
    tessel::StateMachine& sm_;
};

std::string ganDocument() {
    const char* src = std::getenv("QE_SOURCE_DIR");
    return std::string(src ? src : ".") + "/resource/gan/sm.xml";
}

TEST(RequestPath, RepliesRejectionsAndDroppedRequestsReachTheClient) {
    tessel::StateMachine sm;
    // The standard actions reply; the family's and the application's do not.
    for (const char* a : {"StdActions.Init", "StdActions.Enable", "StdActions.Disable", "StdActions.Reset", "StdActions.Exit",
                          "StdActions.GetState", "StdActions.GetStatus", "StdActions.SetLogLevel", "StdActions.GetVersion"}) {
        sm.addAction(std::make_shared<Reply>(a));
    }
    for (const char* a : {"GanActions.UpdateDb", "GanActions.ReloadConfig", "AppActions.Error"}) {
        sm.addAction(std::make_shared<Silent>(a));
    }
    sm.addAction(std::make_shared<Pass>("GanGuards.ReloadConfig"));
    sm.addAction(std::make_shared<Reply>("ActionsControl.Move"));
    sm.addAction(std::make_shared<Reply>("ActionsControl.Fail", true));
    // Only some events have a reject handler; the others are dropped when refused.
    const std::set<std::string> withHandler{"Cmds.Move", "Cmds.Init", "Cmds.Enable"};
    // Only events in withHandler get a reply when refused; the others leave the promise unset, and
    // the client sees the dropped request.
    sm.setRejectHandler([&](const tessel::Event& e, const std::string& state) {
        if (!withHandler.count(e.getName())) return;
        if (auto* r = dynamic_cast<const RequestEvent*>(&e)) r->promise->set_value("Request rejected in state " + state);
    });
    std::vector<std::string> errors;
    sm.setErrorHandler([&](const std::string& m) { errors.push_back(m); });
    std::string gan;
    {
        FILE* f = std::fopen(ganDocument().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) gan.append(buf, n);
        std::fclose(f);
    }
    // The standard event names are "StdEvents.<Op>"; here one service carries all.
    auto rename = [](std::string s) {
        // Replaces each "StdEvents." (10 characters) with "Cmds.", e.g. "StdEvents.Init" becomes
        // "Cmds.Init"; the search restarts from the beginning and stops because the replacement
        // never contains the pattern.
        for (std::size_t p; (p = s.find("StdEvents.")) != std::string::npos;) s.replace(p, 10, "Cmds.");
        return s;
    };
    sm.loadFromString(rename(gan), R"(<scxml><state id="Operational">
        <transition event="Cmds.Move"><script src="ActionsControl.Move"/></transition>
        <transition event="Cmds.Fail"><script src="ActionsControl.Fail"/></transition>
      </state></scxml>)");
    sm.start();
    // The machine processes events on its own thread while the server posts them from its threads;
    // the join below returns only because Exit ends run.
    std::thread smThread([&] { sm.run(); });

    // Port 0 lets the server choose a free port, which getPort then reports to the client.
    Server server("yrk.rr://127.0.0.1:0/");
    server.registerService("Cmds", std::make_shared<Commands>(sm), "test", "Commands");
    Client client("yrk.rr://127.0.0.1:" + std::to_string(server.getPort()) + "/", qos::ReplyTime(3000));

    struct Step {
        const char* op;
        kor::vux::rr::Reply::Status status;
        const char* text;
    };
    using S = kor::vux::rr::Reply::Status;
    // Each step depends on the state left by the previous ones, e.g. the first Move arrives in
    // NotReady and gets the reject handler's text with status Ok.
    const Step steps[] = {
        {"Move", S::Ok, "Request rejected in state On/NotOperational/NotReady"},
        {"Disable", S::Error, "no reply: the request was dropped"}, // refused, no handler
        {"Init", S::Ok, "OK"},
        {"Enable", S::Ok, "OK"},
        {"Move", S::Ok, "OK"},
        {"Fail", S::Error, "no reply: the request was dropped"}, // the action threw before replying
        {"Init", S::Ok, "Request rejected in state On/Operational"},
        {"Exit", S::Ok, "OK"},
        {"Move", S::Error, "no reply: the request was dropped"}, // the machine has ended: refused at posting
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.op);
        // The argument 1.5 becomes RequestEvent::value.
        const auto r = client.call("Cmds", s.op, {1.5});
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.text, s.text);
    }
    smThread.join();
    EXPECT_TRUE(sm.isFinished());
    // Only the throwing action reaches the error handler; rejections and dropped requests are not
    // reported as errors.
    EXPECT_EQ(errors, (std::vector<std::string>{"action \"ActionsControl.Fail\" failed: action failed before replying"}));
}

} // namespace
