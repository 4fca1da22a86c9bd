/*
 * Exercises the in-process publish/subscribe transport. Samples published on an inproc.ps address
 * reach every subscriber of that address and none elsewhere. They arrive through asynchronous
 * subscriptions that feed Collectors or counting handlers. The tests cover copying on publish,
 * type mismatches turned into invalid events, filters, handlers that throw, cancellation that
 * waits for a running handler, a subscription ending itself, and the transport registered under
 * another family name.
 */
#include "Collector.hpp"
#include "TestSupport.hpp"

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <qeif/AltSv.hpp>
#include <qeif/PowerSv.hpp>
#include <qeif/TrackSv.hpp>

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;
using kor::vux::Uri;
using kor::vux::ps::DataEventFilter;
using kor::vux::ps::qos::QoS;
using vuxtest::Collector;
using vuxtest::waitFor;

namespace {

template <class T>
std::unique_ptr<kor::vux::ps::Publisher<T>> publisher(const std::string& uri) {
    // Looks up the transport by the address's scheme and creates the entity with T's library and
    // type names from VuxTypeTraits<T, true>, so the transport's name check passes.
    auto vux = kor::vux::TixFactory::getInstance().getVux(Uri(uri));
    using Traits = kor::vux::VuxTypeTraits<T, true>;
    return vux->createPublisher<T>(Traits::libraryName, Traits::name, Uri(uri), QoS::DEFAULT);
}

template <class T>
std::unique_ptr<kor::vux::ps::Subscriber<T>> subscriber(const std::string& uri) {
    auto vux = kor::vux::TixFactory::getInstance().getVux(Uri(uri));
    using Traits = kor::vux::VuxTypeTraits<T, true>;
    return vux->createSubscriber<T>(Traits::libraryName, Traits::name, Uri(uri), QoS::DEFAULT);
}

TEST(Inproc, EverySubscriberOfTheAddressGetsEachSampleAsPublished) {
    auto pub = publisher<qeif::PowerSv>("inproc.ps:///power_sv");
    auto subA = subscriber<qeif::PowerSv>("inproc.ps:///power_sv");
    auto subB = subscriber<qeif::PowerSv>("inproc.ps:///power_sv");
    // A different path is a different address, so this subscriber must stay silent.
    auto other = subscriber<qeif::PowerSv>("inproc.ps:///power_sv2");
    Collector<qeif::PowerSv> a, b, o;
    auto sa = subA->subscribeAsync({}, a.handler());
    auto sb = subB->subscribeAsync({}, b.handler());
    auto so = other->subscribeAsync({}, o.handler());

    auto sample = pub->createSample();
    ASSERT_TRUE(sample);
    for (int i = 0; i < 3; ++i) {
        sample->setState("S" + std::to_string(i));
        sample->setQuality(i % 2 == 1);
        sample->setAge(i * 0.5);
        sample->setMessage("OK");
        pub->publish(*sample, 0);
    }
    // The publisher may refill its sample at once: what was sent is a copy.
    sample->setState("changed");

    // Both collectors must end with exactly three valid events, which are checked by index below
    // in publish order.
    ASSERT_TRUE(waitFor([&] { return a.validCount() == 3 && b.validCount() == 3; }, 2s));
    for (auto* c : {&a, &b}) {
        const auto got = c->valid();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i]->getState(), "S" + std::to_string(i));
            EXPECT_EQ(got[i]->getQuality(), i % 2 == 1);
            EXPECT_DOUBLE_EQ(got[i]->getAge(), i * 0.5);
            EXPECT_EQ(got[i]->getMessage(), "OK");
        }
    }
    // Gives any stray delivery to power_sv2 time to arrive before asserting that none did.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(o.validCount() + o.invalidCount(), 0u);
    // deliveredCount on subscription sa counts the three samples it received.
    EXPECT_EQ(sa->deliveredCount(), 3u);
}

TEST(Inproc, SampleOfAnotherTypeIsAnInvalidEvent) {
    auto pub = publisher<qeif::PowerSv>("inproc.ps:///mixed");
    auto sub = subscriber<qeif::AltSv>("inproc.ps:///mixed");
    Collector<qeif::AltSv> c;
    auto s = sub->subscribeAsync({}, c.handler());
    // A PowerSv sample on an address whose subscriber expects AltSv becomes an invalid event whose
    // error text names the published type, and the subscription's invalidCount counts it.
    pub->publish(*pub->createSample());
    ASSERT_TRUE(waitFor([&] { return c.invalidCount() == 1; }, 2s));
    EXPECT_EQ(c.validCount(), 0u);
    EXPECT_NE(c.errors()[0].find("qeif::PowerSv"), std::string::npos);
    EXPECT_EQ(s->invalidCount(), 1u);
}

