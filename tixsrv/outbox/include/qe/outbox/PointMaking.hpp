#pragma once
// A point being looked up or created for an adapter: the adapter's first
// write of a key (the adapter's existence check, look-up or creation) runs on
// the outbox's writer thread in the write's place in the queue, so the
// writer never waits for it. The adapter keeps the record until the point is
// made and then takes the handle into its own cache; its writes of the key
// in between follow the making in the queue.
//
// A making that fails because of the store (no answer in time, a refusal, a
// lost connection) is tried again every retry period with the latest value
// written meanwhile; one that fails otherwise (a point of another type, a
// value its metadata refuses) is said once (WARN, the key and the text) and
// the adapter's next write of the key starts again.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/config/TixConfigException.hpp>
#include <qe/logtext/LogText.hpp>
#include <qe/outbox/Outbox.hpp>
#include <tixRimoDataPoint.hpp>
#include <tixRimoException.hpp>

namespace qe::outbox {

// Whether a making failed because of the store rather than because of what
// was asked.
// The configuration service's failures other than a missing path are the
// store's too (it shares the connections).
inline bool IsStoreFailure(const std::exception& e) {
  if (kor::rimo::IsStoreFailure(e)) return true;
  return dynamic_cast<const kor::config::TixConfigException*>(&e) != nullptr &&
         dynamic_cast<const kor::config::TixPathNotFound*>(&e) == nullptr;
}

class PointBeingMade : public std::enable_shared_from_this<PointBeingMade> {
 public:
  enum class State { Waiting, Made, Failed };
  virtual ~PointBeingMade() = default;

  State Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  // The point's handle once it is made.
  std::shared_ptr<kor::rimo::TixRimoTypedDataBase> Handle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handle_;
  }

 protected:
  void Settle(State state, std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    handle_ = std::move(handle);
  }

 private:
  mutable std::mutex mutex_;
  State state_ = State::Waiting;
  std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle_;
};

template <typename T>
class TypedPointBeingMade : public PointBeingMade {
 public:
  // Looks the point up or creates it and writes the value (the adapter's steps);
  // throws when it cannot.
  using Make = std::function<std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>(const T& value, std::int64_t timestamp)>;

  TypedPointBeingMade(Outbox& outbox, std::string key, Make make)
      : outbox_(outbox), key_(std::move(key)), make_(std::move(make)) {}

  // The first write: the making, queued.
  static std::shared_ptr<TypedPointBeingMade> Start(Outbox& outbox, const std::string& key, Make make, const T& value,
                                                   std::int64_t timestamp) {
    auto point = std::make_shared<TypedPointBeingMade>(outbox, key, std::move(make));
    outbox.Run([point, value, timestamp] {
      if (!point->Attempt(value, timestamp)) {
        point->retrying_ = std::make_pair(value, timestamp);
        point->outbox_.RetryLater([point] { return point->Attempt(point->retrying_->first, point->retrying_->second); });
      }
    });
    return point;
  }

  // A later write of the key by the same adapter, while the point is being
  // made: it follows the making in the queue.
  void Write(const T& value, std::int64_t timestamp) {
    auto self = std::static_pointer_cast<TypedPointBeingMade>(shared_from_this());
    outbox_.Run(
        [self, value, timestamp] {
          switch (self->Current()) {
            case State::Made:
              self->WriteMade(value, timestamp);
              break;
            case State::Waiting:  // being made again: it takes the latest value
              self->retrying_ = std::make_pair(value, timestamp);
              break;
            case State::Failed:
              break;
          }
        },
        "point being made " + key_ + " " + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  }

 private:
  // On the writer thread: true when settled (made, or failed for good).
  bool Attempt(const T& value, std::int64_t timestamp) {
    try {
      // A value the store refuses in the making is written again by the
      // next attempt, not by the outbox.
      Outbox::SelfRetrying selfRetrying(outbox_);
      auto handle = make_(value, timestamp);
      outbox_.Owned().Add(handle);
      Settle(State::Made, handle);
      return true;
    } catch (const std::exception& e) {
      if (IsStoreFailure(e)) {
        LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("outbox"),
                        "The point of " << key_ << " is made again later: " << qe::logtext::LogText(e.what()));
        return false;
      }
      LOG4CPLUS_WARN(log4cplus::Logger::getInstance("outbox"),
                     "Cannot write key " << key_ << " to the live-value database: " << qe::logtext::LogText(e.what()));
    }
    Settle(State::Failed, nullptr);
    return true;
  }

  void WriteMade(const T& value, std::int64_t timestamp) {
    auto handle = std::dynamic_pointer_cast<kor::rimo::TixRimoDataPoint<T>>(Handle());
    try {
      handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
    } catch (const std::exception& e) {
      LOG4CPLUS_WARN(log4cplus::Logger::getInstance("outbox"),
                     "Cannot write key " << key_ << " to the live-value database: " << qe::logtext::LogText(e.what()));
    }
  }

  Outbox& outbox_;
  const std::string key_;
  const Make make_;
  // The latest value written while the making is tried again (writer thread).
  std::optional<std::pair<T, std::int64_t>> retrying_;
};

}  // namespace qe::outbox
