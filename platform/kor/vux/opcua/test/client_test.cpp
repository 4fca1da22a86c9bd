// The "opc.ps" data-access client against the node-opcua test server
// (test/fixtures/opcua-server) and against fake TCP servers.
#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/opcua/OpcUa.hpp>
#include <kor/vux/rr/Server.hpp>
#include <kor/vux/rr/da/DataAccessSync.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>

#include <qelcsif/PowerMeasurements.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace kor::vux;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using DA = rr::da::DataAccessSync;
using DaTraits = VuxTypeTraits<DA, false>;
using Meas = qelcsif::PowerMeasurements;
using MeasTraits = VuxTypeTraits<Meas, true>;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
        const std::string candidate = dirs.substr(pos, end - pos) + "/" + program;
        if (end > pos && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return {};
}

// The node-opcua test server as a child process.
class NodeServer {
public:
    ~NodeServer() {
        stop();
        if (!pkiDir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(pkiDir_, ignored);
        }
    }

    // Starts `node server.js PORT` and waits for "READY <port>". Empty on
    // success, else why it failed.
    std::string start(int port) {
        const char* source = std::getenv("QE_SOURCE_DIR");
        if (source == nullptr) return "QE_SOURCE_DIR is not set";
        const std::string dir = std::string(source) + "/test/fixtures/opcua-server";
        if (!isFile(dir + "/server.js")) return "no " + dir + "/server.js";
        if (!isFile(dir + "/node_modules/node-opcua/package.json")) {
            return "node-opcua is not installed: run `npm ci` in " + dir;
        }
        const std::string node = findOnPath("node");
        if (node.empty()) return "node is not on PATH";
        if (pkiDir_.empty()) {
            // The server's certificate store, private to this server and removed with it.
            std::string pattern = (std::filesystem::temp_directory_path() / "qe-opcua-pki-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
            pkiDir_ = pattern;
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
        const std::string portText = std::to_string(port);
        // Everything the child needs is made before the fork: other threads
        // may hold the allocator's lock at that moment.
        std::vector<std::string> env{"QE_OPCUA_PKI_DIR=" + pkiDir_};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).substr(0, 17) != "QE_OPCUA_PKI_DIR=") env.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = "node", arg1 = "server.js";
        char* const argv[] = {arg0.data(), arg1.data(), const_cast<char*>(portText.c_str()), nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) return "fork failed";
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::dup2(out[1], STDOUT_FILENO);
            if (::chdir(dir.c_str()) != 0) ::_exit(125);
            ::execve(node.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        outFd_ = out[0];
        const auto deadline = Clock::now() + 60s;
        std::string seen;
        static const std::regex ready("(^|\n)READY ([0-9]+)\r?\n");
        std::smatch m;
        while (!std::regex_search(seen, m, ready)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{outFd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                stop();
                return "the server did not get ready: " + seen;
            }
            char buf[4096];
            const ssize_t n = ::read(outFd_, buf, sizeof buf);
            if (n <= 0) {
                stop();
                return "the server ended: " + seen;
            }
            seen.append(buf, static_cast<std::size_t>(n));
        }
        port_ = std::stoi(m[2]);
        // Keep its output flowing, or the server blocks on a full pipe.
        {
            std::lock_guard<std::mutex> lock(outputMutex_);
            output_ = m.suffix();
        }
        drain_ = std::thread([fd = outFd_, this] {
            char buf[4096];
            while (!stopping_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(outputMutex_);
                output_.append(buf, static_cast<std::size_t>(n));
                if (output_.size() > 65536) output_.erase(0, output_.size() - 4096);
            }
        });
        return {};
    }

    // The server's count of open sessions and secure channels ({-1, -1} when
    // it does not answer).
    std::pair<int, int> sessionsAndChannels() {
        {
            std::lock_guard<std::mutex> lock(outputMutex_);
            output_.clear();
        }
        ::kill(pid_, SIGUSR2);
        static const std::regex line("SESSIONS ([0-9]+) CHANNELS ([0-9]+)\r?\n");
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(outputMutex_);
                std::smatch m;
                if (std::regex_search(output_, m, line)) return {std::stoi(m[1]), std::stoi(m[2])};
            }
            std::this_thread::sleep_for(20ms);
        }
        return {-1, -1};
    }

    int port() const { return port_; }

    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // SIGKILL: the server vanishes without closing anything.
    void kill() { stop(SIGKILL); }

    void stop(int signal = SIGTERM) {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, signal);
            const auto deadline = Clock::now() + 10s;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            pid_ = -1;
        }
        stopping_ = true;
        if (drain_.joinable()) drain_.join();
        stopping_ = false;
        if (outFd_ >= 0) ::close(outFd_);
        outFd_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string pkiDir_;
    int outFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread drain_;
    std::mutex outputMutex_;
    std::string output_;
};

