// Server and client over real loopback sockets (a free port per server).
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/Codec.hpp>
#include <kor/vux/rr/Server.hpp>

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace kor::vux::rr;
using namespace std::chrono_literals;

// Answers some operations at once and hands others to a worker thread, the
// way a controller hands its requests to the state machine's thread.
class TestService : public RrEntity {
public:
    TestService() : worker_([this] { work(); }) {}
    ~TestService() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    kor::vux::future<std::string> rrDispatch(const std::string& op, const Arguments& args) override {
        if (op == "Echo") {
            args.expectCount(1);
            return readyReply(args.text(0));
        }
        if (op == "Add") {
            args.expectCount(2);
            return readyReply(std::to_string(static_cast<long>(args.number(0) + args.number(1))));
        }
        if (op == "Preset") {
            args.expectCount(1);
            const Record& r = args.record(0);
            return readyReply("ra=" + std::to_string(r.number("ra", "argument 1")) + " epoch=" + r.textOr("epoch", "J2000"));
        }
        if (op == "Later" || op == "Drop" || op == "Fail" || op == "Never") {
            auto p = std::make_shared<kor::vux::promise<std::string>>();
            auto f = p->get_future();
            const std::string text = args.empty() ? std::string() : args.text(0);
            if (op == "Never") {
                std::lock_guard<std::mutex> lock(mutex_);
                kept_.push_back(p);
                return f;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                jobs_.push_back(Job{op, text, std::move(p)});
            }
            cv_.notify_one();
            return f;
        }
        if (op == "Invalid") return {};
        if (op == "Throw") throw std::runtime_error("cannot post the event");
        throw UnknownOperation(op);
    }

private:
    struct Job {
        std::string op;
        std::string text;
        std::shared_ptr<kor::vux::promise<std::string>> promise;
    };

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            if (job.op == "Later") {
                job.promise->set_value("later:" + job.text);
            } else if (job.op == "Fail") {
                job.promise->set_exception(std::runtime_error("motor fault"));
            }
            // "Drop": the last reference goes here, unsatisfied
            job.promise.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<std::shared_ptr<kor::vux::promise<std::string>>> kept_;
    bool stop_ = false;
    std::thread worker_;
};

struct Served {
    Server server{"yrk.rr://127.0.0.1:0/"};
    std::shared_ptr<TestService> service = std::make_shared<TestService>();
    std::string uri;
    Served() {
        server.registerService("Test", service, "test", "TestService");
        uri = "yrk.rr://127.0.0.1:" + std::to_string(server.getPort()) + "/";
    }
};

struct CallCase {
    const char* name;
    const char* service;
    const char* op;
    Arguments args;
    Reply::Status status;
    const char* text;
};

TEST(RrServer, RepliesAndErrorsReachTheClient) {
    Served s;
    Client client(s.uri, qos::ReplyTime(10000));
    const CallCase cases[] = {
        {"ready reply", "Test", "Echo", {std::string("hello")}, Reply::Status::Ok, "hello"},
        {"integers serve as numbers", "Test", "Add", {std::int64_t{2}, 3.0}, Reply::Status::Ok, "5"},
        {"record argument", "Test", "Preset", {Record{{"ra", 0.5}}}, Reply::Status::Ok, "ra=0.500000 epoch=J2000"},
        {"reply from another thread", "Test", "Later", {std::string("x")}, Reply::Status::Ok, "later:x"},
        {"broken promise", "Test", "Drop", {}, Reply::Status::Error, "no reply: the request was dropped"},
        {"exception in the future", "Test", "Fail", {}, Reply::Status::Error, "motor fault"},
        {"no future at all", "Test", "Invalid", {}, Reply::Status::Error, "no reply: the request was dropped"},
        {"dispatch throws", "Test", "Throw", {}, Reply::Status::Error, "cannot post the event"},
        {"unknown service", "Nope", "Echo", {std::string("x")}, Reply::Status::Error, "unknown service \"Nope\""},
        {"unknown operation", "Test", "Launch", {}, Reply::Status::Error, "unknown operation \"Launch\""},
        {"wrong argument type", "Test", "Add", {std::string("1"), 2.0}, Reply::Status::Error,
         "argument 1: expected number, got text"},
        {"wrong argument count", "Test", "Echo", {}, Reply::Status::Error, "operation takes 1 argument(s), got 0"},
        {"missing record field", "Test", "Preset", {Record{{"dec", 1.0}}}, Reply::Status::Error,
         "argument 1: missing field \"ra\""},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = client.call(c.service, c.op, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.text, c.text);
    }
    EXPECT_EQ(client.request("Test", "Echo", {std::string("ok")}), "ok");
    EXPECT_THROW(client.request("Test", "Drop"), RemoteError);
}

