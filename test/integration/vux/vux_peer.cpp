// Test peer: publishes or counts track state variable samples.
//   vux_peer pub URI SECONDS       publish a numbered sample every 2 ms
//   vux_peer sub URI COUNT SECONDS exit 0 after COUNT good samples, 2 on time-out
// A good sample carries the state "Operational::Tracking" and current
// positions that follow from its number (targetAlt), so a sample garbled on
// the way is noticed.
#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <qeif/TrackSv.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Traits = kor::vux::VuxTypeTraits<qeif::TrackSv>;

// Publishes one numbered sample about every 2 ms until the time runs out, then returns 0. Sample n
// carries timestamp and targetAlt n, targetAz -n, currentAlt 2n and currentAz n/2. For example, n
// = 3 gives 3, 3, -3, 6 and 1.5, which is what the subscriber checks.
int publish(const std::string& uri, double seconds) {
    auto vux = kor::vux::TixFactory::getInstance().getVux(kor::vux::Uri(uri));
    auto pub = vux->createPublisher<qeif::TrackSv>(Traits::libraryName, Traits::name, kor::vux::Uri(uri),
                                                   kor::vux::ps::qos::QoS::DEFAULT,
                                                   {{"yrk.ps.slowJoinerDelayMs", "100"}});
    // One sample object is reused, and each cycle rewrites every field the subscriber compares.
    auto sample = pub->createSample();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // With SECONDS at 0 or below, the deadline has already passed and nothing is published.
    for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
        sample->getCommon()->setTimestamp(static_cast<double>(n));
        sample->getCommon()->setValid(true);
        sample->getCommon()->setDisplayValue("Operational::Tracking");
        sample->setState("Operational::Tracking");
        sample->setTargetAlt(static_cast<double>(n));
        sample->setTargetAz(-static_cast<double>(n));
        sample->setCurrentAlt(n * 2.0);
        sample->setCurrentAz(n * 0.5);
        pub->publish(*sample, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

// Counts samples on the subscription's callback, hence the atomics. Returns 0 once count good
// samples have arrived before the time limit, and 2 otherwise.
int subscribe(const std::string& uri, long count, double seconds) {
    std::atomic<long> good{0}, bad{0}, invalid{0};
    auto vux = kor::vux::TixFactory::getInstance().getVux(kor::vux::Uri(uri));
    auto sub = vux->createSubscriber<qeif::TrackSv>(Traits::libraryName, Traits::name, kor::vux::Uri(uri),
                                                    kor::vux::ps::qos::QoS::DEFAULT);
    auto subscription = sub->subscribeAsync({}, [&](auto&, const kor::vux::ps::DataEvent<qeif::TrackSv>& e) {
        if (!e.isValid()) {
            ++invalid;
            return;
        }
        const qeif::TrackSv& s = *e.getData();
        // The sample's number is read back from targetAlt, and every other field must equal the
        // value derived from it. The exact floating comparisons hold because n, -n, 2n and n/2 are
        // exact for whole n of this size.
        const double n = s.getTargetAlt();
        const bool ok = s.getState() == "Operational::Tracking" && s.getCommon()->getValid() &&
                        s.getCommon()->getDisplayValue() == "Operational::Tracking" &&
                        s.getCommon()->getTimestamp() == n && s.getTargetAz() == -n && s.getCurrentAlt() == n * 2.0 &&
                        s.getCurrentAz() == n * 0.5;
        ++(ok ? good : bad);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (good.load() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    subscription.reset();
    // The two-process test searches this line for "bad 0 invalid 0".
    std::printf("good %ld bad %ld invalid %ld\n", good.load(), bad.load(), invalid.load());
    return good.load() >= count ? 0 : 2;
}

}  // namespace

// The exit code is the mode's own result, 64 for an unknown mode or a wrong argument count, and 1
// when an exception escapes. atof and atol give 0 for text that is not a number, so a non-numeric
// SECONDS ends either mode at once.
int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "pub" && argc == 4) {
            return publish(argv[2], std::atof(argv[3]));
        }
        if (mode == "sub" && argc == 5) {
            return subscribe(argv[2], std::atol(argv[3]), std::atof(argv[4]));
        }
        std::fprintf(stderr, "usage: vux_peer pub URI SECONDS | sub URI COUNT SECONDS\n");
        return 64;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vux_peer: %s\n", e.what());
        return 1;
    }
}
