// vux_bench [SAMPLES_FOR_LATENCY] [SAMPLES_FOR_THROUGHPUT]
//
// For qeif::TrackSv, in one process (publisher and subscriber on their own
// threads, over loopback):
//  - latency: one sample in flight at a time, publish-to-handler time, p50 and p99;
//  - throughput: samples published back to back, samples received per second.
// Each middleware transport is measured next to its raw library carrying the
// same bytes (ZeroMQ PUB/SUB of the same three frames; DDS write/take of the
// same IDL type with the same QoS), and the ratio middleware/raw is printed.
// DDS runs in the domain of QE_DDS_DOMAIN (default 0).
#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <qeif/TrackSv.hpp>

#include "qe_topics.h"

#include <dds/dds.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Traits = kor::vux::VuxTypeTraits<qeif::TrackSv>;

// Both ends are in one process, so a stamp taken here at send and compared with this same clock in
// the handler gives publish-to-handler time in nanoseconds.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What one transport offers the measurement: send a sample stamped with a
// time, and a receive side that reports each stamp it gets.
struct Link {
    // Each run function sets this; it reuses one sample and changes only the stamp it carries.
    std::function<void(std::int64_t stamp)> send;
    std::atomic<std::int64_t> lastStamp{0};
    std::atomic<std::uint64_t> received{0};
    // Called on the receiving thread. The stamp is stored before the count goes up, so a reader
    // that sees the higher count and then loads lastStamp gets at least that stamp.
    void onReceive(std::int64_t stamp) {
        lastStamp.store(stamp, std::memory_order_release);
        received.fetch_add(1, std::memory_order_acq_rel);
    }
};

struct Result {
    // Latencies are in microseconds, rate is samples received per second, and loss is a fraction
    // from 0 to 1 that comes from the throughput phase only.
    double p50Us = 0, p99Us = 0, rate = 0, loss = 0;
};

// The ZeroMQ baseline encodes this same content; the raw DDS run fills the same fields by hand
// further down.
void fillSample(qeif::TrackSv& s) {
    s.getCommon()->setValid(true);
    s.getCommon()->setDisplayValue("Operational::Tracking");
    s.setState("Operational::Tracking");
    s.setTargetAlt(0.7);
    s.setTargetAz(1.3);
    s.setCurrentAlt(0.69999);
    s.setCurrentAz(1.30001);
}

// Busy-polls with yield, and checks done before the deadline, so done runs at least once even with
// a zero timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

