// qeCmd as a separate process against a server in this one.
#include "ArgParse.hpp"

#include <kor/vux/rr/Server.hpp>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Passed to posix_spawn so qeCmd runs with this test's environment.
extern char** environ;

namespace {

using namespace kor::vux::rr;

// Describes the arguments it receives, so the tests see how qeCmd typed them.
class Describe : public RrEntity {
public:
    // Hang never answers, Refuse answers with a failed future, and Describe lists the type names
    // of its arguments. Any other operation throws UnknownOperation, which the tests expect to
    // reach qeCmd as the error reply 'unknown operation "Fly"'.
    kor::vux::future<std::string> rrDispatch(const std::string& op, const Arguments& args) override {
        if (op == "Hang") {
            // The promise is stored in kept_ so its future stays pending for the entity's
            // lifetime; the time-out case depends on qeCmd getting no reply.
            kept_.push_back(std::make_shared<kor::vux::promise<std::string>>());
            return kept_.back()->get_future();
        }
        // The failed future reaches qeCmd as an error reply; the tests expect status 3 and "error:
        // " followed by this text.
        if (op == "Refuse") return failed("Request rejected in state On/NotOperational/NotReady");
        if (op != "Describe") throw UnknownOperation(op);
        std::string s;
        // Type names are joined by one space, and a record appends its fields as name:type, each
        // followed by a comma. For example, one record argument gives
        // "record{ra:number,dec:number,epoch:text,}", trailing comma included.
        for (const Value& v : args.values()) {
            if (!s.empty()) s += " ";
            s += typeName(v);
            if (const Record* r = std::get_if<Record>(&v)) {
                s += "{";
                for (const auto& [name, value] : r->fields()) s += name + ":" + typeName(value) + ",";
                s += "}";
            }
        }
        return readyReply(s);
    }

private:
    // Returns a future that already holds the exception, so the reply is ready at once.
    static kor::vux::future<std::string> failed(const std::string& text) {
        kor::vux::promise<std::string> p;
        p.set_exception(std::runtime_error(text));
        return p.get_future();
    }
    std::vector<std::shared_ptr<kor::vux::promise<std::string>>> kept_;
};

// A status of -1 means the pipes or the spawn failed, or qeCmd did not exit normally (for example,
// it was killed by a signal).
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file or a read error, then closes fd. End of file arrives only once every
// write end is closed, which is why runQeCmd closes its own copies before reading.
std::string readAll(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
}

// Runs $QE_BIN_DIR/qeCmd (./qeCmd when the variable is unset), with stdout and stderr sent into
// two pipes, and collects both texts and the exit status.
Result runQeCmd(const std::vector<std::string>& args) {
    const char* bin = std::getenv("QE_BIN_DIR");
    const std::string exe = std::string(bin ? bin : ".") + "/qeCmd";
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, fd 1 and fd 2 become the write ends of the two pipes.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    Result r;
    // Both pipes are small here; read stdout then stderr.
    r.out = readAll(out[0]);
    r.err = readAll(err[0]);
    // When the spawn failed there is no child to wait for, so the status stays -1.
    if (rc != 0) return r;
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // The exit code is read only for a normal exit.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

struct QeCmd : ::testing::Test {
    // Port 0 lets the system pick a free port. SetUp reads the real one back to build uri, so each
    // test gets its own fresh server.
    Server server{"yrk.rr://127.0.0.1:0/"};
    std::string uri;
    void SetUp() override {
        server.registerService("Svc", std::make_shared<Describe>(), "test", "Describe");
        uri = "yrk.rr://127.0.0.1:" + std::to_string(server.getPort()) + "/";
    }
};

TEST_F(QeCmd, OkReplyIsPrintedWithStatus0AndArgumentsAreTyped) {
    // Expected typing: 1.5 and -3 are numbers (an untyped number is never an integer), true is a
    // flag, Idle is a text, i:7 is an integer, s:12 is a text, and b:0 is a flag. The three
    // NAME=VALUE items form one record, and 42 is a number.
    const Result r = runQeCmd({uri, "Svc", "Describe", "1.5", "-3", "true", "Idle", "i:7", "s:12", "b:0", "ra=0",
                               "dec=-1.55", "epoch=J2000", "42"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "number number flag text integer text flag record{ra:number,dec:number,epoch:text,} number\n");
}

TEST_F(QeCmd, ExitStatusesTellRepliesErrorsAndTimeOutsApart) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    // A null err means stderr is not compared, because that text is not fixed by this test.
    const Case cases[] = {
        {"error reply", {uri, "Svc", "Refuse"}, 3, "", "error: Request rejected in state On/NotOperational/NotReady\n"},
        {"unknown operation", {uri, "Svc", "Fly"}, 3, "", "error: unknown operation \"Fly\"\n"},
        {"unknown service", {uri, "Nope", "Describe"}, 3, "", "error: unknown service \"Nope\"\n"},
        {"time-out", {"-t", "150", uri, "Svc", "Hang"}, 2, "", nullptr},
        {"expect matches", {"--expect", "text", uri, "Svc", "Describe", "x"}, 0, "text\n", ""},
        {"expect differs", {"-e", "OK", uri, "Svc", "Describe", "x"}, 4, "text\n", "qeCmd: expected \"OK\"\n"},
        {"quiet", {"-q", uri, "Svc", "Refuse"}, 3, "", ""},
        {"missing operands", {uri, "Svc"}, 1, "", "qeCmd: expected URI SERVICE OPERATION\nTry 'qeCmd --help'.\n"},
        {"bad address", {"http://x/", "Svc", "Describe"}, 1, "",
         "qeCmd: Invalid request/reply address \"http://x/\": expected yrk.rr://HOST:PORT/\nTry 'qeCmd --help'.\n"},
        {"bad time-out", {"-t", "0", uri, "Svc", "Describe"}, 1, "", nullptr},
        {"bad typed argument", {uri, "Svc", "Describe", "i:1.5"}, 1, "",
         "qeCmd: bad argument: not an integer: \"1.5\"\nTry 'qeCmd --help'.\n"},
    };
    for (const Case& c : cases) {
        // Labels any failure below with the case name.
        SCOPED_TRACE(c.name);
        const Result r = runQeCmd(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.err != nullptr) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST(QeCmdStandalone, NoServerIsATimeOut) {
    int port;
    {
        // The probe binds a free port and releases it when the block ends. qeCmd aimed at that
        // port must report a time-out (status 2), not an address error.
        Server probe("yrk.rr://127.0.0.1:0/");
        port = probe.getPort();
    }
    const Result r = runQeCmd({"-t", "100", "yrk.rr://127.0.0.1:" + std::to_string(port) + "/", "Svc", "Describe"});
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(r.err.rfind("timeout: no reply from", 0), 0u) << r.err;
}

TEST(QeCmdStandalone, HelpDocumentsTheFormAndStatuses) {
    const Result r = runQeCmd({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* s : {"Usage: qeCmd [OPTIONS] URI SERVICE OPERATION [ARGUMENT...]", "NAME=VALUE", "Exit status:",
                          "2  time-out", "3  error reply"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    }
}

TEST(QeCmdArguments, ScalarForms) {
    // Untyped numeric text always becomes a double; "+2" gives 2.0, not an integer.
    EXPECT_EQ(qecmd::parseScalar("1e-3"), Scalar(1e-3));
    EXPECT_EQ(qecmd::parseScalar("+2"), Scalar(2.0));
    EXPECT_EQ(qecmd::parseScalar("i:-5"), Scalar(std::int64_t{-5}));
    EXPECT_EQ(qecmd::parseScalar("b:true"), Scalar(true));
    EXPECT_EQ(qecmd::parseScalar("s:true"), Scalar(std::string("true")));
    // An unknown prefix is not a type tag, so the whole text stays a text; empty text is a text
    // too.
    EXPECT_EQ(qecmd::parseScalar("x:y"), Scalar(std::string("x:y")));
    EXPECT_EQ(qecmd::parseScalar(""), Scalar(std::string()));
    EXPECT_THROW(qecmd::parseScalar("n:abc"), std::invalid_argument);
    EXPECT_THROW(qecmd::parseScalar("b:yes"), std::invalid_argument);
    // A record may not name the same field twice.
    EXPECT_THROW(qecmd::parseArguments({"ra=1", "ra=2"}), std::invalid_argument);
    // The s: prefix keeps "a=b" a single text instead of a record.
    EXPECT_EQ(qecmd::parseArguments({"s:a=b"}), Arguments{std::string("a=b")});
}

} // namespace
