// The Redis connection layer without a Redis server: address parsing, a
// refused connection, a server that never answers (time-out), a connection
// used without waiting, and the decoding of published messages.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/redisStore.hpp>
#include <kor/rimo/tixRimoSerializationUtil.hpp>
#include <kor/vux/VuxException.hpp>
#include <serializeContext.hpp>
#include <tixRimoException.hpp>

namespace rr = kor::rimo::redis;

namespace {

// A loopback socket that listens and never accepts: connections complete
// (the kernel queues them) and then hear nothing.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback server that leaves its connections waiting in the queue while
// silent, and once it speaks accepts them and answers every request with
// "+PONG" (what a stopped Redis server does when it is continued).
class StoppableServer {
public:
    StoppableServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~StoppableServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }
    void speak() {
        thread_ = std::thread([this] {
            for (;;) {
                std::vector<pollfd> fds{{fd_, POLLIN, 0}};
                for (int c : clients_) fds.push_back({c, POLLIN, 0});
                if (::poll(fds.data(), fds.size(), 50) < 0 || stop_) return;
                if (fds[0].revents & POLLIN) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c < 0) return;
                    clients_.push_back(c);
                }
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                    char buf[512];
                    const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
                    if (got > 0) {
                        // One reply per command of the request (each starts with '*').
                        const std::size_t n = static_cast<std::size_t>(std::count(buf, buf + got, '*'));
                        for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k)
                            (void)::send(fds[i].fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
                    }
                }
            }
        });
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> clients_;
    std::thread thread_;
};

