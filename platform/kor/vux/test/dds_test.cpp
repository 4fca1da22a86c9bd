/*
 * Round-trips samples through the DDS publish/subscribe transport, which the factory returns for
 * the dds.ps scheme. Each test creates a publisher and a subscriber on one topic address. It then
 * resends the sample until a Collector reports it and compares the received copy with what was
 * sent. The first test also checks that a subscriber on the same topic in another domain hears
 * nothing.
 */
#include "Collector.hpp"
#include "TestSupport.hpp"

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <qeif/FlSv.hpp>
#include <qeif/TrackSv.hpp>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kor::vux::Properties;
using kor::vux::Uri;
using kor::vux::ps::qos::QoS;
using vuxtest::Collector;
using vuxtest::waitFor;

namespace {

// The test runs in a DDS domain of its own (QE_DDS_DOMAIN from the test's environment).
TEST(DdsPs, SamplesCrossWithinTheDomainOnly) {
    auto dds = kor::vux::TixFactory::getInstance().getVux(Uri("dds.ps:///fl_sv"));
    using Traits = kor::vux::VuxTypeTraits<qeif::FlSv>;
    // Profile names are accepted and have no effect.
    const Properties profiles{{"dds.qos.profile.name.publisher", "_Publisher"},
                              {"dds.qos.profile.name.writer", "_Writer"},
                              {"dds.qos.profile.name.topic", "_Topic"}};
    auto pub = dds->createPublisher<qeif::FlSv>(Traits::libraryName, Traits::name, Uri("dds.ps:///fl_sv"),
                                                QoS::DEFAULT, profiles);
    auto sub = dds->createSubscriber<qeif::FlSv>(Traits::libraryName, Traits::name, Uri("dds.ps:///fl_sv"),
                                                 QoS::DEFAULT);
    // Same topic in another domain: must hear nothing.
    const char* env = std::getenv("QE_DDS_DOMAIN");
    // Offsets the domain by 100 so it differs from the test's own; QE_DDS_DOMAIN=7 gives 107, and
    // an unset variable gives 100.
    const int otherDomain = (env ? std::atoi(env) : 0) + 100;
    auto elsewhere = dds->createSubscriber<qeif::FlSv>(Traits::libraryName, Traits::name,
                                                       Uri("dds.ps:///fl_sv"), QoS::DEFAULT,
                                                       Properties{{"dds.domainId", std::to_string(otherDomain)}});
    Collector<qeif::FlSv> c, other;
    auto s = sub->subscribeAsync({}, c.handler());
    auto so = elsewhere->subscribeAsync({}, other.handler());

    auto sample = pub->createSample();
    sample->setState("NotOperational::Error");
    sample->setQuality(true);
    sample->setAge(3.5e-6);
    sample->setMessage("OK");
    // The sample is published on every poll, so a subscriber that matches late still gets one; c
    // may hold several copies, and only the first is compared.
    ASSERT_TRUE(waitFor([&] {
        pub->publish(*sample, 0);
        return c.validCount() > 0;
    }, 10s));
    const auto got = c.valid().front();
    EXPECT_EQ(*got, *sample);
    EXPECT_EQ(c.invalidCount(), 0u);
    // Checked only after the in-domain subscriber has received, so the other domain had at least
    // that long to receive a stray sample.
    EXPECT_EQ(other.validCount() + other.invalidCount(), 0u);
}

TEST(DdsPs, EmptyTextsCross) {
    auto dds = kor::vux::TixFactory::getInstance().getVux(Uri("dds.ps:///track_sv_empty"));
    using Traits = kor::vux::VuxTypeTraits<qeif::TrackSv>;
    auto pub = dds->createPublisher<qeif::TrackSv>(Traits::libraryName, Traits::name,
                                                   Uri("dds.ps:///track_sv_empty"), QoS::DEFAULT);
    auto sub = dds->createSubscriber<qeif::TrackSv>(Traits::libraryName, Traits::name,
                                                    Uri("dds.ps:///track_sv_empty"), QoS::DEFAULT);
    Collector<qeif::TrackSv> c;
    auto s = sub->subscribeAsync({}, c.handler());
    qeif::TrackSv sample;
    // Only the azimuth is set, so every text field keeps its default-constructed value, and the
    // comparison below needs those to survive the trip unchanged.
    sample.setTargetAz(-3.0);
    ASSERT_TRUE(waitFor([&] {
        pub->publish(sample, 0);
        return c.validCount() > 0;
    }, 10s));
    EXPECT_EQ(*c.valid().front(), sample);
}

}  // namespace
