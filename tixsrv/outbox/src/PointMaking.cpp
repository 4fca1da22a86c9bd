#include <qe/outbox/PointMaking.hpp>

#include <exception>
#include <functional>
#include <optional>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <qe/logtext/LogText.hpp>
#include <qe/outbox/Outboxes.hpp>
#include <tixRimo.hpp>
#include <tixRimoException.hpp>

#include "OutboxLog.hpp"
#include "StoreFailures.hpp"

namespace qe::outbox {

class PointBeingMade : public std::enable_shared_from_this<PointBeingMade> {
 public:
  enum class State { Waiting, Made, Failed };
  PointBeingMade(Outbox& outbox, std::shared_ptr<kor::rimo::TixRimo> access, std::string key)
      : outbox_(outbox), access_(std::move(access)), key_(std::move(key)) {}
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
  const Outbox* outbox() const { return &outbox_; }

 protected:
  void Settle(State state, std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    handle_ = std::move(handle);
  }

  Outbox& outbox_;
  const std::shared_ptr<kor::rimo::TixRimo> access_;
  const std::string key_;

 private:
  mutable std::mutex mutex_;
  State state_ = State::Waiting;
  std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle_;
};

namespace {

template <typename T>
class TypedPointBeingMade final : public PointBeingMade {
 public:
  using PointBeingMade::PointBeingMade;

  // The first write: the making, queued. The creation's time stamps are
  // taken now, when the write is accepted: the default's first, the first
  // value's after it, as if the creation ran in the caller's place (the
  // caller's next writes are stamped later).
  static std::shared_ptr<TypedPointBeingMade> Start(Outbox& outbox, std::shared_ptr<kor::rimo::TixRimo> access,
                                                   const std::string& key, const T& value, std::int64_t timestamp) {
    auto point = std::make_shared<TypedPointBeingMade>(outbox, std::move(access), key);
    point->defaultStamp_ = kor::rimo::TixRimoUtil::Now();
    point->value_ = Pending{value, timestamp, kor::rimo::TixRimoUtil::Now()};
    outbox.Run([point] {
      if (!point->Attempt()) point->outbox_.RetryLater([point] { return point->Attempt(); });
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
              // In its place, like any accepted write: a refusal or a slow
              // store keeps it as the point's latest value.
              self->Typed()->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
              break;
            case State::Waiting:
              // Being made again later: the making takes the latest value,
              // with the stamp its writer gave it.
              self->value_ = Pending{value, timestamp, timestamp};
              break;
            case State::Failed:
              break;
          }
        },
        "point being made " + key_ + " " + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  }

 private:
  struct Pending {
    T value;
    std::int64_t timestamp;      // the writer's, for a point that exists
    std::int64_t creationStamp;  // a new point's first value's
  };

  std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> Typed() const {
    return std::dynamic_pointer_cast<kor::rimo::TixRimoDataPoint<T>>(Handle());
  }