Result measure(Link& link, int latencySamples, int throughputSamples) {
    Result r;
    // Joining: keep sending until something arrives.
    if (!waitUntil([&] {
            // Each poll sends one sample and sleeps 1 ms, so up to about 10,000 samples go out
            // before the subscriber is given up on.
            link.send(nowNs());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return link.received.load() > 0;
        }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "no sample arrived\n");
        std::exit(1);
    }
    // Gives samples still on the way from the joining phase time to arrive before the timed
    // samples start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> latencies;
    latencies.reserve(latencySamples);
    for (int i = 0; i < latencySamples; ++i) {
        const std::uint64_t before = link.received.load();
        const std::int64_t stamp = nowNs();
        link.send(stamp);
        // Needs both a new arrival and a matching stamp, so an earlier sample that arrives late
        // does not end the wait for this one.
        if (!waitUntil([&] { return link.received.load() > before && link.lastStamp.load() == stamp; },
                       std::chrono::seconds(2))) {
            continue;  // lost; not counted
        }
        // Converts nanoseconds to microseconds.
        latencies.push_back((nowNs() - stamp) / 1000.0);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // The index is size/2. For 3000 samples p50 is element 1500 and p99 is element 2970; for
        // 50 samples p99 is element 49, and with one sample both are element 0. With no samples
        // both stay 0.
        r.p50Us = latencies[latencies.size() / 2];
        r.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }

    // Throughput: at most kWindow samples in flight, so neither side's queue
    // overflows and the figure is what both ends sustain.
    constexpr std::uint64_t kWindow = 256;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Arrivals are counted from here, so samples from the earlier phases are left out.
    const std::uint64_t start = link.received.load();
    const auto t0 = Clock::now();
    std::uint64_t sent = 0;
    auto lastProgress = Clock::now();
    std::uint64_t lastSeen = start;
    while (sent < static_cast<std::uint64_t>(throughputSamples)) {
        const std::uint64_t got = link.received.load(std::memory_order_acquire);
        if (got != lastSeen) {
            lastSeen = got;
            lastProgress = Clock::now();
        }
        // In flight is sent minus the arrivals since start. For example, 300 sent with 50 arrived
        // gives 250, which is under 256, so one more goes out.
        if (sent - (got - start) < kWindow) {
            link.send(nowNs());
            ++sent;
        } else if (Clock::now() - lastProgress > std::chrono::seconds(1)) {
            // Stops only when the window is full and no new arrival has been seen for a second.
            break;  // samples lost on the way: the window never drains
        } else {
            std::this_thread::yield();
        }
    }
    // The elapsed time below includes this drain wait.
    const bool drained = waitUntil([&] { return link.received.load() - start >= sent; }, std::chrono::milliseconds(3000));
    if (!drained) std::fprintf(stderr, "not drained: sent %lu got %lu\n", (unsigned long)sent, (unsigned long)(link.received.load() - start));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double got = static_cast<double>(link.received.load() - start);
    r.rate = got / seconds;
    // For example, 100,000 sent and 99,000 received gives a loss of 0.01, shown as 1.0%.
    r.loss = 1.0 - got / static_cast<double>(sent);
    return r;
}

void report(const char* name, const Result& r) {
    std::printf("%-22s p50 %8.1f us  p99 %8.1f us  %10.0f samples/s  loss %5.1f%%\n", name, r.p50Us, r.p99Us, r.rate,
                r.loss * 100.0);
}

// Latency ratios are ours/raw and the throughput ratio is raw/ours, so in every column a figure
// above 1 means the middleware is slower.
void ratio(const char* name, const Result& ours, const Result& raw) {
    std::printf("%-22s p50 x%.2f  p99 x%.2f  throughput x%.2f (raw/ours)\n", name, ours.p50Us / raw.p50Us,
                ours.p99Us / raw.p99Us, raw.rate / ours.rate);
}

int freePort() {
    zmq::context_t ctx;
    zmq::socket_t s(ctx, zmq::socket_type::pub);
    s.set(zmq::sockopt::linger, 0);
    s.bind("tcp://127.0.0.1:*");
    const std::string ep = s.get(zmq::sockopt::last_endpoint);
    return std::atoi(ep.substr(ep.rfind(':') + 1).c_str());
}

// Publisher and subscriber come from the same Vux with the same URI and default QoS. Both live
// until measure returns.
Result runVux(const std::string& uri, int nLat, int nThr) {
    auto vux = kor::vux::TixFactory::getInstance().getVux(kor::vux::Uri(uri));
    auto pub = vux->createPublisher<qeif::TrackSv>(Traits::libraryName, Traits::name, kor::vux::Uri(uri),
                                                   kor::vux::ps::qos::QoS::DEFAULT);
    auto sub = vux->createSubscriber<qeif::TrackSv>(Traits::libraryName, Traits::name, kor::vux::Uri(uri),
                                                    kor::vux::ps::qos::QoS::DEFAULT);
    Link link;
    auto sample = pub->createSample();
    fillSample(*sample);
    link.send = [&](std::int64_t stamp) {
        sample->getCommon()->setTimestamp(static_cast<double>(stamp));
        pub->publish(*sample, 0);
    };
    // Declared after link, so the subscription is destroyed before the link its callback writes
    // to. Invalid events are skipped, and the double timestamp is turned back into an integer
    // stamp.
    auto subscription = sub->subscribeAsync({}, [&](auto&, const kor::vux::ps::DataEvent<qeif::TrackSv>& e) {
        if (e.isValid()) {
            link.onReceive(static_cast<std::int64_t>(e.getData()->getCommon()->getTimestamp()));
        }
    });
    return measure(link, nLat, nThr);
}

