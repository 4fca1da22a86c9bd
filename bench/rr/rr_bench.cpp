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

#include "roundTripCases.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kor::vux::rr;

using qe::bench::Case;
using qe::bench::Figures;


// A REP thread that sends every frame back.
class RawEcho {
public:
    RawEcho() : rep_(ctx_, zmq::socket_type::rep), req_(ctx_, zmq::socket_type::req) {
        rep_.set(zmq::sockopt::linger, 0);
        rep_.bind("tcp://127.0.0.1:*");
        thread_ = std::thread([this] {
            zmq::pollitem_t item{rep_.handle(), 0, ZMQ_POLLIN, 0};
            while (!stop_) {
                if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0) continue;
                zmq::message_t m;
                if (rep_.recv(m)) rep_.send(m, zmq::send_flags::none);
            }
        });
        req_.set(zmq::sockopt::linger, 0);
        req_.connect(rep_.get(zmq::sockopt::last_endpoint));
    }
    ~RawEcho() {
        stop_ = true;
        thread_.join();
    }
    void roundTrip() {
        req_.send(zmq::buffer(payload_), zmq::send_flags::none);
        zmq::message_t m;
        if (!req_.recv(m)) std::abort();
    }

private:
    zmq::context_t ctx_;
    zmq::socket_t rep_;
    zmq::socket_t req_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    const std::string payload_ = std::string(40, 'x'); // about an encoded command's size
};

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

// A server with one service and a client of it.
class RrPath {
public:
    RrPath(std::shared_ptr<RrEntity> service, Arguments args) : args_(std::move(args)) {
        server_.registerService("Bench", std::move(service), "bench", "Bench");
        client_ = std::make_unique<Client>("yrk.rr://127.0.0.1:" + std::to_string(server_.getPort()) + "/");
    }
    void roundTrip() {
        if (client_->call("Bench", "Move", args_).status != Reply::Status::Ok) std::abort();
    }

private:
    Server server_{"yrk.rr://127.0.0.1:0/"};
    std::unique_ptr<Client> client_;
    Arguments args_;
};

void print(const char* name, const Figures& f, const Figures& base) {
    std::printf("%-10s p50 %8.1f us  p99 %8.1f us  %9.0f req/s  p50 x%.2f of raw echo\n", name, f.p50us, f.p99us, f.perSecond,
                f.p50us / base.p50us);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    std::printf("round trips per case: %d (loopback TCP, cases interleaved in 20 rounds)\n", count);

    tessel::StateMachine sm;
    sm.addAction(std::make_shared<ReplyAction>());
    sm.loadFromString(R"(<scxml><state id="On"><state id="Operational">
        <transition event="Cmds.Move"><script src="ActionsControl.Move"/></transition></state></state></scxml>)");
    sm.start();
    std::thread smThread([&] { sm.run(); });
    {
        RawEcho raw;
        RrPath ready(std::make_shared<ReadyService>(), Arguments{1.5});
        RrPath thread(std::make_shared<ThreadService>(), Arguments{1.5});
        RrPath machine(std::make_shared<SmService>(sm), Arguments{1.5});
        std::vector<Case> cases{{"raw echo", [&] { raw.roundTrip(); }, {}, 0},
                                {"rr ready", [&] { ready.roundTrip(); }, {}, 0},
                                {"rr thread", [&] { thread.roundTrip(); }, {}, 0},
                                {"rr sm", [&] { machine.roundTrip(); }, {}, 0}};
        qe::bench::Measure(cases, count);
        const Figures base = qe::bench::Summarise(cases[0]);
        for (Case& c : cases) print(c.name, qe::bench::Summarise(c), base);
    }
    sm.requestStop();
    smThread.join();
    return 0;
}
