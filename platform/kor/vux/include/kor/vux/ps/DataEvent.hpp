#pragma once

#include <memory>
#include <string>
#include <utility>

namespace kor::vux::ps {

// One delivery of a subscription. A valid event carries a sample; an invalid
// one (a frame that could not be decoded, a sample of another type) carries
// none and says why in getError().
template <class T>
class DataEvent {
public:
    DataEvent(std::shared_ptr<T> data, bool valid, std::string error = {})
        : data_(std::move(data)), valid_(valid && data_ != nullptr), error_(std::move(error)) {}

    bool isValid() const { return valid_; }
    // The sample, shared with every other receiver of this event; null when
    // the event is invalid.
    const std::shared_ptr<T>& getData() const { return data_; }
    const std::string& getError() const { return error_; }

private:
    std::shared_ptr<T> data_;
    bool valid_;
    std::string error_;
};

}  // namespace kor::vux::ps