Result runRawZmq(int nLat, int nThr) {
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(freePort());
    // One I/O thread for both sockets.
    zmq::context_t ctx(1);
    zmq::socket_t pub(ctx, zmq::socket_type::pub);
    pub.set(zmq::sockopt::linger, 0);
    pub.set(zmq::sockopt::sndhwm, 10000);
    pub.bind(endpoint);
    const std::string topic = "/track_sv";
    const std::string type = Traits::name;
    // The bytes of an encoded sample; the stamp overwrites its first 8 bytes.
    std::string payload;
    {
        qeif::TrackSv s;
        fillSample(s);
        // The encoded sample must be at least 8 bytes long, because send overwrites its first 8
        // bytes with the stamp.
        Traits::typeSupport().encode(&s, payload);
    }
    Link link;
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        // The SUB socket is created, used and closed on the receiver thread only. It subscribes by
        // prefix on the first frame.
        zmq::socket_t sub(ctx, zmq::socket_type::sub);
        sub.set(zmq::sockopt::linger, 0);
        sub.set(zmq::sockopt::rcvhwm, 10000);
        sub.set(zmq::sockopt::subscribe, topic);
        sub.connect(endpoint);
        zmq::pollitem_t item{static_cast<void*>(sub), 0, ZMQ_POLLIN, 0};
        while (!stop.load()) {
            // The 50 ms poll timeout lets the loop see the stop flag.
            if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) <= 0) {
                continue;
            }
            zmq::message_t t, ty, p;
            // Drains every queued message without blocking on the first frame. ZeroMQ hands over
            // multipart messages whole, so the two blocking receives that follow find their frames
            // already there.
            while (sub.recv(t, zmq::recv_flags::dontwait)) {
                (void)sub.recv(ty);
                (void)sub.recv(p);
                std::int64_t stamp = 0;
                std::memcpy(&stamp, p.data(), sizeof stamp);
                link.onReceive(stamp);
            }
        }
    });
    link.send = [&](std::int64_t stamp) {
        std::memcpy(payload.data(), &stamp, sizeof stamp);
        // The topic, type name and payload go out as one three-frame message. A PUB socket drops
        // messages it cannot queue, which shows up as loss.
        pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(type), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(payload), zmq::send_flags::dontwait);
    };
    const Result r = measure(link, nLat, nThr);
    // The join comes before pub and ctx are destroyed, so the receiver has already closed its
    // socket by then.
    stop = true;
    receiver.join();
    return r;
}

