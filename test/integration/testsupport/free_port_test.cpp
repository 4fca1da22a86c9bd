// freePort hands a port to one caller only: a test draws all the ports of
// the programs it starts before any of them binds, and parallel tests draw
// from the same range.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>
#include <qe/testsupport/wait.hpp>

namespace {

using namespace std::chrono_literals;
using qe::testsupport::freePort;
using qe::testsupport::Process;
using qe::testsupport::TempFile;

// Enough draws that a random draw without a record of what it gave would
// repeat a port many times over.
constexpr int kDraws = 1500;

// Sets QE_TEST_PORT_LOCK for the life of the object.
class PortLockSetting {
 public:
  explicit PortLockSetting(const std::string& path) : old_(qe::testsupport::envOr("QE_TEST_PORT_LOCK")) {
    ::setenv("QE_TEST_PORT_LOCK", path.c_str(), 1);
  }
  ~PortLockSetting() { ::setenv("QE_TEST_PORT_LOCK", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(FreePort, OneProcessIsNeverGivenAPortTwice) {
  PortLockSetting noSharedFile("");
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 2 * kDraws; ++i) {
    const std::uint16_t port = freePort();
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " given twice";
  }
}

// Run as the other process of the next test: draws its ports, writes them to
// QE_PORT_HOLDER_OUT and lives until it is killed or the test that started
// it is gone.
TEST(FreePort, HolderOfPorts) {
  const std::string out = qe::testsupport::envOr("QE_PORT_HOLDER_OUT");
  if (out.empty()) GTEST_SKIP() << "run by PortsOfAnotherProcessAreNotGiven";
  {
    std::ofstream file(out + ".part");
    for (int i = 0; i < kDraws; ++i) file << freePort() << "\n";
  }
  const pid_t parent = ::getppid();
  ASSERT_EQ(::rename((out + ".part").c_str(), out.c_str()), 0);
  qe::testsupport::waitFor([&] { return ::getppid() != parent; }, 100s, 100ms);
}

TEST(FreePort, PortsOfAnotherProcessAreNotGiven) {
  TempFile lockFile("", "qe-ports");
  TempFile outFile("", "qe-held");
  ::unlink(outFile.path().c_str());
  PortLockSetting shared(lockFile.path());

  auto holder = std::make_unique<Process>(
      std::vector<std::string>{"free_port_test", "--gtest_filter=FreePort.HolderOfPorts"},
      std::vector<std::string>{"QE_TEST_PORT_LOCK=" + lockFile.path(), "QE_PORT_HOLDER_OUT=" + outFile.path()});
  ASSERT_TRUE(qe::testsupport::waitFor([&] { return ::access(outFile.path().c_str(), F_OK) == 0; }, 120s))
      << holder->out() << holder->err();
  std::set<std::uint16_t> held;
  {
    std::ifstream in(outFile.path());
    unsigned port = 0;
    while (in >> port) held.insert(static_cast<std::uint16_t>(port));
  }
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kDraws));

  std::vector<std::uint16_t> mine;
  for (int i = 0; i < kDraws; ++i) mine.push_back(freePort());
  for (std::uint16_t port : mine) EXPECT_EQ(held.count(port), 0u) << "port " << port << " is the other process's";

  // The kernel gives the ports back however the holder ends.
  holder.reset();
  auto& book = qe::testsupport::detail::portBook();
  std::lock_guard<std::mutex> guard(book.mutex);
  EXPECT_TRUE(qe::testsupport::detail::claimPort(book, *held.begin()));
}

}  // namespace
