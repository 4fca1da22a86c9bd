// The framework's topic publisher over the in-process transport and over
// "yrk.ps", and what it hands to the middleware (a recording middleware
// registered under its own scheme).

#include <qe/testsupport/adapterTestSupport.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxException.hpp>
#include <pov/Exception.hpp>
#include <pov/vux/publisher.hpp>
#include <qeif/TrackSv.hpp>

using adaptertest::LogCapture;
using adaptertest::TRACE;
using kor::vux::Uri;
using Props = std::map<std::string, std::string>;

namespace {

// An rfind starting at position 0 can match only at the start of the text.
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// Every field follows i, so samples can be told apart by index. For example, i = 2 gives timestamp
// 1002 and target altitude 2.5. Returning sv lets callers pass the result straight to Publish or a
// comparison.
qeif::TrackSv& Fill(qeif::TrackSv& sv, int i) {
  sv.getCommon()->setTimestamp(1000.0 + i);
  sv.getCommon()->setValid(true);
  sv.getCommon()->setDisplayValue("Operational::Tracking");
  sv.setState("Tracking");
  sv.setTargetAlt(0.5 + i);
  sv.setTargetAz(1.5);
  sv.setCurrentAlt(0.25);
  sv.setCurrentAz(1.0);
  return sv;
}

// Collects the samples a subscription delivers.
class Received {
 public:
  kor::vux::ps::Subscriber<qeif::TrackSv>::Handler Handler() {
    return [this](kor::vux::ps::Subscriber<qeif::TrackSv>&, const kor::vux::ps::DataEvent<qeif::TrackSv>& e) {
      std::lock_guard<std::mutex> lock(m_);
      // Only valid events with data are kept. Waiters are woken on every delivery, and each checks
      // the count itself.
      if (e.isValid() && e.getData()) samples_.push_back(*e.getData());
      cv_.notify_all();
    };
  }
  // Returns a copy of all samples received so far, even when the timeout passes with fewer than
  // count; callers check the size.
  std::vector<qeif::TrackSv> WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
    return samples_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<qeif::TrackSv> samples_;
};

std::unique_ptr<kor::vux::ps::Subscriber<qeif::TrackSv>> Subscribe(const std::string& address) {
  const Uri uri(address);
  using Traits = kor::vux::VuxTypeTraits<qeif::TrackSv, true>;
  // The middleware is chosen by the URI's scheme, and the type is named by its VuxTypeTraits entry
  // with the true flag.
  return kor::vux::TixFactory::getInstance().getVux(uri)->createSubscriber<qeif::TrackSv>(
      Traits::libraryName, Traits::name, uri, kor::vux::ps::qos::QoS::DEFAULT);
}

TEST(Publisher, PublishesOverTheInProcessTransport) {
  // The tag keeps test processes that run at the same time off each other's topic.
  const std::string address = "inproc.ps:///pov_publisher_" + adaptertest::uniqueTag();
  pov::tix::Publisher<qeif::TrackSv> publisher(Uri(address), std::nullopt);
  auto subscriber = Subscribe(address);
  Received received;
  // The subscription object is kept until the end of the test so that delivery goes on.
  auto subscription = subscriber->subscribeAsync({}, received.Handler());

  std::shared_ptr<qeif::TrackSv> sample = publisher.CreateTopic();
  ASSERT_TRUE(sample);
  // A single sample object is refilled before each publish, yet each delivered sample must show
  // the values it had when published.
  for (int i = 0; i < 3; ++i) publisher.Publish(Fill(*sample, i));

  const auto samples = received.WaitFor(3, std::chrono::seconds(5));
  ASSERT_EQ(samples.size(), 3u);
  qeif::TrackSv expected;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(samples[i], Fill(expected, i)) << i;
}

TEST(Publisher, PublishesOverYrkWithItsProperties) {
  // The port was free when probed, not reserved, so another process could take it before the
  // publisher binds.
  const std::string address = "yrk.ps://127.0.0.1:" + std::to_string(adaptertest::freePort()) + "/track_sv";
  pov::tix::Publisher<qeif::TrackSv> publisher(Uri(address), Props{{"yrk.ps.slowJoinerDelayMs", "100"}});
  auto subscriber = Subscribe(address);
  Received received;
  auto subscription = subscriber->subscribeAsync({}, received.Handler());

  // A subscriber that has just connected misses what was sent before its
  // subscription reached the publisher: publish until one arrives.
  auto sample = publisher.CreateTopic();
  ASSERT_TRUE(sample);
  Fill(*sample, 7);
  std::vector<qeif::TrackSv> samples;
  // At most 100 rounds of 50 ms, so about five seconds before giving up.
  for (int i = 0; i < 100 && samples.empty(); ++i) {
    publisher.Publish(*sample);
    samples = received.WaitFor(1, std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.front(), *sample);
}

// What the recording middleware saw.
struct Seen {
  // Properties, QoS and type name are recorded once per channel creation; the timeouts are
  // recorded once per publish call.
  std::vector<Props> properties;
  std::vector<kor::vux::ps::qos::QoS> qos;
  std::vector<std::string> types;
  std::vector<std::chrono::nanoseconds> publishTimeouts;
  int channelsAlive = 0;
  // Called from the channel's destructor, so a test can look at the state at the moment of
  // release.
  std::function<void()> onChannelDestroyed;
};

class RecordingChannel : public kor::vux::ps::PublisherChannel {
 public:
  // Counts the channels alive; zero after a publisher's scope ends shows that its channel was
  // destroyed.
  explicit RecordingChannel(Seen& seen) : seen_(seen) { ++seen_.channelsAlive; }
  ~RecordingChannel() override {
    --seen_.channelsAlive;
    if (seen_.onChannelDestroyed) seen_.onChannelDestroyed();
  }
  void publish(const void*, std::chrono::nanoseconds timeout) override { seen_.publishTimeouts.push_back(timeout); }

 private:
  Seen& seen_;
};

class RecordingVux : public kor::vux::Vux {
 public:
  RecordingVux(Seen& seen, bool makesNothing) : Vux("rec.ps"), seen_(seen), makesNothing_(makesNothing) {}
  std::unique_ptr<kor::vux::ps::PublisherChannel> createPublisherChannel(const kor::vux::TypeSupport& support,
                                                                         const Uri&, const kor::vux::ps::qos::QoS& qos,
                                                                         const kor::vux::Properties& props) override {
    seen_.properties.push_back(props);
    seen_.qos.push_back(qos);
    seen_.types.push_back(support.name());
    // With makesNothing, creation yields null, which the Publisher constructor must reject.
    if (makesNothing_) return nullptr;
    return std::make_unique<RecordingChannel>(seen_);
  }

 private:
  Seen& seen_;
  bool makesNothing_;
};

class PublisherToRecorder : public ::testing::Test {
 protected:
  void Use(bool makesNothing) {
    // Publishers with a "rec.ps" address reach the recorder; TearDown unregisters the scheme so no
    // later test sees it.
    kor::vux::TixFactory::getInstance().registerVux("rec.ps", std::make_shared<RecordingVux>(seen, makesNothing));
  }
  void TearDown() override { kor::vux::TixFactory::getInstance().unregisterVux("rec.ps"); }
  Seen seen;
};

TEST_F(PublisherToRecorder, PropertiesReachTheMiddlewareAsGiven) {
  Use(false);
  {
    pov::tix::Publisher<qeif::TrackSv> none(Uri("rec.ps:///track_sv"), std::nullopt);
    // The daemons' quality-of-service profile names with an empty prefix.
    const std::string prefix;
    pov::tix::Publisher<qeif::TrackSv> profiled(Uri("rec.ps:///track_sv"),
                                                Props{{"dds.qos.profile.name.publisher", prefix + "_Publisher"},
                                                      {"dds.qos.profile.name.writer", prefix + "_Writer"},
                                                      {"dds.qos.profile.name.topic", prefix + "_Topic"}});
    auto sample = profiled.CreateTopic();
    ASSERT_TRUE(sample);
    profiled.Publish(*sample);
  }
  // Two publishers mean two channel creations; the one built with nullopt passes an empty property
  // map.
  ASSERT_EQ(seen.properties.size(), 2u);
  EXPECT_TRUE(seen.properties[0].empty());
  // Props is a std::map, so the comparison does not depend on the order the properties were given
  // in.
  EXPECT_EQ(seen.properties[1], (Props{{"dds.qos.profile.name.publisher", "_Publisher"},
                                       {"dds.qos.profile.name.topic", "_Topic"},
                                       {"dds.qos.profile.name.writer", "_Writer"}}));
  for (const auto& q : seen.qos) EXPECT_EQ(q, kor::vux::ps::qos::QoS::DEFAULT);
  EXPECT_EQ(seen.types, (std::vector<std::string>{"qeif::TrackSv", "qeif::TrackSv"}));
  // The single Publish call reached the channel with a zero timeout.
  EXPECT_EQ(seen.publishTimeouts, std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds::zero()});
  EXPECT_EQ(seen.channelsAlive, 0);
}

TEST_F(PublisherToRecorder, AMiddlewareThatMakesNoPublisherFailsTheAssertion) {
  Use(true);
  try {
    pov::tix::Publisher<qeif::TrackSv> publisher(Uri("rec.ps:///track_sv"), std::nullopt);
    FAIL() << "constructed";
  } catch (const pov::Exception& e) {
    // Only the prefix is checked, since the line number in the message is not fixed here.
    EXPECT_TRUE(StartsWith(e.what(), "Assertion failed in Publisher (publisher.hpp:")) << e.what();
  }
}

// Both failures must surface as VuxException, not wrapped in pov::Exception.
TEST(PublisherAddress, MiddlewareExceptionsPassUnchanged) {
  // No middleware serves the scheme.
  EXPECT_THROW(pov::tix::Publisher<qeif::TrackSv>(Uri("nosuch.ps:///track_sv"), std::nullopt),
               kor::vux::VuxException);
  // The transport refuses the address.
  EXPECT_THROW(pov::tix::Publisher<qeif::TrackSv>(Uri("yrk.ps:///track_sv"), std::nullopt), kor::vux::VuxException);
}

TEST_F(PublisherToRecorder, EveryOperationWritesItsEntryRecordAndDestructionReleasesTheMiddlewarePublisher) {
  Use(false);
  LogCapture logs({"pov"});
  std::vector<std::string> traceAtRelease;
  // Copies the TRACE texts at the moment the channel is destroyed.
  seen.onChannelDestroyed = [&] { traceAtRelease = logs.get().texts(TRACE); };
  {
    pov::tix::Publisher<qeif::TrackSv> publisher(Uri("rec.ps:///track_sv"), std::nullopt);
    auto sample = publisher.CreateTopic();
    publisher.Publish(*sample);
  }
  const auto trace = logs.get().texts(TRACE);
  const std::vector<std::string> operations = {"Publisher", "CreateTopic", "Publish", "~Publisher"};
  ASSERT_EQ(trace.size(), operations.size());
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // Each record starts with the file, the operation name and a space, in this order.
    EXPECT_TRUE(StartsWith(trace[i], "publisher.hpp " + operations[i] + " ")) << trace[i];
  }
  // The destructor's record comes before the middleware publisher goes.
  ASSERT_EQ(traceAtRelease.size(), 4u);
  EXPECT_TRUE(StartsWith(traceAtRelease.back(), "publisher.hpp ~Publisher ")) << traceAtRelease.back();
  EXPECT_EQ(seen.channelsAlive, 0);
}

}  // namespace