TEST(RrServer, TimeOutIsAnErrorAndTheClientRecovers) {
    Served s;
    Client client(s.uri);
    const Reply r = client.call("Test", "Never", {}, 100ms);
    EXPECT_EQ(r.status, Reply::Status::Timeout);
    EXPECT_EQ(r.text, "no reply from \"" + s.uri + "\" within 100 ms");
    Client quick(s.uri, qos::ReplyTime(50));
    EXPECT_THROW(quick.request("Test", "Never"), kor::vux::TimeoutException);
    EXPECT_EQ(client.call("Test", "Echo", {std::string("again")}).text, "again");
}

TEST(RrServer, NoServerIsATimeOut) {
    // A port that was free a moment ago: nobody listens there.
    int port;
    {
        Server probe("yrk.rr://127.0.0.1:0/");
        port = probe.getPort();
    }
    Client client("yrk.rr://127.0.0.1:" + std::to_string(port) + "/", qos::ReplyTime(100));
    EXPECT_EQ(client.call("Test", "Echo", {std::string("x")}).status, Reply::Status::Timeout);
    EXPECT_THROW(client.request("Test", "Echo", {std::string("x")}), kor::vux::TimeoutException);
}

TEST(RrServer, PendingRequestsAreCapped) {
    Server::Options options;
    options.maxPending = 2;
    Server server("yrk.rr://127.0.0.1:0/", options);
    auto service = std::make_shared<TestService>();
    server.registerService("Test", service, "test", "TestService");
    const std::string uri = "yrk.rr://127.0.0.1:" + std::to_string(server.getPort()) + "/";
    Client client(uri);
    EXPECT_EQ(client.call("Test", "Never", {}, 50ms).status, Reply::Status::Timeout);
    EXPECT_EQ(client.call("Test", "Never", {}, 50ms).status, Reply::Status::Timeout);
    const Reply r = client.call("Test", "Never", {}, 10000ms);
    EXPECT_EQ(r.status, Reply::Status::Error);
    EXPECT_EQ(r.text, "server busy");
}

TEST(RrServer, ManyClientsOnManyThreadsEachGetTheirOwnReplies) {
    Served s;
    constexpr int kThreads = 6;
    constexpr int kCalls = 150;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Client client(s.uri);
            for (int i = 0; i < kCalls; ++i) {
                const std::string tag = std::to_string(t) + "/" + std::to_string(i);
                const Reply r = client.call("Test", i % 2 ? "Later" : "Echo", {tag});
                if (r.status == Reply::Status::Ok && r.text == (i % 2 ? "later:" + tag : tag)) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kCalls);
}

TEST(RrServer, OneClientSharedByThreads) {
    Served s;
    Client client(s.uri);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string tag = std::to_string(t * 1000 + i);
                if (client.call("Test", "Later", {tag}).text == "later:" + tag) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 200);
}

// Raw frames from outside: every one gets an error reply or is dropped, and
// the server keeps serving.
class RawPeer {
public:
    explicit RawPeer(int port, zmq::socket_type type = zmq::socket_type::dealer) : socket_(context_, type) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.connect("tcp://127.0.0.1:" + std::to_string(port));
    }
    void send(const std::vector<std::string>& parts) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            socket_.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }
    // The reply frame, or nothing within the wait.
    std::optional<wire::Reply> receive(std::chrono::milliseconds wait = 10000ms) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, wait) == 0) return std::nullopt;
        std::vector<zmq::message_t> parts;
        do {
            zmq::message_t m;
            (void)socket_.recv(m);
            parts.push_back(std::move(m));
        } while (socket_.get(zmq::sockopt::rcvmore));
        return wire::decodeReply(parts.back().data(), parts.back().size());
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

TEST(RrServer, BadFramesGetAnErrorReplyOrAreDropped) {
    Served s;
    RawPeer peer(s.server.getPort());

    peer.send({std::string("\x0a\xff\xff\xff", 4)});
    auto r = peer.receive();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->id, 0u);
    EXPECT_EQ(r->text, "malformed request");

    // Every truncation of a good request: an error reply (or, where the cut
    // falls between fields, the reply to what is left), never silence.
    const std::string good = wire::encodeRequest(wire::Request{5, "Test", "Echo", {std::string("truncated")}});
    for (std::size_t n = 0; n < good.size(); ++n) {
        peer.send({good.substr(0, n)});
        auto reply = peer.receive();
        ASSERT_TRUE(reply) << "no reply to " << n << " bytes";
    }

    // Too many parts: dropped without a reply.
    peer.send({good, good, good});
    EXPECT_FALSE(peer.receive(200ms));

    // Just above the request limit: an error reply.
    peer.send({std::string(wire::kMaxFrameBytes + 10, 'x')});
    r = peer.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "request too large (1048586 bytes)");

    // Far above it: ZeroMQ drops the sender; others are still served.
    {
        RawPeer flood(s.server.getPort());
        flood.send({std::string(wire::kMaxFrameBytes * 3, 'x')});
        EXPECT_FALSE(flood.receive(200ms));
    }

    Client client(s.uri);
    EXPECT_EQ(client.request("Test", "Echo", {std::string("still here")}), "still here");
    EXPECT_GE(s.server.getStats().dropped, 1u);
}