Result runRawDds(int nLat, int nThr) {
    int domain = 0;
    if (const char* env = std::getenv("QE_DDS_DOMAIN")) {
        domain = std::atoi(env);
    }
    // The middleware has set up the domain (loopback, unicast discovery) already.
    const dds_entity_t pp = dds_create_participant(domain, nullptr, nullptr);
    const dds_entity_t topic = dds_create_topic(pp, &qeif_TrackSv_desc, "raw_track_sv", nullptr, nullptr);
    dds_qos_t* qos = dds_create_qos();
    // Writer and reader share one QoS: reliable with up to 100 ms of blocking, and the last 1000
    // samples kept.
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1000);
    const dds_entity_t writer = dds_create_writer(pp, topic, qos, nullptr);
    const dds_entity_t reader = dds_create_reader(pp, topic, qos, nullptr);
    dds_delete_qos(qos);
    const dds_entity_t ws = dds_create_waitset(pp);
    // Together with the waitset, this lets the receiver sleep until data is there or 50 ms have
    // passed.
    const dds_entity_t rc = dds_create_readcondition(reader, DDS_ANY_STATE);
    dds_waitset_attach(ws, rc, 0);
    if (pp < 0 || topic < 0 || writer < 0 || reader < 0) {
        std::fprintf(stderr, "raw DDS set-up failed\n");
        std::exit(1);
    }
    Link link;
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        void* loans[64];
        dds_sample_info_t infos[64];
        while (!stop.load()) {
            dds_waitset_wait(ws, nullptr, 0, DDS_MSECS(50));
            while (true) {
                // Null buffer pointers ask dds_take for loaned samples. They are reset on each
                // pass because a take fills them in, and each batch of up to 64 is handed back
                // with dds_return_loan.
                std::fill(std::begin(loans), std::end(loans), nullptr);
                const dds_return_t n = dds_take(reader, loans, infos, 64, 64);
                if (n <= 0) {
                    break;
                }
                for (dds_return_t i = 0; i < n; ++i) {
                    if (infos[i].valid_data) {
                        link.onReceive(static_cast<std::int64_t>(static_cast<qeif_TrackSv*>(loans[i])->common.timestamp));
                    }
                }
                dds_return_loan(reader, loans, n);
            }
        }
    });
    // These are writable arrays because the C sample type has char* fields.
    char display[] = "Operational::Tracking";
    char state[] = "Operational::Tracking";
    qeif_TrackSv sample{};
    sample.common.valid = true;
    sample.common.displayValue = display;
    sample.state = state;
    sample.targetAlt = 0.7;
    sample.targetAz = 1.3;
    sample.currentAlt = 0.69999;
    sample.currentAz = 1.30001;
    link.send = [&](std::int64_t stamp) {
        sample.common.timestamp = static_cast<double>(stamp);
        dds_write(writer, &sample);
    };
    const Result r = measure(link, nLat, nThr);
    stop = true;
    receiver.join();
    // Deleting the participant also deletes the topic, writer, reader, waitset and condition made
    // under it.
    dds_delete(pp);
    return r;
}

// Takes the median of each field separately, so one printed row can mix figures from different
// rounds. The index is size/2, which is index 2 for five rounds.
Result median(std::vector<Result> runs) {
    auto pick = [&](double Result::*field) {
        std::vector<double> values;
        for (const auto& r : runs) {
            values.push_back(r.*field);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Result m;
    m.p50Us = pick(&Result::p50Us);
    m.p99Us = pick(&Result::p99Us);
    m.rate = pick(&Result::rate);
    m.loss = pick(&Result::loss);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int nLat = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int nThr = argc > 2 ? std::atoi(argv[2]) : 100000;
    // Rounds come from a third argument, with a default of 5 and a minimum of 1.
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    std::printf("qeif::TrackSv, %d latency samples, %d throughput samples, median of %d interleaved rounds\n", nLat,
                nThr, rounds);
    std::vector<Result> yrk, zmqRaw, dds, ddsRaw;
    for (int round = 0; round < rounds; ++round) {
        // Interleaved, so a change in the machine's load hits both sides of a pair alike.
        yrk.push_back(runVux("yrk.ps://127.0.0.1:" + std::to_string(freePort()) + "/track_sv", nLat, nThr));
        zmqRaw.push_back(runRawZmq(nLat, nThr));
        // Each round uses a new topic name, just as each yrk.ps round uses a newly found port.
        dds.push_back(runVux("dds.ps:///bench_track_sv_" + std::to_string(round), nLat, nThr));
        ddsRaw.push_back(runRawDds(nLat, nThr));
    }
    const Result y = median(yrk), z = median(zmqRaw), d = median(dds), r = median(ddsRaw);
    report("yrk.ps (middleware)", y);
    report("ZeroMQ raw", z);
    report("dds.ps (middleware)", d);
    report("DDS raw", r);
    ratio("yrk.ps / ZeroMQ", y, z);
    ratio("dds.ps / DDS", d, r);
    return 0;
}
