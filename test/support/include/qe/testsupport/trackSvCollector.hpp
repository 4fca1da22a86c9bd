/*
 * Collects the TrackSv samples a publisher sends to an address, for tests to inspect. The
 * constructor subscribes asynchronously, and each valid event is turned into a TrackSvSample and
 * appended under a mutex. Tests read copies of that list through Samples, or poll it with WaitFor
 * and WaitForState. Samples keep arrival order, so an index from WaitForState can be passed as the
 * next `from`.
 */
#pragma once
// The track state variable samples a publisher sends on a topic, as a test
// sees them (the test links kor_vux and qe_interfaces).

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/ps/DataEvent.hpp>
#include <kor/vux/ps/DataEventFilter.hpp>
#include <kor/vux/ps/QoS.hpp>
#include <kor/vux/ps/Subscriber.hpp>
#include <kor/vux/ps/Subscription.hpp>
#include <qeif/TrackSv.hpp>

namespace qe::testsupport {

struct TrackSvSample {
  std::string state;
  bool valid;
  std::string display;
  double timestamp;
  double targetAlt, targetAz, currentAlt, currentAz;
};

class TrackSvCollector {
 public:
  explicit TrackSvCollector(const std::string& address) {
    const kor::vux::Uri uri(address);
    auto vux = kor::vux::TixFactory::getInstance().getVux(uri);
    using Traits = kor::vux::VuxTypeTraits<qeif::TrackSv, true>;
    subscriber_ = vux->createSubscriber<qeif::TrackSv>(Traits::libraryName, Traits::name, uri,
                                                       kor::vux::ps::qos::QoS::DEFAULT, {});
    subscription_ = subscriber_->subscribeAsync(
        kor::vux::ps::DataEventFilter<qeif::TrackSv>(),
        [this](kor::vux::ps::Subscriber<qeif::TrackSv>&, const kor::vux::ps::DataEvent<qeif::TrackSv>& e) {
          // An event without valid data adds no sample.
          if (!e.isValid()) return;
          const auto& d = *e.getData();
          std::lock_guard<std::mutex> lock(mutex_);
          // The brace list follows TrackSvSample's field order; the valid flag, display value and
          // timestamp come from the common state variable parameters.
          samples_.push_back({d.getState(), d.getCommonSvParameters()->getValid(),
                              d.getCommonSvParameters()->getDisplayValue(), d.getCommonSvParameters()->getTimestamp(),
                              d.getTargetAlt(), d.getTargetAz(), d.getCurrentAlt(), d.getCurrentAz()});
        });
  }
  // The subscription is ended first, so no callback runs while samples_ and mutex_ are destroyed;
  // they are declared after it and so would go before it.
  ~TrackSvCollector() { subscription_.reset(); }
  // Copying is refused because the callback holds this collector's address.
  TrackSvCollector(const TrackSvCollector&) = delete;
  TrackSvCollector& operator=(const TrackSvCollector&) = delete;

  std::vector<TrackSvSample> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::size_t Count() { return Samples().size(); }

  // Waits for at least n samples; returns them.
  std::vector<TrackSvSample> WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto s = Samples();
      if (s.size() >= n) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // At the deadline it returns whatever has arrived, possibly fewer than n, so the caller must
    // check the size.
    return Samples();
  }

  // Waits until a sample from index `from` on has state `state`; its index.
  std::optional<std::size_t> WaitForState(const std::string& state, std::size_t from,
                                          std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The do-while checks at least once, even with a zero limit; from 3 with samples 0..5, only
    // indices 3, 4 and 5 are checked.
    do {
      const auto s = Samples();
      for (std::size_t i = from; i < s.size(); ++i)
        if (s[i].state == state) return i;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

 private:
  std::unique_ptr<kor::vux::ps::Subscriber<qeif::TrackSv>> subscriber_;
  std::unique_ptr<kor::vux::ps::Subscription> subscription_;
  std::mutex mutex_;
  std::vector<TrackSvSample> samples_;
};

}  // namespace qe::testsupport