// A TCP server on 127.0.0.1 that answers each connection with `respond`
// and then keeps it open without a word.
class FakeServer {
public:
    explicit FakeServer(std::function<void(int fd)> respond) : respond_(std::move(respond)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("fake server: cannot listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                respond_(c);
                connections_.push_back(c);
            }
        });
    }
    ~FakeServer() {
        stop_ = true;
        thread_.join();
        for (int c : connections_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    std::function<void(int)> respond_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> connections_;
};

// A loopback port where nothing listens.
int refusingPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void sendBytes(int fd, const std::string& bytes) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::unique_ptr<DA> makeClient(const std::string& address, long replyMs = 3000, Properties properties = {}) {
    opcua::registerTransport();
    std::vector<rr::qos::ReplyTime> qos{rr::qos::ReplyTime(replyMs)};
    const Uri uri(address);
    return loadVuxForUri(address, {}).getVux(uri)->createClient<DA>(DaTraits::libraryName, DaTraits::name, uri, qos,
                                                                     properties);
}

std::shared_ptr<Meas> makeRecord(DA& client) {
    return client.createRecord<Meas>(MeasTraits::libraryName, MeasTraits::name);
}

std::string address(int port, const std::string& attributes) {
    return "opc.ps://127.0.0.1:" + std::to_string(port) + "/#" + attributes;
}

// Fast pacing for tests that do not look at it.
const Properties kFast{{opcua::kSamplingIntervalMs, "50"}, {opcua::kRetryDelayMs, "50"}};

// One server for the tests that only read from it.
class OpcUaServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new NodeServer;
        startError_ = server_->start(0);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(startError_, "") << "OPC UA test server unavailable"; }
    static int port() { return server_->port(); }

    static NodeServer* server_;
    static std::string startError_;
};
NodeServer* OpcUaServerTest::server_ = nullptr;
std::string OpcUaServerTest::startError_;

TEST_F(OpcUaServerTest, ReadsTheFirstAttributeAsANumber) {
    struct Case {
        const char* attributes;
        double expected;
    };
    const std::vector<Case> cases{
        {"4,MAIN.Test.fValue", 12.5},
        {"4,1001", -3.75},
        {"4,MAIN.Test.bFlag", 1.0},
        {"4,MAIN.Test.sNumber", 42.25},
        {"4,MAIN.Test.fValue;4,MAIN.M2act1.stat.sState", 12.5},
        {"4,MAIN.Test.fValue;4,MAIN.Test.sLong", 12.5},  // a response in several chunks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        auto client = makeClient(address(port(), c.attributes), 3000, kFast);
        auto record = makeRecord(*client);
        Properties aux;
        client->read(*record, aux);
        EXPECT_EQ(record->getValue(), c.expected);
        EXPECT_EQ(aux[opcua::kAuxReadRequests], "1");
        EXPECT_EQ(aux[opcua::kAuxSessions], "1");
    }
}

TEST_F(OpcUaServerTest, TheCycleCounterCountsUpOverOneSession) {
    auto client = makeClient(address(port(), "4,MAIN.M2act1.stat.nCycleCounter;4,MAIN.M2act1.stat.sState"), 3000,
                             kFast);
    auto record = makeRecord(*client);
    client->read(*record);
    const double first = record->getValue();
    std::this_thread::sleep_for(300ms);
    Properties aux;
    client->read(*record, aux);
    EXPECT_GT(record->getValue(), first);
    EXPECT_EQ(aux[opcua::kAuxSessions], "1");
    EXPECT_EQ(aux[opcua::kAuxReadRequests], "2");
}

