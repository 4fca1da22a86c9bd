/*
 * Runs the vux_peer helper twice per transport: as a publisher for 30 s and as a subscriber that
 * needs 200 good samples within 25 s. The test passes when the subscriber exits with 0 and reports
 * no garbled or invalid samples. The "yrk" parameter becomes a loopback URI on a free port.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <qe/testsupport/env.hpp>
#include <qe/testsupport/process.hpp>

namespace {

using qe::testsupport::freePort;
using qe::testsupport::Process;

class TwoProcesses : public ::testing::TestWithParam<std::string> {};

TEST_P(TwoProcesses, SubscriberReceivesThePublishersSamplesIntact) {
    std::string uri = GetParam();
    if (uri == "yrk") {
        uri = "yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_sv";
    }
    Process publisher({"vux_peer", "pub", uri, "30"});
    Process subscriber({"vux_peer", "sub", uri, "200", "25"});
    ASSERT_TRUE(subscriber.waitExit(std::chrono::seconds(40))) << subscriber.out() << subscriber.err();
    const std::string report = subscriber.out();
    EXPECT_EQ(subscriber.exitStatus(), 0) << report << subscriber.err();
    // The subscriber prints this pair of counts, so the match holds only when every sample arrived
    // intact and valid.
    EXPECT_NE(report.find("bad 0 invalid 0"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoProcesses, ::testing::Values("yrk", "dds.ps:///track_sv"),
                         [](const auto& info) { return info.param == "yrk" ? "yrk" : "dds"; });

}  // namespace
