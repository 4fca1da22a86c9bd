#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <kor/vux/ps/Subscription.hpp>

namespace kor::vux {
class TypeSupport;
}

namespace kor::vux::ps {

// The untyped side of publish/subscribe that a transport implements. The
// typed front-ends Publisher<T> and Subscriber<T> sit on top of it.

class PublisherChannel {
public:
    virtual ~PublisherChannel();
    // Sends one sample (of the channel's type). `timeout` bounds how long the
    // call may block on a full queue; zero means never block (a sample that
    // does not fit is dropped). Throws VuxException when the channel is broken.
    virtual void publish(const void* sample, std::chrono::nanoseconds timeout) = 0;
};

// Called on a transport thread for each arriving sample: the decoded sample,
// or null with a reason when the frame could not be read.
using DeliverFn = std::function<void(std::shared_ptr<void> sample, std::string error)>;

class SubscriberChannel {
public:
    virtual ~SubscriberChannel();
    // Starts delivering to `deliver` until the returned subscription ends.
    virtual std::unique_ptr<Subscription> subscribe(DeliverFn deliver) = 0;
};

}  // namespace kor::vux::ps