TEST(RrServer, ReqSocketsAreServedToo) {
    Served s;
    RawPeer req(s.server.getPort(), zmq::socket_type::req);
    req.send({wire::encodeRequest(wire::Request{11, "Test", "Echo", {std::string("via req")}})});
    auto r = req.receive();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->id, 11u);
    EXPECT_EQ(r->text, "via req");
}

TEST(RrServer, SecondBindOnAPortFails) {
    Served s;
    try {
        Server second(s.uri);
        FAIL() << "bound twice";
    } catch (const kor::vux::VuxException& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot bind request/reply address \"" + s.uri + "\""), std::string::npos) << e.what();
    }
}

TEST(RrServer, InvalidAddresses) {
    // The address, as the error shows it (without user information), and why.
    struct Case {
        const char* uri;
        const char* shown;
        const char* why;
    };
    const char* const noPath = "a request/reply address has no path, query or fragment (expected yrk.rr://HOST:PORT/)";
    const Case cases[] = {
        {"tcp://127.0.0.1:1/", "tcp://127.0.0.1:1/", "expected yrk.rr://HOST:PORT/"},
        {"yrk.rr://127.0.0.1/", "yrk.rr://127.0.0.1/", "missing port"},
        {"yrk.rr://127.0.0.1:99999/", "yrk.rr://127.0.0.1:99999/", "invalid port"},
        {"yrk.rr://127.0.0.1:12x/", "yrk.rr://127.0.0.1:12x/", "invalid port"},
        {"yrk.rr://user@127.0.0.1:1/", "yrk.rr://127.0.0.1:1/", "user information is not allowed"},
        {"yrk.rr://user:Planted-9@127.0.0.1:1/", "yrk.rr://127.0.0.1:1/", "user information is not allowed"},
        {"yrk.rr://bad;host:1/", "yrk.rr://bad;host:1/", "invalid host"},
        // The whole text is the address, or it is refused.
        {"yrk.rr://127.0.0.1:1/ junk here", "yrk.rr://127.0.0.1:1/ junk here", "text after the address"},
        {"yrk.rr://127.0.0.1:1\n", "yrk.rr://127.0.0.1:1\n", "text after the address"},
        {"yrk.rr://127.0.0.1 :1/", "yrk.rr://127.0.0.1 :1/", "blank or control character in the address"},
        {"yrk.rr://127.0.0.1:1/foo/bar", "yrk.rr://127.0.0.1:1/foo/bar", noPath},
        {"yrk.rr://127.0.0.1:1//", "yrk.rr://127.0.0.1:1//", noPath},
        {"yrk.rr://127.0.0.1:1?x", "yrk.rr://127.0.0.1:1?x", noPath},
        {"yrk.rr://127.0.0.1:1/#f", "yrk.rr://127.0.0.1:1/#f", noPath},
    };
    for (const auto& c : cases) {
        try {
            Server server(c.uri);
            ADD_FAILURE() << c.uri;
        } catch (const kor::vux::VuxException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid request/reply address \"") + c.shown + "\": " + c.why);
        }
    }
    // What is taken: the port with or without its "/".
    for (const char* uri : {"yrk.rr://127.0.0.1:0/", "yrk.rr://127.0.0.1:0", "yrk.rr://localhost:0/"}) {
        EXPECT_NO_THROW(Server server(uri)) << uri;
    }
}

TEST(RrServer, DefaultHostIsLoopback) {
    Server server("yrk.rr://:0/");
    EXPECT_EQ(server.getEndpoint().rfind("tcp://127.0.0.1:", 0), 0u) << server.getEndpoint();
}

TEST(RrServer, RepliesCompletedAfterTheServerIsGoneAreDiscarded) {
    auto service = std::make_shared<TestService>();
    {
        Server server("yrk.rr://127.0.0.1:0/");
        server.registerService("Test", service, "test", "TestService");
        Client client("yrk.rr://127.0.0.1:" + std::to_string(server.getPort()) + "/");
        EXPECT_EQ(client.call("Test", "Never", {}, 50ms).status, Reply::Status::Timeout);
    }
    service.reset(); // breaks the kept promise after the server is gone
}

} // namespace