// A loopback server for one connection that answers its first request with
// the given bytes, in one send; with `handshake`, the connection's PING is
// answered first ("+PONG"), and the request after it gets the bytes.
class OneAnswerServer {
public:
    explicit OneAnswerServer(std::string answer, bool handshake = false)
        : answer_(std::move(answer)), handshake_(handshake) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            client_ = ::accept(fd_, nullptr, nullptr);
            if (client_ < 0) return;
            char buf[512];
            if (handshake_ && ::recv(client_, buf, sizeof buf, 0) > 0) (void)::send(client_, "+PONG\r\n", 7, MSG_NOSIGNAL);
            if (::recv(client_, buf, sizeof buf, 0) > 0) {
                (void)::send(client_, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~OneAnswerServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    std::string answer_;
    bool handshake_ = false;
    int fd_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A loopback port with nothing listening.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(RedisAddress, ParsesAndRefusesBadAddresses) {
    ::unsetenv("QE_REDIS_PASSWORD");
    auto a = rr::ParseAddress("10.1.2.3:7000");
    EXPECT_EQ(a.host, "10.1.2.3");
    EXPECT_EQ(a.port, 7000);
    a = rr::ParseAddress("[::1]:7001");
    EXPECT_EQ(a.host, "::1");
    EXPECT_EQ(a.port, 7001);
    for (const char* bad : {"", "redis.local", ":6379", "h:", "h:0", "h:65536", "h:12a", "h:-1", "h:123456"}) {
        try {
            rr::ParseAddress(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("expects HOST:PORT, got \"") + bad + "\"");
        }
    }
}

// Whether or not the user is given where it belongs (QE_REDIS_USER), an
// address with user information is refused, and the refusal names the
// settings.
TEST(RedisAddress, UserInformationIsRefusedWithoutRepeatingIt) {
    for (const char* v : {"QE_REDIS_HOST", "QE_REDIS_PORT", "QE_REDIS_USER"}) ::unsetenv(v);
    struct Case {
        const char* variable;  // nullptr: the text is parsed directly
        const char* text;
        bool userSet;          // QE_REDIS_USER names a user
    };
    for (const Case& c : {Case{nullptr, "user:pw1@127.0.0.1:6379", false}, Case{nullptr, "pw1@127.0.0.1:1", false},
                          Case{"QE_REDIS_HOST", "user:pw1@127.0.0.1", false},
                          Case{nullptr, "qe:pw1@127.0.0.1:6379", true}, Case{"QE_REDIS_HOST", "qe:pw1@127.0.0.1", true}}) {
        SCOPED_TRACE(c.text);
        if (c.userSet) ::setenv("QE_REDIS_USER", "qe", 1);
        if (c.variable != nullptr) ::setenv(c.variable, c.text, 1);
        try {
            if (c.variable != nullptr) {
                rr::AddressFromEnvironment();
            } else {
                rr::ParseAddress(c.text);
            }
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("without user information (give the user in QE_REDIS_USER and the "
                                                 "password in QE_REDIS_PASSWORD)"),
                      std::string::npos)
                << e.what();
            EXPECT_EQ(std::string(e.what()).find("pw1"), std::string::npos) << e.what();
        }
        if (c.variable != nullptr) ::unsetenv(c.variable);
        ::unsetenv("QE_REDIS_USER");
    }
}

TEST(RedisAddress, TheEnvironmentNamesServerUserAndPassword) {
    ::setenv("QE_REDIS_HOST", "127.0.0.2", 1);
    ::setenv("QE_REDIS_PORT", "7001", 1);
    ::setenv("QE_REDIS_USER", "qe-daemons", 1);
    ::setenv("QE_REDIS_PASSWORD", "secret", 1);
    auto a = rr::AddressFromEnvironment();
    EXPECT_EQ(a.host, "127.0.0.2");
    EXPECT_EQ(a.port, 7001);
    EXPECT_EQ(a.user, "qe-daemons");
    EXPECT_EQ(a.password, "secret");
    EXPECT_EQ(rr::Endpoint(a), "127.0.0.2:7001");
    // An address given on its own takes the user and password of the
    // environment too, and so does one given as host and port.
    EXPECT_EQ(rr::ParseAddress("127.0.0.3:7002").user, "qe-daemons");
    EXPECT_EQ(rr::ParseAddress("127.0.0.3:7002").password, "secret");
    EXPECT_EQ(rr::MakeAddress("127.0.0.4", 7003).user, "qe-daemons");
    EXPECT_EQ(rr::MakeAddress("127.0.0.4", 7003).password, "secret");
    // A user without a password (a user the server lets in with any).
    ::unsetenv("QE_REDIS_PASSWORD");
    a = rr::AddressFromEnvironment();
    EXPECT_EQ(a.user, "qe-daemons");
    EXPECT_EQ(a.password, "");
    ::unsetenv("QE_REDIS_USER");
    ::setenv("QE_REDIS_PASSWORD", "secret", 1);
    ::setenv("QE_REDIS_PORT", "x", 1);
    try {
        rr::AddressFromEnvironment();
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid QE_REDIS_PORT \"x\"");
    }
    for (const char* v : {"QE_REDIS_HOST", "QE_REDIS_PORT", "QE_REDIS_USER", "QE_REDIS_PASSWORD"}) ::unsetenv(v);
    a = rr::AddressFromEnvironment();
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 6379);
    EXPECT_EQ(a.user, "");
    EXPECT_EQ(a.password, "");
}

// A refused connection fails at once, every time (no time-out is waited),
// and never shows the password.
TEST(RedisClient, ARefusedConnectionFailsAtOnce) {
    rr::ServerAddress a;
    a.port = closedPort();
    a.password = "never-shown";
    a.timeout = std::chrono::seconds(5);
    rr::RedisClient c(a);
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            c.Command({"PING"});
            FAIL();
        } catch (const rr::RedisError& e) {
            EXPECT_EQ(e.kind(), rr::ErrorKind::Connection);
            EXPECT_EQ(std::string(e.what()).find("never-shown"), std::string::npos);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, a.timeout / 2);
    }
    EXPECT_EQ(c.connectCount(), 0u);
}

// A refused authentication fails the connection with the server's own text
// (never the password); the command that needed the connection is not
// sent.
TEST(RedisClient, ARefusedAuthenticationFailsWithTheServersText) {
    OneAnswerServer server("-WRONGPASS invalid username-password pair or user is disabled.\r\n");
    rr::ServerAddress a;
    a.port = server.port();
    a.user = "qe-daemons";
    a.password = "never-shown";
    rr::RedisClient c(a);
    try {
        c.Command({"PING"});
        FAIL();
    } catch (const rr::RedisError& e) {
        EXPECT_EQ(e.kind(), rr::ErrorKind::Authentication);
        EXPECT_EQ(std::string(e.what()),
                  "cannot connect to Redis at 127.0.0.1:" + std::to_string(server.port()) +
                      ": authentication refused (WRONGPASS invalid username-password pair or user is disabled.)");
    }
}

