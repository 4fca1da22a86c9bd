// Round trip of one command, client -> server -> service -> reply, over
// loopback TCP, next to a raw ZeroMQ REQ/REP echo measured in the same run.
//
//   raw echo     REQ -> REP thread that sends the frame back
//   rr ready     rr client -> server -> service replying at once
//   rr thread    ... service handing the promise to a worker thread
//   rr sm        ... service posting an event to a state machine whose action
//                replies (the path of a controller's command)
//
// Prints p50, p99 (microseconds) and requests per second for each, and each
// p50 as a multiple of the raw echo's. Usage: rr_bench [ROUND_TRIPS]
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/Server.hpp>
#include <tessel/statemachine.hpp>

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kor::vux::rr;

struct Figures {
    double p50us = 0, p99us = 0, perSecond = 0;
};

Figures measure(int count, const std::function<void()>& roundTrip) {
    for (int i = 0; i < std::min(count / 10, 500); ++i) roundTrip(); // warm-up
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        roundTrip();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(us.begin(), us.end());
    Figures f;
    f.p50us = us[us.size() / 2];
    f.p99us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    f.perSecond = count / total;
    return f;
}

Figures rawEcho(int count) {
    zmq::context_t ctx;
    zmq::socket_t rep(ctx, zmq::socket_type::rep);
    rep.set(zmq::sockopt::linger, 0);
    rep.bind("tcp://127.0.0.1:*");
    const std::string endpoint = rep.get(zmq::sockopt::last_endpoint);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        zmq::pollitem_t item{rep.handle(), 0, ZMQ_POLLIN, 0};
        while (!stop) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0) continue;
            zmq::message_t m;
            if (rep.recv(m)) rep.send(m, zmq::send_flags::none);
        }
    });
    zmq::socket_t req(ctx, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.connect(endpoint);
    // About the size of an encoded command request.
    const std::string payload(40, 'x');
    Figures f = measure(count, [&] {
        req.send(zmq::buffer(payload), zmq::send_flags::none);
        zmq::message_t m;
        if (!req.recv(m)) std::abort();
    });
    stop = true;
    server.join();
    return f;
}

class ReadyService : public RrEntity {
public:
    kor::vux::future<std::string> rrDispatch(const std::string&, const Arguments&) override { return readyReply("OK"); }
};

// Completes each reply on its own thread, like a state machine would.
class ThreadService : public RrEntity {
public:
    ThreadService() : worker_([this] { run(); }) {}
    ~ThreadService() override {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_one();
        worker_.join();
    }
    kor::vux::future<std::string> rrDispatch(const std::string&, const Arguments&) override {
        auto p = std::make_shared<kor::vux::promise<std::string>>();
        auto f = p->get_future();
        {
            std::lock_guard<std::mutex> l(m_);
            q_.push_back(std::move(p));
        }
        cv_.notify_one();
        return f;
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || !q_.empty(); });
            if (stop_) return;
            auto p = std::move(q_.front());
            q_.pop_front();
            l.unlock();
            p->set_value("OK");
            l.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<kor::vux::promise<std::string>>> q_;
    bool stop_ = false;
    std::thread worker_;
};

// The controller's path: the service posts an event carrying the promise;
// the state machine's thread runs the action that replies "OK".
struct RequestEvent : tessel::Event {
    explicit RequestEvent(std::shared_ptr<kor::vux::promise<std::string>> p) : Event("Cmds.Move"), promise(std::move(p)) {}
    std::shared_ptr<kor::vux::promise<std::string>> promise;
};

class ReplyAction : public tessel::Action {
public:
    ReplyAction() : Action("ActionsControl.Move") {}
    void Execute(tessel::Context* ctx) override {
        if (auto* e = dynamic_cast<const RequestEvent*>(ctx->getLastEvent())) e->promise->set_value("OK");
    }
};

class SmService : public RrEntity {
public:
    explicit SmService(tessel::StateMachine& sm) : sm_(sm) {}
    kor::vux::future<std::string> rrDispatch(const std::string&, const Arguments& args) override {
        (void)args.number(0);
        auto p = std::make_shared<kor::vux::promise<std::string>>();
        auto f = p->get_future();
        sm_.postEvent(std::make_shared<RequestEvent>(std::move(p)));
        return f;
    }

private:
    tessel::StateMachine& sm_;
};

Figures rrRoundTrip(int count, std::shared_ptr<RrEntity> service, const Arguments& args) {
    Server server("yrk.rr://127.0.0.1:0/");
    server.registerService("Bench", std::move(service), "bench", "Bench");
    Client client("yrk.rr://127.0.0.1:" + std::to_string(server.getPort()) + "/");
    return measure(count, [&] {
        if (client.call("Bench", "Move", args).status != Reply::Status::Ok) std::abort();
    });
}

Figures rrStateMachine(int count) {
    tessel::StateMachine sm;
    sm.addAction(std::make_shared<ReplyAction>());
    sm.loadFromString(R"(<scxml><state id="On"><state id="Operational">
        <transition event="Cmds.Move"><script src="ActionsControl.Move"/></transition></state></state></scxml>)");
    sm.start();
    std::thread smThread([&] { sm.run(); });
    Figures f = rrRoundTrip(count, std::make_shared<SmService>(sm), Arguments{1.5});
    sm.requestStop();
    smThread.join();
    return f;
}

void print(const char* name, const Figures& f, const Figures& base) {
    std::printf("%-10s p50 %8.1f us  p99 %8.1f us  %9.0f req/s  p50 x%.2f of raw echo\n", name, f.p50us, f.p99us, f.perSecond,
                f.p50us / base.p50us);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    std::printf("round trips per case: %d (loopback TCP)\n", count);
    const Figures raw = rawEcho(count);
    print("raw echo", raw, raw);
    print("rr ready", rrRoundTrip(count, std::make_shared<ReadyService>(), Arguments{1.5}), raw);
    print("rr thread", rrRoundTrip(count, std::make_shared<ThreadService>(), Arguments{1.5}), raw);
    print("rr sm", rrStateMachine(count), raw);
    return 0;
}
