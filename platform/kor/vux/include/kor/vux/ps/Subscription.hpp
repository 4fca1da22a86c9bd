#pragma once

#include <cstdint>

namespace kor::vux::ps {

// A running asynchronous subscription: its handler is called on a thread of
// the transport until the subscription is cancelled or destroyed. Destroying
// it stops the delivery and waits for a handler call in flight, unless the
// destruction happens inside that very call (then it returns at once and the
// delivery ends after the call).
class Subscription {
public:
    virtual ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Stops the delivery; same waiting rule as the destructor. Idempotent.
    virtual void cancel() = 0;

    // Events that arrived for this subscription so far (valid and invalid,
    // before its filter), and the invalid ones among them.
    virtual std::uint64_t deliveredCount() const = 0;
    virtual std::uint64_t invalidCount() const = 0;

protected:
    Subscription() = default;
};

}  // namespace kor::vux::ps