// A server that never answers costs a command its time-out, and the store
// reports it as the middleware's time-out.
TEST(RedisClient, ASilentServerTimesOutAsTheMiddlewareTimeOut) {
    SilentServer server;
    rr::ServerAddress a;
    a.port = server.port();
    // Long enough that a busy machine's scheduling stays well inside the
    // bound of ten time-outs below.
    a.timeout = std::chrono::milliseconds(1000);
    auto client = std::make_shared<rr::RedisClient>(a);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        client->Command({"PING"});
        FAIL();
    } catch (const rr::RedisError& e) {
        EXPECT_EQ(e.kind(), rr::ErrorKind::Timeout);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, a.timeout);
    EXPECT_LT(took, 10 * a.timeout);
    kor::rimo::RedisStore store(client);
    EXPECT_THROW(store.PointExists("/x"), kor::vux::TimeoutException);
}

// Without waiting: a pipeline is appended, sent as the socket takes it, and
// its replies taken as they come; an interrupt ends a wait at once.
TEST(RedisConnection, APipelineGoesOutAndItsRepliesComeWithoutWaiting) {
    StoppableServer server;
    rr::ServerAddress a;
    a.port = server.port();
    rr::Connection c(a);
    const int interrupt = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(interrupt, 0);
    server.speak();
    c.Open(rr::Connection::Clock::now() + std::chrono::seconds(5), interrupt);
    for (int i = 0; i < 3; ++i) c.Append({"PING"});
    EXPECT_EQ(c.Due(), 3u);
    std::vector<rr::Reply> replies;
    const auto deadline = rr::Connection::Clock::now() + std::chrono::seconds(5);
    while (replies.size() < 3) {
        c.Send();
        while (auto r = c.TakeReply()) replies.push_back(std::move(*r));
        if (replies.size() < 3) {
            ASSERT_NE(c.Wait(deadline, interrupt), rr::Connection::Event::TimedOut);
        }
    }
    for (const auto& r : replies) EXPECT_EQ(r.str(), "PONG");
    EXPECT_EQ(c.Due(), 0u);
    EXPECT_FALSE(c.TakeReply());

    // Nothing is due: a wait ends with the interrupt, long before its deadline.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(interrupt, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(c.Wait(rr::Connection::Clock::now() + std::chrono::seconds(30), interrupt),
              rr::Connection::Event::Interrupted);
    ::close(interrupt);
}

// A command leaves exactly as the client library would format it, whatever
// its bytes: empty arguments (with and without storage), bytes of the
// protocol's own ("\r\n", "$", "*", NUL), a long argument, many arguments.
TEST(RedisConnection, CommandsLeaveInTheProtocolsFormWhateverTheirBytes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string received;
    std::thread reader([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char buf[65536];
        bool answered = false;
        for (ssize_t got; (got = ::recv(c, buf, sizeof buf, 0)) > 0;) {
            received.append(buf, static_cast<std::size_t>(got));
            // The connection's handshake is answered.
            if (!answered) (void)::send(c, "+PONG\r\n", 7, MSG_NOSIGNAL);
            answered = true;
        }
        ::close(c);
    });

    const char protocolBytes[] = "a\0b\r\n$3\r\n*2\r\n";
    const std::string binary(protocolBytes, sizeof protocolBytes - 1);
    const std::string longArg(100000, 'x');
    rr::Argv many{"EVAL", "return 1", "0"};
    std::vector<std::string> numbers;
    for (int i = 0; i < 448; ++i) numbers.push_back(std::to_string(i * 7919));
    for (const auto& n : numbers) many.push_back(n);
    // The handshake's PING first, then the commands.
    const std::vector<rr::Argv> commands{
        {"PING"},
        {"PING"},
        {"HSET", "k", "f", ""},
        {"SET", "k", std::string_view()},
        {"SET", binary, binary},
        {"PUBLISH", "c", longArg},
        many,
    };

    std::string expected;
    for (const auto& command : commands) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const auto& arg : command) {
            argv.push_back(arg.data() ? arg.data() : "");
            lengths.push_back(arg.size());
        }
        char* formatted = nullptr;
        const long long n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lengths.data());
        ASSERT_GT(n, 0);
        expected.append(formatted, static_cast<std::size_t>(n));
        redisFreeCommand(formatted);
    }

    {
        rr::ServerAddress a;
        a.port = ntohs(sa.sin_port);
        rr::Connection c(a);
        c.Open(rr::Connection::Clock::now() + std::chrono::seconds(5));
        for (std::size_t i = 1; i < commands.size(); ++i) c.Append(commands[i]);
        EXPECT_EQ(c.Due(), commands.size() - 1);
        const auto deadline = rr::Connection::Clock::now() + std::chrono::seconds(10);
        while (!c.Send()) ASSERT_NE(c.Wait(deadline), rr::Connection::Event::TimedOut);
        c.Close();
    }
    reader.join();
    ::close(listener);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// A message published right after the subscription took effect can reach