TEST_F(OpcUaServerTest, NonNumbersAndBadStatusesAreVuxExceptionsThatKeepTheRecord) {
    struct Case {
        const char* attributes;
        const char* inMessage;
    };
    const std::vector<Case> cases{
        {"4,MAIN.M2act1.stat.sState", "Operational"},
        {"4,MAIN.NoSuchNode", "BadNodeIdUnknown"},
        {"9,MAIN.Test.fValue", "Bad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        auto client = makeClient(address(port(), c.attributes), 3000, kFast);
        auto record = makeRecord(*client);
        record->setValue(7.0);
        try {
            client->read(*record);
            ADD_FAILURE() << "read did not fail";
        } catch (const TimeoutException& e) {
            ADD_FAILURE() << "time-out: " << e.what();
        } catch (const VuxException& e) {
            EXPECT_NE(std::string(e.what()).find(c.inMessage), std::string::npos) << e.what();
        }
        EXPECT_EQ(record->getValue(), 7.0);
        // The session survives a failed attribute.
        Properties aux;
        EXPECT_THROW(client->read(*record, aux), VuxException);
        EXPECT_EQ(aux[opcua::kAuxSessions], "1");
    }
}

TEST_F(OpcUaServerTest, ATightLoopIsPacedToTheSamplingInterval) {
    auto client = makeClient(address(port(), "4,MAIN.M2act1.stat.nCycleCounter"));  // default: 1000 ms
    auto record = makeRecord(*client);
    const auto start = Clock::now();
    int calls = 0;
    Properties aux;
    while (msSince(start) < 1200) {
        client->read(*record, aux);
        ++calls;
    }
    // Reads start at 0 and 1000 ms; the call in progress at 1200 ms waits for 2000 ms.
    EXPECT_LE(std::stoi(aux[opcua::kAuxReadRequests]), 3);
    EXPECT_GE(std::stoi(aux[opcua::kAuxReadRequests]), 2);
    EXPECT_LE(calls, 3);
}

TEST_F(OpcUaServerTest, OneClientServesSeveralThreads) {
    auto client = makeClient(address(port(), "4,MAIN.Test.fValue"), 3000, {{opcua::kSamplingIntervalMs, "0"}});
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            auto record = makeRecord(*client);
            for (int i = 0; i < 10; ++i) {
                try {
                    client->read(*record);
                    if (record->getValue() == 12.5) ++ok;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 40);
}

TEST_F(OpcUaServerTest, TheSecureChannelIsRenewedBeforeItsTokenExpires) {
    // The server grants at least 2500 ms; renewal is due after three quarters.
    auto client = makeClient(address(port(), "4,MAIN.Test.fValue"), 3000,
                             {{opcua::kSamplingIntervalMs, "0"}, {opcua::kChannelLifetimeMs, "2500"}});
    auto record = makeRecord(*client);
    Properties aux;
    client->read(*record, aux);
    EXPECT_EQ(aux[opcua::kAuxRenewals], "0");
    std::this_thread::sleep_for(2000ms);
    client->read(*record, aux);
    EXPECT_EQ(aux[opcua::kAuxRenewals], "1");
    std::this_thread::sleep_for(1000ms);  // past the first token's lifetime
    client->read(*record, aux);
    EXPECT_EQ(aux[opcua::kAuxSessions], "1");
    EXPECT_EQ(record->getValue(), 12.5);
}

TEST_F(OpcUaServerTest, ClosingTheClientClosesItsSession) {
    // Channels of earlier tests may still be winding down on the server.
    const auto before = server_->sessionsAndChannels();
    ASSERT_GE(before.first, 0);
    {
        auto client = makeClient(address(port(), "4,MAIN.Test.fValue"), 3000, kFast);
        auto record = makeRecord(*client);
        client->read(*record);
        const auto open = server_->sessionsAndChannels();
        EXPECT_EQ(open.first, before.first + 1);
        EXPECT_GE(open.second, 1);
    }
    // The server would keep an abandoned session until it times out (a minute).
    auto now = server_->sessionsAndChannels();
    for (int i = 0; i < 50 && (now.first != before.first || now.second > before.second); ++i) {
        std::this_thread::sleep_for(50ms);
        now = server_->sessionsAndChannels();
    }
    EXPECT_EQ(now.first, before.first);
    EXPECT_LE(now.second, before.second);
}

TEST_F(OpcUaServerTest, TheFactoryServesOnlyDataAccessClients) {
    opcua::registerTransport();
    const std::string text = address(port(), "4,MAIN.Test.fValue");
    const Uri uri(text);
    auto vux = loadVuxForUri(text, {}).getVux(uri);
    EXPECT_THROW(vux->createClient<DA>("kor_vux_rr", "kor::vux::rr::Client", uri), VuxException);
    EXPECT_THROW(vux->createServer(uri), VuxException);
    EXPECT_THROW(makeClient(text, 0), VuxException);
    EXPECT_THROW(makeClient(text, 3000, {{opcua::kSamplingIntervalMs, "soon"}}), VuxException);
    auto client = makeClient(text);
    EXPECT_THROW(client->createRecord<Meas>("qe_interfaces", "qelcsif::AltMeasurements"), VuxException);
}

TEST(OpcUaClient, AServerThatGoesAwayFailsWithinTheReplyTimeAndIsFoundAgain) {
    NodeServer server;
    ASSERT_EQ(server.start(0), "") << "OPC UA test server unavailable";
    const int port = server.port();
    auto client = makeClient(address(port, "4,MAIN.Test.fValue"), 1000, kFast);
    auto record = makeRecord(*client);
    client->read(*record);
    EXPECT_EQ(record->getValue(), 12.5);

    // A server that stops answering: a time-out at the reply time (the upper
    // bounds leave a loaded machine room, and still catch a read that waits
    // for the transport's own limits), then a new session. How many sessions
    // a loaded machine needs follows from its timing: only that there are new
    // ones counts.
    server.pause();
    auto start = Clock::now();
    EXPECT_THROW(client->read(*record), TimeoutException);
    EXPECT_GE(msSince(start), 950);
    EXPECT_LT(msSince(start), 1000 + 4000);
    server.resume();
    Properties aux;
    client->read(*record, aux);
    const int resumed = std::stoi(aux[opcua::kAuxSessions]);
    EXPECT_GE(resumed, 2);

    server.kill();
    start = Clock::now();
    EXPECT_THROW(client->read(*record), VuxException);
    EXPECT_LT(msSince(start), 1000 + 4000);
    EXPECT_THROW(client->read(*record), VuxException);  // refused now

    ASSERT_EQ(server.start(port), "");
    record->setValue(0);
    bool readAgain = false;
    for (int i = 0; i < 50 && !readAgain; ++i) {
        try {
            client->read(*record, aux);
            readAgain = true;
        } catch (const VuxException&) {
        }
    }
    EXPECT_TRUE(readAgain);
    EXPECT_EQ(record->getValue(), 12.5);
    EXPECT_GT(std::stoi(aux[opcua::kAuxSessions]), resumed) << "the restarted server is found with a new session";
}

TEST(OpcUaClient, ARefusedConnectionFailsAndTheNextAttemptWaits) {
    const int port = refusingPort();
    // The credentials of the address never show in what the client says.
    auto client = makeClient("opc.ps://operator:s3cret@127.0.0.1:" + std::to_string(port) + "/#4,MAIN.x");
    auto record = makeRecord(*client);
    try {
        client->read(*record);
        FAIL() << "read succeeded";
    } catch (const VuxException& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("operator"), std::string::npos) << e.what();
    }
    const auto failed = Clock::now();
    EXPECT_THROW(client->read(*record), VuxException);
    EXPECT_GE(msSince(failed), 240);
}

TEST(OpcUaClient, GarbageFromTheServerFailsWithinTheReplyTime) {
    struct Case {
        const char* name;
        std::string bytes;
        bool timeout;
    };
    std::string noise;
    for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
    const std::string ack = "ACKF" + le32(28) + le32(0) + le32(65536) + le32(65536) + le32(0) + le32(0);
    const std::vector<Case> cases{
        {"noise", noise, false},
        {"nothing at all", "", true},
        {"a header and then silence", "ACKF" + le32(28), true},
        {"an oversized message", "ACKF" + le32(0x7FFFFFFF), false},
        {"an error", "ERRF" + le32(24) + le32(0x807E0000u) + le32(8) + "go away!", false},
        {"an ack with tiny buffers", "ACKF" + le32(28) + le32(0) + le32(16) + le32(16) + le32(0) + le32(0), false},
        {"an ack, then noise", ack + noise, false},
        {"an ack, then a message of another channel's kind", ack + "MSGF" + le32(24) + std::string(16, '\0'), false},
        {"an ack, then a truncated open response", ack + "OPNF" + le32(20) + le32(1) + le32(1000) + le32(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer fake([&](int fd) { sendBytes(fd, c.bytes); });
        auto client = makeClient(address(fake.port(), "4,MAIN.x"), 500);
        auto record = makeRecord(*client);
        const auto start = Clock::now();
        try {
            client->read(*record);
            ADD_FAILURE() << "read succeeded";
        } catch (const TimeoutException& e) {
            EXPECT_TRUE(c.timeout) << e.what();
        } catch (const VuxException& e) {
            EXPECT_FALSE(c.timeout) << e.what();
            if (std::string(c.name) == "an error") {
                EXPECT_NE(std::string(e.what()).find("go away!"), std::string::npos) << e.what();
            }
        }
        EXPECT_LT(msSince(start), 500 + 2000);
    }
}

}  // namespace
