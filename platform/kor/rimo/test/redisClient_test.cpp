// The Redis connection layer without a Redis server: address parsing, a
// refused connection, a server that never answers (time-out), a server that
// falls silent and answers again, and the decoding of published messages.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/redisStore.hpp>
#include <qe/testsupport/delayProxy.hpp>
#include <qe/testsupport/logCapture.hpp>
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

TEST(RedisAddress, ParsesAndRefusesBadPorts) {
    auto a = rr::ParseAddress("10.1.2.3:7000");
    EXPECT_EQ(a.host, "10.1.2.3");
    EXPECT_EQ(a.port, 7000);
    EXPECT_EQ(rr::ParseAddress("redis.local").port, 6379);
    for (const char* bad : {"", ":6379", "h:", "h:0", "h:65536", "h:12a", "h:-1", "h:123456"}) {
        EXPECT_THROW(rr::ParseAddress(bad), std::invalid_argument) << bad;
    }
}

TEST(RedisAddress, UserInformationIsRefusedWithoutRepeatingIt) {
    for (const char* v : {"QE_RIMO_ADDR", "QE_REDIS", "QE_REDIS_HOST", "QE_REDIS_PORT"}) ::unsetenv(v);
    struct Case {
        const char* variable;  // nullptr: the text is parsed directly
        const char* text;
    };
    for (const Case& c : {Case{nullptr, "user:pw1@127.0.0.1:6379"}, Case{nullptr, "pw1@127.0.0.1"},
                          Case{"QE_RIMO_ADDR", "user:pw1@127.0.0.1:6379"}, Case{"QE_REDIS", "u:pw1@h:1"},
                          Case{"QE_REDIS_HOST", "user:pw1@127.0.0.1"}}) {
        SCOPED_TRACE(c.text);
        if (c.variable != nullptr) ::setenv(c.variable, c.text, 1);
        try {
            if (c.variable != nullptr) {
                rr::AddressFromEnvironment();
            } else {
                rr::ParseAddress(c.text);
            }
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("without user information"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("pw1"), std::string::npos) << e.what();
        }
        if (c.variable != nullptr) ::unsetenv(c.variable);
    }
}

TEST(RedisAddress, EnvironmentOrder) {
    ::unsetenv("QE_RIMO_ADDR");
    ::unsetenv("QE_REDIS");
    ::setenv("QE_REDIS_HOST", "127.0.0.2", 1);
    ::setenv("QE_REDIS_PORT", "7001", 1);
    ::setenv("QE_REDIS_PASSWORD", "secret", 1);
    auto a = rr::AddressFromEnvironment();
    EXPECT_EQ(a.host, "127.0.0.2");
    EXPECT_EQ(a.port, 7001);
    EXPECT_EQ(a.password, "secret");
    ::setenv("QE_RIMO_ADDR", "127.0.0.3:7002", 1);
    a = rr::AddressFromEnvironment();
    EXPECT_EQ(a.host, "127.0.0.3");
    EXPECT_EQ(a.port, 7002);
    ::setenv("QE_REDIS_PORT", "x", 1);
    ::unsetenv("QE_RIMO_ADDR");
    EXPECT_THROW(rr::AddressFromEnvironment(), std::invalid_argument);
    for (const char* v : {"QE_RIMO_ADDR", "QE_REDIS_HOST", "QE_REDIS_PORT", "QE_REDIS_PASSWORD"}) ::unsetenv(v);
    a = rr::AddressFromEnvironment();
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 6379);
}

TEST(RedisClient, RefusedConnectionFailsPromptlyWithBackOff) {
    rr::ServerAddress a;
    a.port = closedPort();
    a.password = "never-shown";
    rr::RedisClient c(a);
    try {
        c.Command({"PING"});
        FAIL();
    } catch (const rr::RedisError& e) {
        EXPECT_EQ(e.kind(), rr::ErrorKind::Connection);
        EXPECT_EQ(std::string(e.what()).find("never-shown"), std::string::npos);
    }
    // Within the back-off no new attempt is made.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(c.Command({"PING"}), rr::RedisError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    EXPECT_EQ(c.connectCount(), 0u);
}

