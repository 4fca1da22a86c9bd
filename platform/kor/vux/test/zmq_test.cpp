/*
 * Tests the yrk.ps publish/subscribe transport over ZeroMQ TCP on loopback ports taken from
 * freePort. The helpers fetch the shared yrk.ps transport and build typed publishers and
 * subscribers with names from VuxTypeTraits. A newly connected subscriber misses earlier messages,
 * so tests republish inside waitFor until a Collector reports a valid event. Other tests cover a
 * port shared by two publishers, binding again after close, multipart frames from a raw ZeroMQ
 * socket, localhost resolution, refused settings and the slow-joiner delay.
 */
#include "Collector.hpp"
#include "TestSupport.hpp"

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <qeif/TrackSv.hpp>
#include <qeif/TrackTarget.hpp>
#include <qelcsif/M1CrMeasurements.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <cmath>

using namespace std::chrono_literals;
using kor::vux::Properties;
using kor::vux::Uri;
using kor::vux::VuxException;
using kor::vux::ps::qos::QoS;
using vuxtest::Collector;
using vuxtest::waitFor;

namespace {

std::shared_ptr<kor::vux::Vux> yrk() {
    return kor::vux::TixFactory::getInstance().getVux(std::string("yrk.ps"));
}

template <class T>
std::unique_ptr<kor::vux::ps::Publisher<T>> yrkPublisher(const std::string& uri, const Properties& p = {}) {
    using Traits = kor::vux::VuxTypeTraits<T, true>;
    return yrk()->createPublisher<T>(Traits::libraryName, Traits::name, Uri(uri), QoS::DEFAULT, p);
}

template <class T>
std::unique_ptr<kor::vux::ps::Subscriber<T>> yrkSubscriber(const std::string& uri) {
    using Traits = kor::vux::VuxTypeTraits<T, true>;
    return yrk()->createSubscriber<T>(Traits::libraryName, Traits::name, Uri(uri), QoS::DEFAULT);
}

std::string address(int port, const std::string& path) {
    return "yrk.ps://127.0.0.1:" + std::to_string(port) + path;
}

TEST(YrkPs, TrackStateVariableCrossesWithEveryField) {
    const int port = vuxtest::freePort();
    auto pub = yrkPublisher<qeif::TrackSv>(address(port, "/track_sv"));
    auto sub = yrkSubscriber<qeif::TrackSv>(address(port, "/track_sv"));
    Collector<qeif::TrackSv> c;
    auto s = sub->subscribeAsync({}, c.handler());

    auto sample = pub->createSample();
    // Each field gets a distinct value, including NaN for currentAz, so every field can be checked
    // separately on arrival.
    sample->getCommon()->setTimestamp(1.7e9 + 0.25);
    sample->getCommon()->setValid(true);
    sample->getCommon()->setDisplayValue("Operational::Tracking");
    sample->setState("Operational::Tracking");
    sample->setTargetAlt(0.5);
    sample->setTargetAz(-1.25);
    sample->setCurrentAlt(0.4999);
    sample->setCurrentAz(NAN);
    // A subscriber that has just connected misses what was sent before; keep sending.
    ASSERT_TRUE(waitFor([&] {
        pub->publish(*sample, 0);
        return c.validCount() > 0;
    }, 5s));
    const auto got = c.valid().front();
    EXPECT_DOUBLE_EQ(got->getCommon()->getTimestamp(), 1.7e9 + 0.25);
    EXPECT_TRUE(got->getCommon()->getValid());
    EXPECT_EQ(got->getCommon()->getDisplayValue(), "Operational::Tracking");
    EXPECT_EQ(got->getState(), "Operational::Tracking");
    EXPECT_DOUBLE_EQ(got->getTargetAlt(), 0.5);
    EXPECT_DOUBLE_EQ(got->getTargetAz(), -1.25);
    EXPECT_DOUBLE_EQ(got->getCurrentAlt(), 0.4999);
    // NaN never compares equal to itself, so it is checked with isnan instead of EXPECT_DOUBLE_EQ.
    EXPECT_TRUE(std::isnan(got->getCurrentAz()));
    EXPECT_EQ(c.invalidCount(), 0u);
}

TEST(YrkPs, PublishersOfOneProcessShareAPort) {
    const int port = vuxtest::freePort();
    // Both publishers name the same port with different paths; the second must still be created,
    // and each subscriber must still get its own topic.
    auto pubMeas = yrkPublisher<qelcsif::M1CrMeasurements>(address(port, "/m1cr_meas"),
                                                        Properties{{"yrk.ps.slowJoinerDelayMs", "10"}});
    auto pubTarget = yrkPublisher<qeif::TrackTarget>(address(port, "/track_target"));
    auto subMeas = yrkSubscriber<qelcsif::M1CrMeasurements>(address(port, "/m1cr_meas"));
    auto subTarget = yrkSubscriber<qeif::TrackTarget>(address(port, "/track_target"));
    Collector<qelcsif::M1CrMeasurements> meas;
    Collector<qeif::TrackTarget> target;
    auto s1 = subMeas->subscribeAsync({}, meas.handler());
    auto s2 = subTarget->subscribeAsync({}, target.handler());
    qelcsif::M1CrMeasurements m;
    m.setValue(12.5);
    qeif::TrackTarget t;
    t.setRa(1.0);
    t.setDec(-0.5);
    t.setAlt(NAN);
    t.setAz(2.0);
    t.getCommon()->setTimestamp(1.234e18);
    ASSERT_TRUE(waitFor([&] {
        pubMeas->publish(m, 0);
        pubTarget->publish(t, 0);
        return meas.validCount() > 0 && target.validCount() > 0;
    }, 5s));
    EXPECT_DOUBLE_EQ(meas.valid().front()->getValue(), 12.5);
    const auto gotT = target.valid().front();
    EXPECT_DOUBLE_EQ(gotT->getRa(), 1.0);
    EXPECT_DOUBLE_EQ(gotT->getDec(), -0.5);
    EXPECT_TRUE(std::isnan(gotT->getAlt()));
    EXPECT_DOUBLE_EQ(gotT->getAz(), 2.0);
    EXPECT_DOUBLE_EQ(gotT->getCommon()->getTimestamp(), 1.234e18);
    // Each subscriber sees only its own topic.
    EXPECT_EQ(meas.invalidCount() + target.invalidCount(), 0u);
}

// A publisher closed and made again at once on the same address (a daemon
// disabled and enabled again) binds the port again: the socket this process
// closed last releases it in the background.
TEST(YrkPs, APortClosedByThisProcessIsBoundAgainAtOnce) {
    const int port = vuxtest::freePort();
    auto sub = yrkSubscriber<qeif::TrackTarget>(address(port, "/track_target"));
    Collector<qeif::TrackTarget> c;
    auto s = sub->subscribeAsync({}, c.handler());
    qeif::TrackTarget t;
    t.setRa(1.0);
    // Creates and destroys 300 publishers on one port; a round whose bind throws stops the test
    // and reports its round number.
    for (int i = 0; i < 300; ++i) {
        std::unique_ptr<kor::vux::ps::Publisher<qeif::TrackTarget>> pub;
        ASSERT_NO_THROW(pub = yrkPublisher<qeif::TrackTarget>(address(port, "/track_target"))) << "round " << i;
        pub->publish(t, 0);
    }
    // The port still carries samples.
    auto pub = yrkPublisher<qeif::TrackTarget>(address(port, "/track_target"));
    // The subscriber made before the loop must still receive from the last publisher, and the
    // limit here is longer than in the other tests.
    EXPECT_TRUE(waitFor([&] {
        pub->publish(t, 0);
        return c.validCount() > 0;
    }, 30s));
}

TEST(YrkPs, MalformedFramesBecomeInvalidEvents) {
    const int port = vuxtest::freePort();
    const std::string topic = "/track_sv";
    // A foreign publisher that sends whatever it likes.
    zmq::context_t ctx;
    zmq::socket_t raw(ctx, zmq::socket_type::pub);
    // Linger 0 lets the raw socket close at the end of the test without waiting to send queued
    // frames.
    raw.set(zmq::sockopt::linger, 0);
    raw.bind("tcp://127.0.0.1:" + std::to_string(port));

    auto sub = yrkSubscriber<qeif::TrackSv>(address(port, topic));
    Collector<qeif::TrackSv> c;
    auto s = sub->subscribeAsync({}, c.handler());

    // Sends the strings as one multipart message, with sndmore set on every frame except the last.
    auto send = [&](std::vector<std::string> frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            raw.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    };
    // Wait until the subscription is connected: a good frame gets through.
    std::string good;
    {
        auto& support = kor::vux::VuxTypeTraits<qeif::TrackSv>::typeSupport();
        qeif::TrackSv sample;
        sample.setState("Idle");
        // Encodes the payload with the type's own support, so the good frame is one the subscriber
        // can decode.
        ASSERT_TRUE(support.encode(&sample, good));
    }
    ASSERT_TRUE(waitFor([&] {
        // The message layout used throughout is three frames: topic path, type name, then encoded
        // payload.
        send({topic, "qeif::TrackSv", good});
        return c.validCount() > 0;
    }, 5s));
    // Recorded so the arrival of the final good frame can be told apart from copies received
    // during the wait.
    const std::size_t validBefore = c.validCount();

    // Each entry must yield exactly one invalid event, covering a broken payload, wrong frame
    // counts, a wrong type name and an oversized payload.
    const std::vector<std::vector<std::string>> bad = {
        {topic, "qeif::TrackSv", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},  // bad varint
        {topic, "qeif::TrackSv", std::string("\x12\x7f" "abc", 5)},  // length field beyond the frame
        {topic},                                                      // one frame
        {topic, "qeif::TrackSv"},                                     // no payload
        {topic, "qeif::TrackSv", good, good},                         // one frame too many
        {topic, "qeif::PowerSv", good},                               // another type
        {topic, "qeif::TrackSv", std::string(2 * 1024 * 1024, '\0')},  // above the size limit
    };
    for (const auto& frames : bad) {
        send(frames);
    }
    // Not ours: another topic that shares the prefix, silently skipped.
    send({topic + "2", "qeif::TrackSv", std::string("garbage")});
    // ZeroMQ keeps message order on one connection, so once this frame arrives the frames sent
    // before it have been received.
    send({topic, "qeif::TrackSv", good});

    ASSERT_TRUE(waitFor([&] { return c.invalidCount() >= bad.size() && c.validCount() > validBefore; }, 5s))
        << "invalid " << c.invalidCount() << " valid " << c.validCount();
    // The count must be exact, not a minimum, so the frame for the other topic must not add an
    // invalid event.
    EXPECT_EQ(c.invalidCount(), bad.size());
    // back() is the last good frame, decoded with its state "Idle".
    EXPECT_EQ(c.valid().back()->getState(), "Idle");
}

TEST(YrkPs, LocalhostNamesTheLoopbackAddress) {
    const int port = vuxtest::freePort();
    auto pub = yrkPublisher<qelcsif::M1CrMeasurements>("yrk.ps://localhost:" + std::to_string(port) + "/m");
    auto sub = yrkSubscriber<qelcsif::M1CrMeasurements>(address(port, "/m"));
    Collector<qelcsif::M1CrMeasurements> c;
    auto s = sub->subscribeAsync({}, c.handler());
    ASSERT_TRUE(waitFor([&] {
        pub->publish(qelcsif::M1CrMeasurements(), 0);
        return c.validCount() > 0;
    }, 5s));
}

TEST(YrkPs, BadSettingsAreRefused) {
    // A non-numeric delay value is refused when the publisher is created.
    EXPECT_THROW(yrkPublisher<qeif::TrackSv>(address(vuxtest::freePort(), "/x"),
                                          Properties{{"yrk.ps.slowJoinerDelayMs", "soon"}}),
                 VuxException);
    // An address this host does not have cannot be bound.
    EXPECT_THROW(yrkPublisher<qeif::TrackSv>("yrk.ps://192.0.2.1:5555/x"), VuxException);
}

TEST(YrkPs, SlowJoinerDelayIsWaitedAfterTheBind) {
    const auto start = std::chrono::steady_clock::now();
    auto pub = yrkPublisher<qeif::TrackSv>(address(vuxtest::freePort(), "/slow"),
                                        Properties{{"yrk.ps.slowJoinerDelayMs", "150"}});
    // Creation takes at least the configured 150 ms, which shows the delay is waited inside
    // createPublisher.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

}  // namespace
