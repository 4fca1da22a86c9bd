// qeSub against track state variable samples published by the test on DDS:
// counting, printing, the time-out, SIGINT, bad command lines.
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/ps/Publisher.hpp>
#include <kor/vux/ps/QoS.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>
#include <qeif/TrackSv.hpp>

namespace {

using namespace std::chrono_literals;
using qe::testsupport::Process;

// A topic name no other test uses.
std::string UniqueUri() {
  // Each '-' of the tag becomes '_' before the tag is appended to the qesub_ prefix. This gives
  // each test its own topic, so samples published by one test do not reach another test's qeSub.
  std::string tag = qe::testsupport::uniqueTag();
  for (char& c : tag) {
    if (c == '-') c = '_';
  }
  return "dds.ps:///qesub_" + tag;
}

// Publishes TrackSv samples on one topic from the test process. Each test creates it before
// starting qeSub.
class TrackSvPublisher {
 public:
  explicit TrackSvPublisher(const std::string& address) {
    const kor::vux::Uri uri(address);
    using Traits = kor::vux::VuxTypeTraits<qeif::TrackSv, true>;
    publisher_ = kor::vux::TixFactory::getInstance().getVux(uri)->createPublisher<qeif::TrackSv>(
        Traits::libraryName, Traits::name, uri, kor::vux::ps::qos::QoS::DEFAULT, {});
  }
  // Fills the common part (timestamp, valid flag, display value) and the state. qeSub prints the
  // state, the valid flag as 1 or 0, and the timestamp; the verbose and SIGINT tests match those
  // lines literally.
  void Publish(const std::string& state, bool valid, double timestamp) {
    qeif::TrackSv sample;
    sample.getCommon()->setTimestamp(timestamp);
    sample.getCommon()->setValid(valid);
    sample.getCommon()->setDisplayValue(state);
    sample.setState(state);
    publisher_->publish(sample, 0L);
  }
  // Publishes every 20 ms until the process ends (or the time-out).
  bool PublishUntilExit(Process& process, std::chrono::milliseconds timeout = 30s) {
    // Returns false if qeSub still runs at the deadline. True only means the process ended, so the
    // caller still checks its exit status. At one sample per 20 ms, the default 30 s allows about
    // 1500 samples.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process.running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Publish("Tracking", true, 1000.5);
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::unique_ptr<kor::vux::ps::Publisher<qeif::TrackSv>> publisher_;
};

// Splits at '\n' and drops empty lines, so a trailing newline does not leave an empty last
// element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Returns the last non-empty line, which is where qeSub prints its count. Output with no such line
// gives "".
std::string LastLine(const std::string& text) {
  const auto lines = Lines(text);
  return lines.empty() ? "" : lines.back();
}

// Without --timeout, qeSub can only end here by reaching 5 valid samples, so the publisher keeps
// sending until the process exits.
TEST(QeSub, EndsAfterTheExpectedCount) {
  const std::string uri = UniqueUri();
  TrackSvPublisher publisher(uri);
  Process sub({"qeSub", "--uri", uri, "--counts", "5"});
  ASSERT_TRUE(publisher.PublishUntilExit(sub));
  EXPECT_EQ(sub.exitStatus(), 0) << sub.err();
  // A few more may arrive during the last poll.
  const int count = std::stoi(LastLine(sub.out()));
  EXPECT_GE(count, 5);
  EXPECT_LE(count, 8);
}

// Every counted sample is printed first. The final count therefore equals the number of matching
// sample lines, because the count is printed only after the subscriber is destroyed.
TEST(QeSub, VerbosePrintsEveryValidSample) {
  const std::string uri = UniqueUri();
  TrackSvPublisher publisher(uri);
  Process sub({"qeSub", "-u", uri, "-c", "3", "-v"});
  ASSERT_TRUE(publisher.PublishUntilExit(sub));
  EXPECT_EQ(sub.exitStatus(), 0) << sub.err();
  const auto lines = Lines(sub.out());
  ASSERT_FALSE(lines.empty());
  int printed = 0;
  for (const auto& line : lines) {
    if (line == "TrackSv state = Tracking quality = 1 timestamp = 1000.5") ++printed;
  }
  EXPECT_GE(printed, 3) << sub.out();
  EXPECT_EQ(lines.back(), std::to_string(printed)) << sub.out();
}

// No publisher writes on this fresh topic, so only the time-out ends qeSub. Without -v or -d,
// stdout holds nothing but the count.
TEST(QeSub, TimeOutWithoutSamplesPrintsZero) {
  const auto start = std::chrono::steady_clock::now();
  Process sub({"qeSub", "--uri", UniqueUri(), "--timeout", "1"});
  ASSERT_TRUE(sub.waitExit(60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(sub.exitStatus(), 0) << sub.err();
  EXPECT_EQ(sub.out(), "0\n");
}

// The samples carry valid = false, yet they are counted and printed with quality = 0, because
// qeSub checks the event's validity, not the sample's flag.
TEST(QeSub, SigintPrintsTheCountAndEndsWithOne) {
  const std::string uri = UniqueUri();
  TrackSvPublisher publisher(uri);
  Process sub({"qeSub", "--uri", uri, "--verbose"});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Publishes until the first sample line shows up or 20 s pass.
  while (sub.out().find("TrackSv state = ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    publisher.Publish("Slewing", false, 7.0);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(sub.out().find("TrackSv state = Slewing quality = 0 timestamp = 7"), std::string::npos) << sub.out();
  sub.signal(SIGINT);
  ASSERT_TRUE(sub.waitExit(60s));
  EXPECT_EQ(sub.exitStatus(), 1);
  const auto lines = Lines(sub.out());
  // Expects at least one sample line, then "Caught signal 2" (SIGINT), then the count. The count
  // must therefore equal lines.size() - 2.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "Caught signal 2");
  EXPECT_EQ(lines.back(), std::to_string(lines.size() - 2)) << sub.out();
}

TEST(QeSub, HelpDescribesTheOptions) {
  Process sub({"qeSub", "--help"});
  ASSERT_TRUE(sub.waitExit(60s));
  EXPECT_EQ(sub.exitStatus(), 0);
  // Checks each option's description and the default URI in the help text.
  for (const char* text : {"options:", "Help on qeSub tool", "Topic URI", "Max time in sec to wait for a topic",
                           "Print the received topic samples", "Print debug information",
                           "Expected number of received samples", "dds.ps:///TrackSv"}) {
    EXPECT_NE(sub.out().find(text), std::string::npos) << text << "\n" << sub.out();
  }
}

// Covers an unknown option, a non-integer count, a missing value and a non-integer time-out (the
// option takes an int). Each fails parsing: exit 1, the parser's message on stderr, nothing on
// stdout.
TEST(QeSub, BadCommandLinesEndWithOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"qeSub", "--bogus"}, {"qeSub", "--counts", "many"}, {"qeSub", "--timeout"}, {"qeSub", "-t", "1.5"}};
  for (const auto& args : cases) {
    Process sub(args);
    ASSERT_TRUE(sub.waitExit(60s));
    EXPECT_EQ(sub.exitStatus(), 1) << args[1];
    EXPECT_FALSE(sub.err().empty()) << args[1];
    EXPECT_EQ(sub.out(), "") << args[1];
  }
}

// The Uri constructor throws inside main's try block, so the error is logged at ERROR and the exit
// status is 255. The test searches stdout and stderr together for the log line.
TEST(QeSub, AnAddressThatDoesNotParseEndsWithAnError) {
  Process sub({"qeSub", "--uri", "not a uri", "--timeout", "1"});
  ASSERT_TRUE(sub.waitExit(60s));
  EXPECT_EQ(sub.exitStatus(), 255);
  EXPECT_NE((sub.out() + sub.err()).find("ERROR"), std::string::npos) << sub.out() << sub.err();
}

}  // namespace
