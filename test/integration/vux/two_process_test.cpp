#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <qe/testsupport/env.hpp>

extern char** environ;

namespace {

using qe::testsupport::freePort;

std::string peerPath() {
    const char* dir = std::getenv("QE_BIN_DIR");
    return std::string(dir ? dir : ".") + "/vux_peer";
}

// A child process that is killed and reaped whatever the test's outcome.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& outFile = "/dev/null") {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit status, or -1 when it has not ended within `timeout`.
    int wait(std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

std::string readFile(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
            text += buffer;
        }
        std::fclose(f);
    }
    return text;
}

class TwoProcesses : public ::testing::TestWithParam<std::string> {};

TEST_P(TwoProcesses, SubscriberReceivesThePublishersSamplesIntact) {
    std::string uri = GetParam();
    if (uri == "yrk") {
        uri = "yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_sv";
    }
    char dir[] = "/tmp/vux-two-process.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/sub.out";
    {
        Child publisher({peerPath(), "pub", uri, "30"});
        ASSERT_TRUE(publisher.started());
        Child subscriber({peerPath(), "sub", uri, "200", "25"}, out);
        ASSERT_TRUE(subscriber.started());
        const int status = subscriber.wait(std::chrono::seconds(40));
        const std::string report = readFile(out);
        EXPECT_EQ(status, 0) << report;
        EXPECT_NE(report.find("bad 0 invalid 0"), std::string::npos) << report;
    }
    ::unlink(out.c_str());
    ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoProcesses, ::testing::Values("yrk", "dds.ps:///track_sv"),
                         [](const auto& info) { return info.param == "yrk" ? "yrk" : "dds"; });

}  // namespace