  // On the writer thread: true when settled (made, or failed for good).
  // The look-up or creation goes to the store at once (a refused creation
  // undoes itself, and the whole making is tried again); the value is
  // written once the point is made, in the making's place.
  bool Attempt() {
    const kor::vux::Uri uri(key_);
    std::string full = key_;
    // A refusal is the creation's unless the point was found: the check
    // itself may write (the configuration service seeds its defaults on a
    // new connection).
    bool creating = true;
    try {
      full = kor::rimo::TixRimoUtil::MakeRimoUri(uri).string();
      std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> handle;
      {
        Outbox::Job job(outbox_, Outbox::JobWrites::AtOnce);
        if (access_->DataPointExists(uri)) {
          creating = false;
          handle = access_->GetDataPoint<T>(uri);
        } else {
          const std::string name = access_->DefaultMetaDataInstanceNameFor<T>(uri, value_.value);
          handle = access_->CreateDataPoint<T>(uri, name,
                                               kor::rimo::DeferredCreation{defaultStamp_, value_.creationStamp});
        }
      }
      outbox_.Owned().Add(handle);
      Settle(State::Made, handle);
      outbox_.PointMade(full, access_->logger);
      {
        Outbox::Job job(outbox_, Outbox::JobWrites::InItsPlace);
        if (creating) {
          // The creation's first value, announced as a notification.
          handle->WriteValue(value_.value, value_.creationStamp, kor::rimo::TixRimoDpQuality(0), true);
        } else {
          handle->WriteValue(value_.value, value_.timestamp, kor::rimo::TixRimoDpQuality(0), false);
        }
      }
      return true;
    } catch (const std::exception& e) {
      if (IsStoreFailure(e)) {
        if (RedisErrorIn(e.what())) {
          outbox_.PointRefused(full, e.what(), creating, access_->logger);
        } else {
          // No answer, no connection: the store's health says it.
          LOG4CPLUS_DEBUG(Logger(),
                          "The point of " << key_ << " is made again later: " << qe::logtext::LogText(e.what()));
        }
        return false;
      }
      // What was asked cannot be done (another type, a value its metadata
      // refuses): said once; the adapter's next write of the key starts
      // again.
      LOG4CPLUS_WARN(Logger(),
                     "Cannot write key " << key_ << " to the live-value database: " << qe::logtext::LogText(e.what()));
      outbox_.PointLeft(full);
    }
    Settle(State::Failed, nullptr);
    return true;
  }

  std::int64_t defaultStamp_ = 0;
  // The value to write once the point is made (writer thread).
  Pending value_{};
};

}  // namespace

template <typename T>
bool AdapterPoints::TakeTyped(pov::tix::RimoAdapter& adapter, const std::string& key, const T& value,
                              std::int64_t timestamp, std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle) {
  const auto outbox = ProcessOutbox();
  if (!outbox) return false;
  const auto access = adapter.GetRimoInstance();
  if (!access) return false;
  using Making = TypedPointBeingMade<T>;
  const Key at{&adapter, key};
  std::shared_ptr<PointBeingMade> recorded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = making_.find(at);
    if (found != making_.end()) recorded = found->second;
  }
  // A record of an outbox that is not the process's store any more is
  // stale: the point is made again through the store there is now.
  if (recorded && recorded->outbox() != outbox.get()) recorded.reset();
  if (const auto point = std::dynamic_pointer_cast<Making>(recorded)) {
    switch (point->Current()) {
      case Making::State::Made: {
        // Made: from now on the adapter writes through the handle.
        handle = std::dynamic_pointer_cast<kor::rimo::TixRimoDataPoint<T>>(point->Handle());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          making_.erase(at);
        }
        handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
        return true;
      }
      case Making::State::Waiting:
        point->Write(value, timestamp);
        return true;
      case Making::State::Failed:
        break;  // the next write starts again
    }
  } else if (recorded && recorded->Current() == PointBeingMade::State::Waiting) {
    // The key is being made with another value type: this write looks the
    // point up on its own, and its type check refuses it.
    Making::Start(*outbox, access, key, value, timestamp);
    return true;
  }
  auto point = Making::Start(*outbox, access, key, value, timestamp);
  std::lock_guard<std::mutex> lock(mutex_);
  making_[at] = std::move(point);
  return true;
}

#define QE_OUTBOX_TAKE(T)                                                                                          \
  bool AdapterPoints::Take(pov::tix::RimoAdapter& adapter, const std::string& key, const T& value,                \
                           std::int64_t timestamp, std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle) { \
    return TakeTyped<T>(adapter, key, value, timestamp, handle);                                                   \
  }
QE_OUTBOX_TAKE(std::string)
QE_OUTBOX_TAKE(int)
QE_OUTBOX_TAKE(double)
QE_OUTBOX_TAKE(float)
QE_OUTBOX_TAKE(bool)
#undef QE_OUTBOX_TAKE

void AdapterPoints::Forget(const pov::tix::RimoAdapter& adapter) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = making_.lower_bound(Key{&adapter, std::string()}); it != making_.end() && it->first.first == &adapter;) {
    it = making_.erase(it);
  }
}

std::size_t AdapterPoints::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return making_.size();
}

}  // namespace qe::outbox
