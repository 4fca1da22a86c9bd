// The stop request. Every case runs in a child process of its own: signal
// handlers and the stop request are process-wide. Signals are raised by the
// process itself; nothing depends on a terminal's Ctrl-C.
#include "child_process.h"
#include "poolbay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using poolbay_test::runChild;

const std::string kResuming = "Resuming." + std::string(20, ' ') + "\n";
const std::string kTerminating = "Terminating." + std::string(20, ' ') + "\n";

// Clears SIGINT and SIGTERM from the calling thread's signal mask, so that raise() in the cases
// below delivers the signal at once instead of leaving it pending under a mask the child may have
// inherited.
void unblockStopSignals()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

// Waits up to 5 s for the stop request to become code.
bool awaitCode(int code)
{
    // Polls every millisecond. A handler that never stores the code makes the case fail with false
    // rather than hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (memctrlc_requested_check() == code)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// With no handlers installed, memctrlc_raise alone sets the code. A fresh child starts at 0, and
// raising 0 clears an earlier code.
TEST(StopRequest, RaiseAndCheck)
{
    auto r = runChild([] {
        if (memctrlc_requested_check() != 0)
            return 1;
        memctrlc_raise(65);
        if (memctrlc_requested_check() != 65)
            return 2;
        memctrlc_raise(0);
        return memctrlc_requested_check() == 0 ? 0 : 3;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// With no routines registered, the test expects each signal to store its default code
// synchronously: 15 for SIGTERM and 2 for SIGINT. The code is checked right after raise() without
// waiting, and a later signal overwrites the earlier one.
TEST(StopRequest, DefaultCodesAndTheLastSignalWins)
{
    auto r = runChild([] {
        unblockStopSignals();
        // Across these cases the first routine and argument pair belongs to SIGINT and the second
        // to SIGTERM. Null routines leave only the default codes.
        memctrlc_notify_register(nullptr, nullptr, nullptr, nullptr);
        raise(SIGTERM);
        if (memctrlc_requested_check() != 15)
            return 1;
        raise(SIGINT);
        if (memctrlc_requested_check() != 2)
            return 2;
        raise(SIGTERM);
        if (memctrlc_requested_check() != 15)
            return 3;
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
}

// Shared between slowRoutine, running on another thread, and the case body. g_routineTid holds the
// kernel thread id so the two threads can be told apart.
std::atomic<long> g_routineTid{0};
std::atomic<bool> g_release{false};
std::atomic<bool> g_entered{false};

// Records its thread, reports entry, then blocks until g_release is set. Its return value is the
// code the routine answers, here the pointer-sized argument cast back, 42.
int slowRoutine(void *arg)
{
    g_routineTid = syscall(SYS_gettid);
    g_entered = true;
    while (!g_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

// The code 7 stored beforehand must stay in place while the SIGTERM routine is blocked. Only after
// the routine returns 42 may the code become 42.
TEST(StopRequest, RoutineRunsOutsideTheHandlerAndItsCodeIsStoredAfterIt)
{
    auto r = runChild([] {
        unblockStopSignals();
        memctrlc_notify_register(nullptr, nullptr, slowRoutine, reinterpret_cast<void *>(42));
        memctrlc_raise(7);
        raise(SIGTERM);  // returns although the routine is still running
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!g_entered && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!g_entered)
            return 1;
        // Kernel thread ids are compared because std::thread ids do not cover the thread the
        // routine was started on.
        if (g_routineTid == syscall(SYS_gettid))
            return 2;  // ran on the interrupted thread
        // The 20 ms pause gives an early store of the routine's answer a chance to show before
        // code 7 is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (memctrlc_requested_check() != 7)
            return 3;  // stored before the answer
        g_release = true;
        return awaitCode(42) ? 0 : 4;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(StopRequest, RejectRoutineWithdrawsAnEarlierRequest)
{
    auto r = runChild([] {
        unblockStopSignals();
        // memctrlc_reject_rtn answers 0. Its answer replaces the stored 65, which withdraws the
        // request.
        memctrlc_notify_register(memctrlc_reject_rtn, nullptr, memctrlc_reject_rtn, nullptr);
        memctrlc_raise(65);
        raise(SIGTERM);
        return awaitCode(0) ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Called in the test process itself: with a null argument it returns 0 and has no other
    // visible effect.
    EXPECT_EQ(memctrlc_reject_rtn(nullptr), 0);
}

// Only the calling thread survives fork(). The forked process keeps the handlers but has no signal
// thread, so the test expects SIGTERM to store the default 15 there. The 50 ms pause in the parent
// gives a wrongly shared answer time to overwrite 33.
TEST(StopRequest, ForkedChildDoesNotReachTheParentsSignalThread)
{
    auto r = runChild([] {
        unblockStopSignals();
        memctrlc_notify_register(nullptr, nullptr, memctrlc_reject_rtn, nullptr);
        memctrlc_raise(33);
        pid_t pid = fork();
        if (pid == 0) {
            raise(SIGTERM);  // no signal thread here: the default code
            _exit(memctrlc_requested_check() == 15 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (memctrlc_requested_check() != 33)
            return 2;  // the child's signal withdrew the parent's code
        raise(SIGTERM);  // the parent's own thread still answers
        return awaitCode(0) ? 0 : 3;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The second registration replaces the first. With no SIGTERM routine left, the default 15 is
// stored synchronously.
TEST(StopRequest, LastRegistrationCounts)
{
    auto r = runChild([] {
        unblockStopSignals();
        memctrlc_notify_register(nullptr, nullptr, memctrlc_reject_rtn, nullptr);
        memctrlc_notify_register(nullptr, nullptr, nullptr, nullptr);
        raise(SIGTERM);
        return memctrlc_requested_check() == 15 ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// ---- the confirmation prompt -------------------------------------------------

TEST(ConfirmPrompt, WithoutATerminalItResumesAtOnce)
{
    // /dev/null becomes the child's standard input. Because it is not a terminal, the prompt is
    // expected to print its text and resume without reading a key, withdrawing the preset 15.
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    auto r = runChild(
        [] {
            unblockStopSignals();
            memctrlc_notify_register(nullptr, nullptr, memctrlc_confirm_prompt_rtn, nullptr);
            memctrlc_raise(15);
            raise(SIGTERM);
            return awaitCode(0) ? 0 : 1;
        },
        devnull);
    close(devnull);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, " Terminate? [y/N] " + kResuming);
}

// Runs the prompt with a pseudo-terminal as standard input, typing keys
// (or closing the terminal when keys is empty).
poolbay_test::ChildResult promptOnTerminal(const std::string &keys, const char *text, bool viaSignal)
{
    // O_NOCTTY keeps either end from becoming the test process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        std::abort();
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0)
        std::abort();
    // The keys are queued before the child starts, so they are already waiting in the slave's
    // input when the prompt reads.
    if (!keys.empty()) {
        if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            std::abort();
    } else {
        close(master);  // the terminal hangs up: end of input
        master = -1;
    }
    // The lambda captures by reference and runs in the child. Closing the child's copy of the
    // master there keeps a hangup, in the empty-keys case, from being masked by a still-open
    // master.
    auto r = runChild(
        [&] {
            if (master >= 0)
                close(master);
            struct termios before {};
            tcgetattr(STDIN_FILENO, &before);
            int code;
            // The signal path presets 9, raises SIGINT and waits up to 5 s for the prompt's answer
            // to replace 9. The direct path takes the routine's return value itself. Either way
            // the code becomes the exit code.
            if (viaSignal) {
                unblockStopSignals();
                memctrlc_notify_register(memctrlc_confirm_prompt_rtn, const_cast<char *>(text),
                                         nullptr, nullptr);
                memctrlc_raise(9);
                raise(SIGINT);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (memctrlc_requested_check() == 9 && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                code = memctrlc_requested_check();
            } else {
                code = memctrlc_confirm_prompt_rtn(const_cast<char *>(text));
            }
            // The terminal settings are restored.
            struct termios after {};
            tcgetattr(STDIN_FILENO, &after);
            // 100 lies outside the prompt's answers 0 and 2, so a prompt that left the local modes
            // changed is reported distinctly.
            if (after.c_lflag != before.c_lflag)
                return 100;
            return code;
        },
        slave);
    close(slave);
    if (master >= 0)
        close(master);
    return r;
}

TEST(ConfirmPrompt, AnswerOnTheTerminalDecidesTheCode)
{
    // The exit code is the prompt's answer: y or Y gives 2, and anything else gives 0, including
    // Enter and end of input. The same default text " Terminate? [y/N] " precedes each tail.
    struct Case {
        const char *behaviour;
        std::string keys;
        int code;
        std::string tail;
    } cases[] = {
        {"y terminates", "y", 2, kTerminating},
        {"Y terminates", "Y", 2, kTerminating},
        {"n resumes", "n", 0, kResuming},
        {"Enter resumes", "\n", 0, kResuming},
        {"end of input resumes", "", 0, kResuming},
    };
    for (const auto &c : cases) {
        auto r = promptOnTerminal(c.keys, nullptr, false);
        EXPECT_EQ(r.exitCode, c.code) << c.behaviour << r.err;
        EXPECT_EQ(r.err, " Terminate? [y/N] " + c.tail) << c.behaviour;
    }
}

TEST(ConfirmPrompt, OwnTextAndSignalPath)
{
    // A non-null text replaces the default prompt. On the signal path, y stores 2 over the preset
    // 9.
    auto r = promptOnTerminal("y", "Really stop? ", true);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, "Really stop? " + kTerminating);

    // n withdraws the earlier code 9.
    r = promptOnTerminal("n", nullptr, true);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, " Terminate? [y/N] " + kResuming);
}

// ---- SIGTERM while the prompt waits -----------------------------------------

// A pseudo-terminal pair; empty when the system has none to give.
struct Terminal {
    // -1 marks a descriptor that is not open. A constructor failure leaves both at -1 or closes
    // the master again, so ok() is false and the cases skip instead of failing.
    int master = -1;
    int slave = -1;
    Terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0)
            return;
        if (grantpt(master) != 0 || unlockpt(master) != 0 ||
            (slave = open(ptsname(master), O_RDWR | O_NOCTTY)) < 0) {
            close(master);
            master = -1;
        }
    }
    ~Terminal()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    bool ok() const { return master >= 0 && slave >= 0; }
};

// True once standard input was switched to single keys: the prompt waits.
bool awaitPromptWaiting()
{
    // The prompt is taken to be waiting once ICANON is cleared on standard input. Polling stops
    // after 5 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        struct termios t {};
        if (tcgetattr(STDIN_FILENO, &t) == 0 && !(t.c_lflag & ICANON))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The SIGTERM routine used below; the cases expect MEMCTRLC_CODE_SIGTERM to read back as 15.
int storeTerm(void *) { return MEMCTRLC_CODE_SIGTERM; }

TEST(PromptAndSigterm, SigtermActsAtOnceAndALaterAnswerDoesNotWithdrawIt)
{
    Terminal term;
    if (!term.ok())
        GTEST_SKIP() << "no pseudo-terminal";
    // Copied so the lambda captures a plain int rather than the Terminal, whose destructor belongs
    // to the test process.
    const int master = term.master;
    auto r = runChild(
        [master] {
            unblockStopSignals();
            memctrlc_notify_register(memctrlc_confirm_prompt_rtn, nullptr, storeTerm, nullptr);
            raise(SIGINT);
            if (!awaitPromptWaiting())
                return 1;
            const auto t0 = std::chrono::steady_clock::now();
            raise(SIGTERM);
            // Generous: the code is stored by the SIGTERM routine's own thread
            // at once, not after the operator's answer.
            while (memctrlc_requested_check() != 15 &&
                   std::chrono::steady_clock::now() < t0 + std::chrono::seconds(2))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (memctrlc_requested_check() != 15)
                return 2;
            // The operator answers n afterwards: the prompt resumes as ever,
            // but the SIGTERM that came after the SIGINT keeps its code.
            if (write(master, "n", 1) != 1)
                return 3;
            // Waits until ICANON is back, which shows the prompt has finished. The extra 50 ms
            // then lets a late store of 0 from the n answer show up before 15 is checked.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            struct termios t {};
            while (std::chrono::steady_clock::now() < end &&
                   (tcgetattr(STDIN_FILENO, &t) != 0 || !(t.c_lflag & ICANON)))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return memctrlc_requested_check() == 15 ? 0 : 4;
        },
        term.slave);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, " Terminate? [y/N] " + kResuming);
}

TEST(PromptAndSigterm, AnAnswerToALaterPromptStillDecides)
{
    // Only signals that come after the prompt's signal take precedence: an
    // earlier SIGTERM is withdrawn by n, as before.
    Terminal term;
    if (!term.ok())
        GTEST_SKIP() << "no pseudo-terminal";
    // The n is queued before any signal. The prompt started by the later SIGINT reads it and
    // withdraws the 15 stored by the earlier SIGTERM.
    if (write(term.master, "n", 1) != 1)
        FAIL();
    auto r = runChild(
        [] {
            unblockStopSignals();
            memctrlc_notify_register(memctrlc_confirm_prompt_rtn, nullptr, storeTerm, nullptr);
            raise(SIGTERM);
            if (!awaitCode(15))
                return 1;
            raise(SIGINT);
            return awaitCode(0) ? 0 : 2;
        },
        term.slave);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, " Terminate? [y/N] " + kResuming);
}

TEST(PromptAndSigterm, EndingWhileThePromptWaitsRestoresTheTerminal)
{
    Terminal term;
    if (!term.ok())
        GTEST_SKIP() << "no pseudo-terminal";
    // Records the slave's canonical settings first, so that after the child exits the test can
    // show the prompt's single-key mode did not outlive the process.
    struct termios before {};
    ASSERT_EQ(tcgetattr(term.slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    auto r = runChild(
        [] {
            unblockStopSignals();
            memctrlc_notify_register(memctrlc_confirm_prompt_rtn, nullptr, storeTerm, nullptr);
            raise(SIGINT);
            if (!awaitPromptWaiting())
                return 1;
            raise(SIGTERM);
            if (!awaitCode(15))
                return 2;
            // std::exit runs the normal exit path while the prompt thread still waits. Standard
            // error therefore holds only the prompt text, with neither Resuming nor Terminating.
            std::exit(15);  // the program's normal way out, prompt unanswered
        },
        term.slave);
    EXPECT_EQ(r.exitCode, 15) << r.err;
    EXPECT_EQ(r.err, " Terminate? [y/N] ");
    struct termios after {};
    ASSERT_EQ(tcgetattr(term.slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
}

}  // namespace
