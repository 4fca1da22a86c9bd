/*
 * Gathers every valid sample published on one topic. The constructor resolves the address,
 * subscribes asynchronously, and appends copies under a mutex. Tests read snapshots through
 * Samples, Count and WaitFor; WaitFor's start index lets them ignore samples seen before an event.
 */
#pragma once
// The samples a publisher sends on one topic, as a subscriber in the test
// sees them.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

namespace qe::measest::test {

template <class Topic>
class TopicCollector {
 public:
  explicit TopicCollector(const std::string& address) {
    const kor::vux::Uri uri(address);
    auto vux = kor::vux::TixFactory::getInstance().getVux(uri);
    using Traits = kor::vux::VuxTypeTraits<Topic, true>;
    subscriber_ = vux->template createSubscriber<Topic>(Traits::libraryName, Traits::name, uri,
                                                        kor::vux::ps::qos::QoS::DEFAULT, {});
    // The callback runs on the subscription's thread while the test thread reads, hence the lock.
    // Invalid events are dropped.
    subscription_ = subscriber_->subscribeAsync(
        kor::vux::ps::DataEventFilter<Topic>(),
        [this](kor::vux::ps::Subscriber<Topic>&, const kor::vux::ps::DataEvent<Topic>& e) {
          if (!e.isValid()) return;
          std::lock_guard<std::mutex> lock(mutex_);
          samples_.push_back(*e.getData());
        });
  }
  // The subscription is reset explicitly because members are destroyed in reverse order: samples_
  // and mutex_ would otherwise go before it, while a callback could still run.
  ~TopicCollector() { subscription_.reset(); }
  // Copying is deleted because the callback captures this.
  TopicCollector(const TopicCollector&) = delete;
  TopicCollector& operator=(const TopicCollector&) = delete;

  // Returns a copy, so callers iterate without holding the lock.
  std::vector<Topic> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::size_t Count() { return Samples().size(); }

  // Waits until a sample from index `from` on satisfies `pred`; its index,
  // or -1 after `limit`.
  long WaitFor(std::size_t from, const std::function<bool(const Topic&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The do-while scans at least once, even with a zero limit.
    do {
      const auto s = Samples();
      for (std::size_t i = from; i < s.size(); ++i)
        if (pred(s[i])) return static_cast<long>(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }

 private:
  std::unique_ptr<kor::vux::ps::Subscriber<Topic>> subscriber_;
  std::unique_ptr<kor::vux::ps::Subscription> subscription_;
  std::mutex mutex_;
  std::vector<Topic> samples_;
};

}  // namespace qe::measest::test
