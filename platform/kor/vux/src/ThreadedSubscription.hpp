#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>

#include <kor/vux/ps/Channel.hpp>
#include <kor/vux/ps/Subscription.hpp>

namespace kor::vux::detail {

// The receiving side of one subscription, run on its own thread. It is
// shared between the thread and the Subscription, so a subscription that is
// destroyed from inside its own handler leaves the worker alive until the
// thread has left the handler and seen the stop request.
class SubscriptionWorker {
public:
    explicit SubscriptionWorker(ps::DeliverFn deliver) : deliver_(std::move(deliver)) {}
    virtual ~SubscriptionWorker() = default;

    // The thread body; returns once stopRequested() is true.
    virtual void run() = 0;
    // Unblocks run() after the stop request; called from any thread.
    virtual void wake() {}

    bool stopRequested() const {
        // acquire: pairs with requestStop so a woken run() sees the request.
        return stop_.load(std::memory_order_acquire);
    }
    void requestStop() {
        stop_.store(true, std::memory_order_release);
        wake();
    }

    // Hands one event to the subscriber: a sample, or null and a reason.
    void handOver(std::shared_ptr<void> sample, std::string error) {
        if (stopRequested()) {
            return;
        }
        // relaxed: statistics only, read for diagnostics and tests.
        delivered_.fetch_add(1, std::memory_order_relaxed);
        if (!error.empty() || !sample) {
            invalid_.fetch_add(1, std::memory_order_relaxed);
            if (error.empty()) {
                error = "no sample";
            }
        }
        try {
            deliver_(std::move(sample), std::move(error));
        } catch (...) {
            // A failing receiver must not end the delivery thread.
        }
    }

    std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
    std::uint64_t invalid() const { return invalid_.load(std::memory_order_relaxed); }

private:
    ps::DeliverFn deliver_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> invalid_{0};
};

class ThreadedSubscription final : public ps::Subscription {
public:
    explicit ThreadedSubscription(std::shared_ptr<SubscriptionWorker> worker) : worker_(std::move(worker)) {
        thread_ = std::thread([w = worker_] {
            // Shows up in ps and debuggers next to the daemon's own threads.
            pthread_setname_np(pthread_self(), "vux.sub");
            w->run();
        });
    }
    ~ThreadedSubscription() override { cancel(); }

    void cancel() override {
        worker_->requestStop();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }
    std::uint64_t deliveredCount() const override { return worker_->delivered(); }
    std::uint64_t invalidCount() const override { return worker_->invalid(); }

private:
    std::shared_ptr<SubscriptionWorker> worker_;
    std::thread thread_;
};

}  // namespace kor::vux::detail
