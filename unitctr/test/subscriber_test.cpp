// The framework's topic subscriber and the subscriber that feeds a state
// machine, in one process: delivery, teardown with a callback in flight,
// valid and invalid samples (a real ZeroMQ socket sends frames that do not
// decode).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/ps/Publisher.hpp>
#include <kor/vux/ps/QoS.hpp>
#include <pov/Events.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/smSubscriber.hpp>
#include <pov/tix/subscriber.hpp>
#include <qe/testsupport/env.hpp>
#include <qe/testsupport/logCapture.hpp>
#include <qeif/AltSv.hpp>

namespace {

using namespace std::chrono_literals;
using qe::testsupport::LogCapture;

// Builds an in-process topic address with a fresh tag from the test support, so each test gets its
// own topic and no sample published by one test can reach another test's subscriber.
std::string UniqueTopic(const std::string& stem) { return "inproc.ps:///" + stem + "_" + qe::testsupport::uniqueTag(); }

std::unique_ptr<kor::vux::ps::Publisher<qeif::AltSv>> MakePublisher(const std::string& address) {
  // The transport is chosen by the address's scheme; the library and type names come from the
  // sample type's traits, and the quality of service is the default.
  const kor::vux::Uri uri(address);
  using Traits = kor::vux::VuxTypeTraits<qeif::AltSv, true>;
  return kor::vux::TixFactory::getInstance().getVux(uri)->createPublisher<qeif::AltSv>(
      Traits::libraryName, Traits::name, uri, kor::vux::ps::qos::QoS::DEFAULT, {});
}

// Sends one sample carrying only a state and a quality of true; callers match deliveries by the
// state text alone.
void Publish(kor::vux::ps::Publisher<qeif::AltSv>& publisher, const std::string& state) {
  qeif::AltSv sample;
  sample.setState(state);
  sample.setQuality(true);
  publisher.publish(sample, 0L);
}

template <class PRED>
bool WaitUntil(PRED pred, std::chrono::milliseconds timeout = 5s) {
  // Measured on the steady clock, so a change of wall-clock time cannot shorten or stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The deadline is checked only after a failed predicate, so a predicate that already holds
    // returns true even with a zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // With the default 5 s and 2 ms sleeps this is at most about 2500 polls, fewer if the
    // predicate itself takes time.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(TopicSubscriber, DeliversEverySampleToTheHandler) {
  const std::string topic = UniqueTopic("deliver");
  auto publisher = MakePublisher(topic);
  std::mutex mutex;
  std::vector<std::string> states;
  // Started before the subscriber exists, so the registration record is captured; the expectation
  // below requires it to be the only DEBUG record the construction writes.
  LogCapture log("pov", log4cplus::DEBUG_LOG_LEVEL);
  {
    pov::tix::Subscriber<qeif::AltSv> subscriber(
        kor::vux::Uri(topic),
        [&](kor::vux::ps::Subscriber<qeif::AltSv>&, const kor::vux::ps::DataEvent<qeif::AltSv>& event) {
          // The handler runs on the delivery thread, so the vector is shared with the waiting
          // predicate and the final check under this one mutex.
          std::lock_guard<std::mutex> lock(mutex);
          // An invalid event is recorded as "<invalid>" rather than skipped, so a sample that
          // failed to decode would show up in the final comparison.
          states.push_back(event.isValid() ? event.getData()->getState() : "<invalid>");
        });
    EXPECT_EQ(log.Messages(log4cplus::DEBUG_LOG_LEVEL), std::vector<std::string>{"Subscriber registered async."});
    for (const char* state : {"one", "two", "three"}) Publish(*publisher, state);
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return states.size() == 3;
    }));
  }
  // Gone with the subscriber: nothing more arrives.
  Publish(*publisher, "four");
  // The 50 ms gives "four" time to arrive if delivery still went on; absence is shown only within
  // that window.
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(states, (std::vector<std::string>{"one", "two", "three"}));
}

// Destroying the subscriber while its handler runs waits for the handler to
// return, so the handler never outlives what it uses.
TEST(TopicSubscriber, TeardownWaitsForTheCallbackInFlight) {
  const std::string topic = UniqueTopic("teardown");
  auto publisher = MakePublisher(topic);
  // Atomic because the handler writes them on the delivery thread while the test thread reads
  // them.
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto subscriber = std::make_unique<pov::tix::Subscriber<qeif::AltSv>>(
      kor::vux::Uri(topic), [&](kor::vux::ps::Subscriber<qeif::AltSv>&, const kor::vux::ps::DataEvent<qeif::AltSv>&) {
        entered = true;
        // Keeps the handler in flight long enough for reset to start while it still runs.
        std::this_thread::sleep_for(300ms);
        finished = true;
      });
  Publish(*publisher, "slow");
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  // If destruction did not wait for the running handler, finished would still be false at the
  // check below.
  subscriber.reset();
  EXPECT_TRUE(finished.load()) << "the subscriber was gone while its handler still ran";
}

TEST(TopicSubscriber, AnAddressOfAnUnknownSchemeFails) {
  // The subscriber is a temporary; only its constructor matters, and it must throw for a scheme no
  // transport serves.
  EXPECT_ANY_THROW(pov::tix::Subscriber<qeif::AltSv>(
      kor::vux::Uri("nosuch.ps://127.0.0.1:1/x"),
      [](kor::vux::ps::Subscriber<qeif::AltSv>&, const kor::vux::ps::DataEvent<qeif::AltSv>&) {}));
}