// the subscriber in the same read as the confirmation: it is neither taken
// for a confirmation nor lost.
TEST(RedisSubscriber, AMessageArrivingWithTheConfirmationIsKept) {
    OneAnswerServer server(
        "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"
        "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nfirst\r\n",
        true);
    rr::ServerAddress a;
    a.port = server.port();
    a.timeout = std::chrono::seconds(30);
    std::optional<rr::Subscriber> subscriber;
    ASSERT_NO_THROW(subscriber.emplace(a, std::vector<std::string>{"ch"}));
    const auto message = subscriber->Next(std::chrono::seconds(30));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->channel, "ch");
    EXPECT_EQ(message->payload, "first");
}

TEST(RedisClient, StoreTurnsConnectionFailuresIntoStorageErrors) {
    rr::ServerAddress a;
    a.port = closedPort();
    kor::rimo::RedisStore store(std::make_shared<rr::RedisClient>(a));
    try {
        store.Publish("rimo:ann:/x", "bytes");
        FAIL();
    } catch (const kor::rimo::TixRimoStorageError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("TixRimoStorageError:Storage exception occurred: cannot announce", 0), 0u);
    }
}

TEST(Serializer, RoundTripAndStamping) {
    double v = 4.5;
    kor::rimo::SerializeContext ctx(kor::common::BASIC_TYPE_DOUBLE, 77, kor::rimo::TixRimoDpQuality(2), sizeof v);
    ctx.SetValueBuffer(&v, sizeof v);
    ctx.tracingContext = "00-abc";
    EXPECT_EQ(ctx.valueSize, 8);
    EXPECT_TRUE(ctx.valueBuffer->wrapped());
    auto buf = kor::rimo::TixRimoSerializationUtil::SerializeDp(ctx);
    kor::rimo::TixRimoSerializationUtil::SerializePublishMessage(kor::rimo::TixRimoPublishMessageType::Value, *buf);
    auto d = kor::rimo::DecodePublishedPoint(std::string_view(buf->getBuffer(), buf->getSize()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->messageType, 0);
    EXPECT_EQ(d->dataType, kor::common::BASIC_TYPE_DOUBLE);
    EXPECT_EQ(d->timestamp, 77);
    EXPECT_EQ(d->quality, 2);
    EXPECT_EQ(d->tracingContext, "00-abc");
    EXPECT_EQ(d->value, std::string(reinterpret_cast<const char*>(&v), sizeof v));
    // The context never frees or changes the caller's value.
    EXPECT_EQ(v, 4.5);
}

TEST(Serializer, MalformedMessagesAreRefused) {
    double v = 1;
    kor::rimo::SerializeContext ctx(kor::common::BASIC_TYPE_DOUBLE, 1, kor::rimo::TixRimoDpQuality(0), sizeof v);
    ctx.SetValueBuffer(&v, sizeof v);
    auto buf = kor::rimo::TixRimoSerializationUtil::SerializeDp(ctx);
    const std::string good(buf->getBuffer(), buf->getSize());
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(kor::rimo::DecodePublishedPoint(std::string_view(good.data(), n))) << n;
    }
    std::string longer = good + "x";
    EXPECT_FALSE(kor::rimo::DecodePublishedPoint(longer));
    std::string hugeTrace = good;
    hugeTrace[16] = '\xff';   // trace length
    hugeTrace[17] = '\xff';
    EXPECT_FALSE(kor::rimo::DecodePublishedPoint(hugeTrace));
}
