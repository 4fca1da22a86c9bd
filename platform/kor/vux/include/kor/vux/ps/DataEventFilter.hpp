#pragma once

#include <functional>
#include <memory>
#include <set>
#include <utility>

namespace kor::vux::ps {

template <class T>
class DataEvent;

// Decides which events of a subscription reach its handler. The default
// filter passes everything, invalid events included, so that a subscriber
// hears about frames it could not read.
template <class T>
class DataEventFilter {
public:
    enum class Kind { Valid, Invalid };
    using Predicate = std::function<bool(const T&)>;

    DataEventFilter() = default;

    // Only events whose kind is in `kinds` pass (an empty set passes both).
    DataEventFilter& acceptKinds(std::set<Kind> kinds) {
        kinds_ = std::move(kinds);
        return *this;
    }
    // Valid events pass only when the predicate holds for their sample.
    DataEventFilter& acceptIf(Predicate predicate) {
        predicate_ = std::make_shared<Predicate>(std::move(predicate));
        return *this;
    }

    bool accepts(const DataEvent<T>& event) const {
        const Kind kind = event.isValid() ? Kind::Valid : Kind::Invalid;
        if (!kinds_.empty() && kinds_.count(kind) == 0) {
            return false;
        }
        if (kind == Kind::Valid && predicate_ && *predicate_) {
            return (*predicate_)(*event.getData());
        }
        return true;
    }

private:
    std::shared_ptr<Predicate> predicate_;
    std::set<Kind> kinds_;
};

}  // namespace kor::vux::ps
