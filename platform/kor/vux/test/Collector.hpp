/*
 * Records each event a subscriber hands to its handler, putting valid payloads in one list and
 * error texts in another. One mutex guards both lists, so the delivery thread and the test thread
 * can share the object. handler() wraps operator() for subscribeAsync, and the counters and
 * getters read the same state.
 */
#pragma once

#include <kor/vux/ps/DataEvent.hpp>
#include <kor/vux/ps/Subscriber.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vuxtest {

// Keeps every event a subscription delivers.
template <class T>
class Collector {
public:
    void operator()(kor::vux::ps::Subscriber<T>&, const kor::vux::ps::DataEvent<T>& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event.isValid()) {
            valid_.push_back(event.getData());
        } else {
            errors_.push_back(event.getError());
        }
    }
    typename kor::vux::ps::Subscriber<T>::Handler handler() {
        // The lambda captures this, so the Collector must outlive every subscription that uses
        // this handler.
        return [this](kor::vux::ps::Subscriber<T>& s, const kor::vux::ps::DataEvent<T>& e) { (*this)(s, e); };
    }
    std::size_t validCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return valid_.size();
    }
    std::size_t invalidCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_.size();
    }
    std::vector<std::shared_ptr<T>> valid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return valid_;
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<T>> valid_;
    std::vector<std::string> errors_;
};

}  // namespace vuxtest
