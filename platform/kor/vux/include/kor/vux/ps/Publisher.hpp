#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <kor/vux/TypeSupport.hpp>
#include <kor/vux/ps/Channel.hpp>

namespace kor::vux::ps {

// Makes samples of a topic type.
template <class T>
class SampleFactory {
public:
    virtual ~SampleFactory() = default;
    // A new sample in its default state (null only if the type cannot be made).
    virtual std::shared_ptr<T> createSample() = 0;
    std::shared_ptr<T> createTopic() { return createSample(); }
};

// Sends samples of a topic type.
template <class T>
class SampleWriter {
public:
    virtual ~SampleWriter() = default;
    // `timeout`: how long the call may block on a full queue; 0 never blocks.
    virtual void publish(const T& sample, std::chrono::nanoseconds timeout) = 0;

    void publish(const T& sample) { publish(sample, std::chrono::nanoseconds::zero()); }
    // Timeout in milliseconds, for callers that pass a plain number.
    void publish(const T& sample, long timeoutMs) { publish(sample, std::chrono::milliseconds(timeoutMs)); }
};

// The typed publisher that a middleware instance creates for one topic on
// one address. Samples are copied out on publish, so the caller may fill the
// same sample again at once.
template <class T>
class Publisher : public virtual SampleFactory<T>, public virtual SampleWriter<T> {
public:
    Publisher(const TypeSupport& support, std::unique_ptr<PublisherChannel> channel)
        : support_(support), channel_(std::move(channel)) {}
    ~Publisher() override = default;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    std::shared_ptr<T> createSample() override { return std::static_pointer_cast<T>(support_.create()); }

    using SampleWriter<T>::publish;
    void publish(const T& sample, std::chrono::nanoseconds timeout) override {
        channel_->publish(&sample, timeout);
    }

    const TypeSupport& getTypeSupport() const { return support_; }

private:
    const TypeSupport& support_;
    std::unique_ptr<PublisherChannel> channel_;
};

}  // namespace kor::vux::ps
