// In-process publish/subscribe: samples are copied once on publish and
// handed to every subscription of the same address in this process, each on
// its own delivery thread. Addresses match on host, port and path, whatever
// the scheme, so a test can register this transport in place of a network
// one ("yrk.ps") and keep its addresses.
#include <kor/vux/UriParts.hpp>
#include <kor/vux/Vux.hpp>

#include "ThreadedSubscription.hpp"
#include "Transports.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>

namespace kor::vux {

namespace {

std::string addressKey(const Uri& uri) {
    const UriParts parts = UriParts::parse(uri.string());
    return parts.host + ":" + std::to_string(parts.port) + parts.path;
}

// Holds the pending events of one subscription in a bounded queue guarded by mutex_. Publishers
// fill it through push, and run() drains it on the subscription's thread. A depth of 0 is raised
// to 1 so that one event can always wait.
class InprocWorker final : public detail::SubscriptionWorker {
public:
    InprocWorker(ps::DeliverFn deliver, std::string typeName, std::size_t depth)
        : SubscriptionWorker(std::move(deliver)), typeName_(std::move(typeName)), depth_(depth == 0 ? 1 : depth) {}

    const std::string& typeName() const { return typeName_; }

    // False when the queue is full and the event was dropped.
    bool push(std::shared_ptr<void> sample, std::string error) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() >= depth_) {
                return false;
            }
            queue_.emplace_back(std::move(sample), std::move(error));
        }
        cv_.notify_one();
        return true;
    }

    void run() override {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            // Stop is tested before the queue, so events still queued when stop is requested are
            // never delivered.
            cv_.wait(lock, [this] { return stopRequested() || !queue_.empty(); });
            if (stopRequested()) {
                return;
            }
            auto [sample, error] = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released during handOver so that push, which publish calls while holding
            // the bus lock, is not held up by a slow handler.
            lock.unlock();
            handOver(std::move(sample), std::move(error));
            lock.lock();
        }
    }

    // Taking and releasing mutex_ before notifying ensures that a run() which has just tested the
    // predicate is already waiting when the notify arrives, so the wake-up is not lost.
    void wake() override {
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv_.notify_all();
    }

private:
    std::string typeName_;
    std::size_t depth_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::shared_ptr<void>, std::string>> queue_;
};

// Process-wide table from address key to the workers subscribed there. Entries are weak, so the
// bus does not keep a discarded subscription alive. Dead or stopped entries are removed only while
// publishing to their key, and a key whose list empties is erased.
class InprocBus {
public:
    static InprocBus& instance() {
        // Never destroyed: delivery threads may outlive static destruction.
        static InprocBus* bus = new InprocBus();
        return *bus;
    }

    void attach(const std::string& key, const std::shared_ptr<InprocWorker>& worker) {
        std::lock_guard<std::mutex> lock(mutex_);
        workers_[key].push_back(worker);
    }

    void publish(const std::string& key, const TypeSupport& support, const void* sample) {
        std::shared_ptr<void> copy;
        // The whole walk runs under the bus lock, so publishes are serialised and every worker
        // queues them in the same order.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = workers_.find(key);
        if (it == workers_.end()) {
            return;
        }
        auto& list = it->second;
        for (auto w = list.begin(); w != list.end();) {
            std::shared_ptr<InprocWorker> worker = w->lock();
            if (!worker || worker->stopRequested()) {
                w = list.erase(w);
                continue;
            }
            if (worker->typeName() == support.name()) {
                // At most one copy is made per publish, and only once a worker of the matching
                // type is found; all matching workers share that copy.
                if (!copy) {
                    copy = support.copy(sample);
                }
                worker->push(copy, {});
            } else {
                worker->push(nullptr, std::string("sample of type ") + support.name() + " on a subscription of " +
                                          worker->typeName());
            }
            ++w;
        }
        if (list.empty()) {
            workers_.erase(it);
        }
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::list<std::weak_ptr<InprocWorker>>> workers_;
};

class InprocPublisherChannel final : public ps::PublisherChannel {
public:
    InprocPublisherChannel(const TypeSupport& support, std::string key) : support_(support), key_(std::move(key)) {}
    void publish(const void* sample, std::chrono::nanoseconds) override {
        InprocBus::instance().publish(key_, support_, sample);
    }

private:
    // Held by reference, so the TypeSupport must outlive the channel.
    const TypeSupport& support_;
    std::string key_;
};

class InprocSubscriberChannel final : public ps::SubscriberChannel {
public:
    InprocSubscriberChannel(const TypeSupport& support, std::string key, std::size_t depth)
        : support_(support), key_(std::move(key)), depth_(depth) {}
    std::unique_ptr<ps::Subscription> subscribe(ps::DeliverFn deliver) override {
        // Each subscribe makes its own worker and thread. The worker is attached before its thread
        // starts, so publishes made from then on reach its queue.
        auto worker = std::make_shared<InprocWorker>(std::move(deliver), support_.name(), depth_);
        InprocBus::instance().attach(key_, worker);
        return std::make_unique<detail::ThreadedSubscription>(worker);
    }

private:
    const TypeSupport& support_;
    std::string key_;
    std::size_t depth_;
};

class InprocVux final : public Vux {
public:
    using Vux::Vux;

    std::unique_ptr<ps::PublisherChannel> createPublisherChannel(const TypeSupport& support, const Uri& uri,
                                                                 const ps::qos::QoS&, const Properties&) override {
        return std::make_unique<InprocPublisherChannel>(support, addressKey(uri));
    }
    std::unique_ptr<ps::SubscriberChannel> createSubscriberChannel(const TypeSupport& support, const Uri& uri,
                                                                   const ps::qos::QoS& qos,
                                                                   const Properties&) override {
        // Only the QoS depth is used here, as the queue limit of each subscription.
        return std::make_unique<InprocSubscriberChannel>(support, addressKey(uri), qos.getDepth());
    }
};

}  // namespace

std::shared_ptr<Vux> makeInprocVux(const std::string& name, const Properties& properties) {
    return std::make_shared<InprocVux>(name, properties);
}

}  // namespace kor::vux
