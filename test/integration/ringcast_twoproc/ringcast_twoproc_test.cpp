// Two processes exchange telegrams through a real shared-memory segment: the
// publisher (a separate program) sends numbered telegrams with a checksum as
// fast as it can, this process subscribes and checks that no telegram is ever
// torn or older than one it already saw, for a few seconds and at least until
// a set number of fresh telegrams has crossed over (how long that takes
// depends on the load; the count does not).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "poolbay.h"
#include "ringcast.h"
#include "twoproc_telegram.h"

extern char** environ;

namespace {

// The publisher stops when told (SIGTERM); this is only its upper limit.
constexpr const char* kSeconds = "100";
// The exchange runs this long, and further until this many fresh telegrams
// have crossed over, within the deadline (on an idle machine they take well
// under a second).
constexpr auto kRun = std::chrono::seconds(3);
constexpr uint64_t kFresh = 1000;
constexpr auto kDeadline = std::chrono::seconds(60);

// Removes the segment's name before and after the test, in every outcome.
struct SegmentName {
  std::string name = "/ringcast_twoproc_" + std::to_string(getpid());
  SegmentName() { shm_unlink(name.c_str()); }
  ~SegmentName() { shm_unlink(name.c_str()); }
};

// The publisher program; killed and reaped if the test leaves early.
struct Publisher {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int status = 0;

  void start(const std::string& segment) {
    const char* dir = getenv("QE_BIN_DIR");
    ASSERT_NE(dir, nullptr) << "QE_BIN_DIR is not set";
    const std::string path = std::string(dir) + "/ringcast_twoproc_publisher";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const char* argv[] = {path.c_str(), segment.c_str(), kSeconds, nullptr};
    const int rc =
        posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
    ASSERT_EQ(rc, 0) << path;
  }
  bool exited() {
    if (pid <= 0) return true;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
  std::string output() {
    std::string s;
    char chunk[256];
    ssize_t n;
    while ((n = read(out, chunk, sizeof chunk)) > 0) s.append(chunk, static_cast<size_t>(n));
    return s;
  }
  ~Publisher() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (out >= 0) close(out);
  }
};

TEST(RingcastTwoProcess, NoTornOrOutOfOrderTelegramInSeconds) {
  SegmentName seg;
  const uint32_t size = ringcast_buffersize(1, sizeof(twoproc::Telegram));

  poolbay_id* id = poolbay_memopen(seg.name.c_str(), size);
  ASSERT_NE(id, nullptr);
  void* buf = poolbay_membase(id);
  // The publisher starts before the subscription: it gets the retry text
  // until we subscribe.
  Publisher pub;
  ASSERT_NO_FATAL_FAILURE(pub.start(seg.name));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A time-out far beyond any scheduling hiccup of the publisher.
  ringcast_subinit(buf, 1, sizeof(twoproc::Telegram), 1u << 30);

  uint64_t reads = 0, fresh = 0, torn = 0, backwards = 0, last = 0;
  const char* failure = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kDeadline;
  twoproc::Telegram t;
  for (bool done = false; !done;) {
    const uint64_t freshBefore = fresh;
    for (int i = 0; i < 4096; ++i) {
      const char* r = ringcast_consume_copy(buf, &t);
      if (r != nullptr) {
        failure = r;
        break;
      }
      ++reads;
      if (t.seq == 0) continue;  // zeros before the first telegram
      if (!twoproc::intact(t)) {
        ++torn;
      } else if (t.seq < last) {
        ++backwards;
      } else if (t.seq > last) {
        // Once a telegram arrived both processes have the segment mapped: its
        // name is no longer needed, so even a crash leaves nothing behind.
        if (fresh++ == 0) shm_unlink(seg.name.c_str());
        last = t.seq;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    done = failure != nullptr || (fresh >= kFresh && now - start >= kRun) || pub.exited() ||
           now > deadline;
    // Nothing new in a whole batch: the publisher may wait for this
    // processor (a loaded machine).
    if (fresh == freshBefore) sched_yield();
  }
  if (pub.pid > 0) kill(pub.pid, SIGTERM);
  const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pub.exited() && std::chrono::steady_clock::now() < waitEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ringcast_subexit(buf);
  poolbay_memclose(id);

  ASSERT_EQ(failure, nullptr) << failure;
  ASSERT_EQ(pub.pid, -1) << "publisher still running 10 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(pub.status) && WEXITSTATUS(pub.status) == 0) << "status " << pub.status;
  const std::string out = pub.output();
  unsigned long long published = 0;
  ASSERT_EQ(sscanf(out.c_str(), "published %llu", &published), 1) << out;

  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_LE(last, published);
  EXPECT_GE(fresh, kFresh) << "too few telegrams crossed over within " << kDeadline.count() << " s";
  RecordProperty("published", std::to_string(published));
  RecordProperty("fresh", std::to_string(fresh));
  printf("published %llu, consumed %llu reads, %llu fresh telegrams\n", published,
         static_cast<unsigned long long>(reads), static_cast<unsigned long long>(fresh));
}

}  // namespace