TEST(Inproc, FilterDecidesWhatReachesTheHandler) {
    auto pubPower = publisher<qeif::PowerSv>("inproc.ps:///filtered");
    auto pubAlt = publisher<qeif::AltSv>("inproc.ps:///filtered");
    auto sub = subscriber<qeif::PowerSv>("inproc.ps:///filtered");
    Collector<qeif::PowerSv> c;
    DataEventFilter<qeif::PowerSv> filter;
    // Only valid events whose quality is true pass; both conditions must hold.
    filter.acceptKinds({DataEventFilter<qeif::PowerSv>::Kind::Valid})
        .acceptIf([](const qeif::PowerSv& s) { return s.getQuality(); });
    auto s = sub->subscribeAsync(filter, c.handler());

    qeif::PowerSv good;
    good.setQuality(true);
    pubAlt->publish(qeif::AltSv());  // invalid for this subscription: filtered out
    pubPower->publish(qeif::PowerSv());  // quality false: filtered out
    pubPower->publish(good);
    // deliveredCount reaches 3 although two events are filtered out, so it counts events reaching
    // the subscription, not handler calls.
    ASSERT_TRUE(waitFor([&] { return s->deliveredCount() == 3; }, 2s));
    // Allows the handler call for the last event to finish before the collector is read.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(c.validCount(), 1u);
    EXPECT_EQ(c.invalidCount(), 0u);
}

TEST(Inproc, FailingHandlerDoesNotEndTheSubscription) {
    auto pub = publisher<qeif::TrackSv>("inproc.ps:///throws");
    auto sub = subscriber<qeif::TrackSv>("inproc.ps:///throws");
    std::atomic<int> calls{0};
    // The handler throws on every call, and a second call proves the subscription kept delivering
    // after the first failure.
    auto s = sub->subscribeAsync({}, [&](auto&, const auto&) {
        ++calls;
        throw std::runtime_error("handler failure");
    });
    pub->publish(qeif::TrackSv());
    pub->publish(qeif::TrackSv());
    EXPECT_TRUE(waitFor([&] { return calls.load() == 2; }, 2s));
}

TEST(Inproc, CancelEndsDeliveryAndWaitsForTheHandler) {
    auto pub = publisher<qeif::TrackSv>("inproc.ps:///cancel");
    auto sub = subscriber<qeif::TrackSv>("inproc.ps:///cancel");
    std::atomic<bool> inHandler{false};
    std::atomic<bool> handlerDone{false};
    std::atomic<int> calls{0};
    auto s = sub->subscribeAsync({}, [&](auto&, const auto&) {
        ++calls;
        inHandler = true;
        std::this_thread::sleep_for(100ms);
        handlerDone = true;
    });
    pub->publish(qeif::TrackSv());
    ASSERT_TRUE(waitFor([&] { return inHandler.load(); }, 2s));
    // reset blocks until the running handler returns, so handlerDone is already true on the next
    // line.
    s.reset();  // waits for the call in flight
    EXPECT_TRUE(handlerDone.load());
    // Published after cancellation, so calls must stay at 1.
    pub->publish(qeif::TrackSv());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST(Inproc, SubscriptionMayEndItselfFromItsHandler) {
    auto pub = publisher<qeif::TrackSv>("inproc.ps:///self");
    auto sub = subscriber<qeif::TrackSv>("inproc.ps:///self");
    std::unique_ptr<kor::vux::ps::Subscription> s;
    std::mutex m;
    std::atomic<int> calls{0};
    {
        // The handler resets s under m, so s is assigned while holding m; a handler run during the
        // assignment then waits instead of resetting a pointer that is being written.
        std::lock_guard<std::mutex> lock(m);
        s = sub->subscribeAsync({}, [&](auto&, const auto&) {
            ++calls;
            std::lock_guard<std::mutex> lock(m);
            // Destroys the subscription from inside its own handler, which must not block waiting
            // for this same call to finish.
            s.reset();
        });
    }
    pub->publish(qeif::TrackSv());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return s == nullptr;
    }, 2s));
    pub->publish(qeif::TrackSv());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace

namespace {

TEST(Inproc, StandsInForANetworkSchemeAndKeepsItsAddresses) {
    auto& factory = kor::vux::TixFactory::getInstance();
    // Registers a new inproc transport under the fakenet family, so fakenet.ps addresses use
    // in-process delivery while host and port stay part of the address.
    factory.registerVux("fakenet", kor::vux::loadVux("inproc", {}));
    const std::string uri = "fakenet.ps://127.0.0.1:12346/alt_sv";
    auto pub = publisher<qeif::AltSv>(uri);
    auto sub = subscriber<qeif::AltSv>(uri);
    // Same path on another port is a different address, so nothing should reach it.
    auto otherPort = subscriber<qeif::AltSv>("fakenet.ps://127.0.0.1:12347/alt_sv");
    Collector<qeif::AltSv> c, o;
    auto s = sub->subscribeAsync({}, c.handler());
    auto so = otherPort->subscribeAsync({}, o.handler());
    qeif::AltSv sample;
    sample.setState("Operational::Idle");
    pub->publish(sample);
    ASSERT_TRUE(waitFor([&] { return c.validCount() == 1; }, 2s));
    EXPECT_EQ(*c.valid().front(), sample);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(o.validCount(), 0u);
    // unregisterVux returns true because fakenet was registered above.
    EXPECT_TRUE(factory.unregisterVux("fakenet"));
}

}  // namespace