// A topic event that records what it was built from.
class RecordingEvent : public pov::AnyEvent {
 public:
  using payload_t = std::shared_ptr<const qeif::AltSv>;
  // Every construction appends its sample to one process-wide list that outlives each test, so
  // tests compare counts against a value taken beforehand instead of against zero.
  explicit RecordingEvent(std::shared_ptr<const qeif::AltSv> sample) : pov::AnyEvent("TestEvents.AltSv"), m_sample(sample) {
    std::lock_guard<std::mutex> lock(Mutex());
    Built().push_back(std::move(sample));
  }
  // Uses the implicit copy constructor, which does not append to the list, so clones are never
  // counted.
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<RecordingEvent>(*this); }

  static std::mutex& Mutex() {
    // A function-local static, created on first use and shared by all instances and tests.
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::shared_ptr<const qeif::AltSv>>& Built() {
    static std::vector<std::shared_ptr<const qeif::AltSv>> built;
    return built;
  }
  static std::size_t Count() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Built().size();
  }

 private:
  // Holds a reference to the sample so it stays alive as long as the event does.
  std::shared_ptr<const qeif::AltSv> m_sample;
};

// Sends raw three-frame messages on a yrk.ps address, as a foreign
// publisher would.
class RawPublisher {
 public:
  RawPublisher() : socket_(context_, zmq::socket_type::pub) {
    port_ = qe::testsupport::freePort();
    // A linger of 0 lets the socket close at destruction without waiting on frames no one
    // received.
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("tcp://127.0.0.1:" + std::to_string(port_));
  }
  std::string Address(const std::string& path) const { return "yrk.ps://127.0.0.1:" + std::to_string(port_) + path; }
  void Send(const std::string& path, const std::string& type, const std::string& payload) {
    // The sndmore flag on the first two frames joins path, type name and payload into one
    // three-part message.
    socket_.send(zmq::buffer(path), zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(type), zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(payload), zmq::send_flags::none);
  }

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
  int port_ = 0;
};

TEST(StateMachineSubscriber, ValidSamplesBecomeEventsInvalidOnesAreDropped) {
  qe::testsupport::SilenceRootLogger();
  LogCapture log("pov", log4cplus::DEBUG_LOG_LEVEL);
  pov::SMAdapter sm;
  RawPublisher raw;
  const std::string address = raw.Address("/alt_sv");

  // Taken before the subscriber exists, since events from earlier tests stay in the shared list.
  const std::size_t before = RecordingEvent::Count();
  pov::SMSubscriber<qeif::AltSv, RecordingEvent> subscriber(kor::vux::Uri(address), sm);
  // The subscriber joins asynchronously: repeat the bad frame until it is heard.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A publishing socket drops messages while no subscriber is connected, so the undecodable
        // frame is resent on every poll until one is heard and logged as a warning.
        raw.Send("/alt_sv", "qeif::AltSv", std::string("\xff\xff\xff\xff not a sample"));
        std::this_thread::sleep_for(10ms);
        return !log.Messages(log4cplus::WARN_LOG_LEVEL).empty();
      },
      10s));
  EXPECT_EQ(log.Messages(log4cplus::WARN_LOG_LEVEL).front(), "Received invalid data!");
  // The count must not change: an invalid sample produces a warning and no event.
  EXPECT_EQ(RecordingEvent::Count(), before) << "an invalid sample made an event";

  // A sample of another type is invalid as well.
  log.Clear();
  // The type name differs from the subscriber's and the payload is empty; it must be dropped with
  // a warning just the same.
  raw.Send("/alt_sv", "qeif::AzSv", "");
  ASSERT_TRUE(WaitUntil([&] { return !log.Messages(log4cplus::WARN_LOG_LEVEL).empty(); }));
  EXPECT_EQ(RecordingEvent::Count(), before);
}

TEST(StateMachineSubscriber, EachValidSampleIsPostedOnceAndShared) {
  qe::testsupport::SilenceRootLogger();
  LogCapture log("pov", log4cplus::DEBUG_LOG_LEVEL);
  pov::SMAdapter sm;
  const std::string topic = UniqueTopic("valid");
  auto publisher = MakePublisher(topic);
  const std::size_t before = RecordingEvent::Count();
  {
    // Scoped so the subscriber is destroyed before the list and the log are read.
    pov::SMSubscriber<qeif::AltSv, RecordingEvent> subscriber(kor::vux::Uri(topic), sm);
    Publish(*publisher, "Operational::Idle");
    Publish(*publisher, "NotOperational::Error");
    ASSERT_TRUE(WaitUntil([&] { return RecordingEvent::Count() == before + 2; }));
  }
  std::lock_guard<std::mutex> lock(RecordingEvent::Mutex());
  // The two new entries sit at before and before + 1 only if the samples arrive and are handled in
  // publication order.
  EXPECT_EQ(RecordingEvent::Built()[before]->getState(), "Operational::Idle");
  EXPECT_EQ(RecordingEvent::Built()[before + 1]->getState(), "NotOperational::Error");
  std::size_t posted = 0;
  for (const auto& m : log.Messages(log4cplus::DEBUG_LOG_LEVEL)) {
    // Counting the posting record shows each valid sample was posted exactly once, not merely
    // recorded.
    if (m == "Received topic, posting event to SM via ASIO.") ++posted;
  }
  EXPECT_EQ(posted, 2u);
  EXPECT_TRUE(log.Messages(log4cplus::WARN_LOG_LEVEL).empty());
}

}  // namespace