TEST(RedisClient, SilentServerTimesOutAsTheMiddlewareTimeOut) {
    SilentServer server;
    rr::ServerAddress a;
    a.port = server.port();
    a.timeout = std::chrono::milliseconds(200);
    auto client = std::make_shared<rr::RedisClient>(a);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        client->Command({"PING"});
        FAIL();
    } catch (const rr::RedisError& e) {
        EXPECT_EQ(e.kind(), rr::ErrorKind::Timeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    kor::rimo::RedisStore store(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // past the back-off
    EXPECT_THROW(store.PointExists("/x"), kor::vux::TimeoutException);
}

TEST(RedisClient, ASilentServerCostsOneTimeOutUntilItAnswersAgain) {
    using Clock = std::chrono::steady_clock;
    StoppableServer server;
    rr::ServerAddress a;
    a.port = server.port();
    a.timeout = std::chrono::milliseconds(300);
    rr::RedisClient writer(a);
    rr::RedisClient other(a);   // another client of the same server (the configuration service's)

    // A command that waits on another thread when the first time-out comes
    // is cut short.
    Clock::duration waited{};
    std::thread waiting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto t0 = Clock::now();
        EXPECT_THROW(other.Command({"PING"}), rr::RedisError);
        waited = Clock::now() - t0;
    });
    auto t0 = Clock::now();
    try {
        writer.Command({"PING"});
        FAIL();
    } catch (const rr::RedisError& e) {
        EXPECT_EQ(e.kind(), rr::ErrorKind::Timeout);
    }
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
    waiting.join();
    EXPECT_LT(waited, std::chrono::milliseconds(250)) << "the waiting command ran into its own time-out";
    EXPECT_FALSE(writer.answering());
    EXPECT_FALSE(other.answering());

    // Every later command, of any client and thread, fails at once as a
    // time-out; so do the store's operations.
    kor::rimo::RedisStore store(std::make_shared<rr::RedisClient>(a));
    t0 = Clock::now();
    for (int i = 0; i < 20; ++i) {
        try {
            (i % 2 ? writer : other).Command({"PING"});
            FAIL();
        } catch (const rr::RedisError& e) {
            EXPECT_EQ(e.kind(), rr::ErrorKind::Timeout);
        }
        std::thread([&] { EXPECT_THROW(writer.Send({"PING"}), rr::RedisError); }).join();
        EXPECT_THROW(store.PointExists("/x"), kor::vux::TimeoutException);
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(250));

    // The server answers again: commands go through once the probe heard it.
    server.speak();
    bool through = false;
    for (int i = 0; i < 100 && !through; ++i) {
        try {
            through = writer.Command({"PING"}).str() == "PONG";
        } catch (const rr::RedisError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(through);
    EXPECT_TRUE(other.answering());
    EXPECT_EQ(other.Command({"PING"}).str(), "PONG");
}

// While a server is silent, every command fails at once: the probe that
// finds out when it answers again never holds the caller, not even when it
// starts (a new connection and its PING).
TEST(RedisClient, TheProbeOfASilentServerNeverWaits) {
    using Clock = std::chrono::steady_clock;
    SilentServer server;
    rr::ServerAddress a;
    a.port = server.port();
    a.timeout = std::chrono::milliseconds(100);
    rr::RedisClient client(a);
    EXPECT_THROW(client.Command({"PING"}), rr::RedisError);
    int held = 0;
    for (int i = 0; i < 80; ++i) {
        const auto t0 = Clock::now();
        EXPECT_THROW(client.Command({"PING"}), rr::RedisError);
        if (Clock::now() - t0 >= std::chrono::milliseconds(15)) ++held;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Each probe used to wait 20 ms for its answer when it started, and a
    // new one started every time-out.
    EXPECT_LE(held, 1) << held << " of 80 calls waited";
}

// A server that answers, but later than the time-out, is found again: the
// probe's PING waits for its answer across the calls that come along.
TEST(RedisClient, AServerThatAnswersLaterThanTheTimeOutIsFoundAgain) {
    StoppableServer server;
    server.speak();
    qe::testsupport::DelayProxy proxy("127.0.0.1", server.port());
    proxy.setDelay(std::chrono::milliseconds(300));
    rr::ServerAddress a;
    a.port = proxy.port();
    a.timeout = std::chrono::milliseconds(100);
    rr::RedisClient client(a);
    EXPECT_THROW(client.Command({"PING"}), rr::RedisError);
    EXPECT_FALSE(client.answering());
    // Found again: a command is sent once more (and meets the time-out).
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!found && std::chrono::steady_clock::now() < deadline) {
        try {
            client.Command({"PING"});
            found = true;
        } catch (const rr::RedisError& e) {
            found = std::string(e.what()).find("commands fail at once") == std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(found);
}

// Round trips slower than a quarter of the time-out turn the server slow:
// one WARN; three in time in a row end it: one INFO; nothing per command.
TEST(RedisClient, ASlowServerIsSaidOnceAndItsRecoveryOnce) {
    qe::testsupport::LogCapture log("kor.rimo");
    StoppableServer server;
    server.speak();
    qe::testsupport::DelayProxy proxy("127.0.0.1", server.port());
    rr::ServerAddress a;
    a.port = proxy.port();
    a.timeout = std::chrono::milliseconds(800);   // slow above 200 ms
    rr::RedisClient client(a);
    EXPECT_EQ(client.Command({"PING"}).str(), "PONG");
    EXPECT_FALSE(client.slow());
    proxy.setDelay(std::chrono::milliseconds(300));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(client.Command({"PING"}).str(), "PONG");
    EXPECT_TRUE(client.slow());
    ASSERT_EQ(log.Messages(log4cplus::WARN_LOG_LEVEL).size(), 1u);
    EXPECT_NE(log.Messages(log4cplus::WARN_LOG_LEVEL)[0].find("is slow: a round trip took"), std::string::npos);
    EXPECT_NE(log.Messages(log4cplus::WARN_LOG_LEVEL)[0].find("slow above 200 ms"), std::string::npos);
    proxy.setDelay(std::chrono::milliseconds(0));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(client.Command({"PING"}).str(), "PONG");
    EXPECT_TRUE(client.slow());
    EXPECT_TRUE(log.Messages(log4cplus::INFO_LOG_LEVEL).empty());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.Command({"PING"}).str(), "PONG");
    EXPECT_FALSE(client.slow());
    EXPECT_EQ(log.Messages(log4cplus::WARN_LOG_LEVEL).size(), 1u);
    ASSERT_EQ(log.Messages(log4cplus::INFO_LOG_LEVEL).size(), 1u);
    EXPECT_NE(log.Messages(log4cplus::INFO_LOG_LEVEL)[0].find("answers in time again"), std::string::npos);
}

// A patient link waits for replies past the time-out: the server is taken
// as silent for the others meanwhile, and as answering once they came.
TEST(PatientLink, LateRepliesStillCountAndShowTheServerAnswers) {
    StoppableServer server;
    server.speak();
    qe::testsupport::DelayProxy proxy("127.0.0.1", server.port());
    proxy.setDelay(std::chrono::milliseconds(400));
    rr::ServerAddress a;
    a.port = proxy.port();
    a.timeout = std::chrono::milliseconds(150);
    auto client = std::make_shared<rr::RedisClient>(a);
    rr::PatientLink link(client);
    std::atomic<bool> silentSeen{false};
    std::thread watcher([&] {
        for (int i = 0; i < 40 && !silentSeen; ++i) {
            if (!client->answering()) silentSeen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto replies = link.Exchange({{"PING"}, {"PING"}, {"PING"}}, [] { return false; });
    watcher.join();
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) EXPECT_EQ(r.str(), "PONG");
    EXPECT_TRUE(silentSeen);
    EXPECT_TRUE(client->answering());
    EXPECT_EQ(link.connectCount(), 1u);
    // A stop request ends a wait at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(link.Exchange({{"PING"}}, [&] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(50); }),
                 rr::RedisError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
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
