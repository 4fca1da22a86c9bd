#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <kor/vux/TypeSupport.hpp>
#include <kor/vux/ps/Channel.hpp>
#include <kor/vux/ps/DataEvent.hpp>
#include <kor/vux/ps/DataEventFilter.hpp>
#include <kor/vux/ps/Subscription.hpp>

namespace kor::vux::ps {

// The typed subscriber that a middleware instance creates for one topic on
// one address. Each subscription gets its own delivery thread; the handler
// runs there and must not assume any other thread.
template <class T>
class Subscriber {
public:
    using Handler = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;

    Subscriber(const TypeSupport& support, std::unique_ptr<SubscriberChannel> channel)
        : support_(support), channel_(std::move(channel)) {}
    virtual ~Subscriber() = default;
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Starts an asynchronous subscription: every event that `filter` passes
    // is handed to `handler`. An exception that leaves the handler is caught
    // and dropped, so one bad sample never ends the subscription. The
    // subscription must end before this subscriber is destroyed.
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Handler handler) {
        return channel_->subscribe(
            [this, filter, handler = std::move(handler)](std::shared_ptr<void> sample, std::string error) {
                DataEvent<T> event(std::static_pointer_cast<T>(std::move(sample)), error.empty(), std::move(error));
                if (!filter.accepts(event) || !handler) {
                    return;
                }
                try {
                    handler(*this, event);
                } catch (...) {
                    // The handler's failure is its own; the delivery goes on.
                }
            });
    }

    const TypeSupport& getTypeSupport() const { return support_; }

private:
    const TypeSupport& support_;
    std::unique_ptr<SubscriberChannel> channel_;
};

}  // namespace kor::vux::ps
