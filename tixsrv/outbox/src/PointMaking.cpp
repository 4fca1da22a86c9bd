#include <qe/outbox/PointMaking.hpp>

#include <exception>
#include <functional>
#include <optional>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <gan/frame/LogText.hpp>
#include <kor/config/TixConfigException.hpp>
#include <qe/outbox/Outboxes.hpp>
#include <tixRimo.hpp>
#include <tixRimoException.hpp>

namespace qe::outbox {

namespace {

log4cplus::Logger& Logger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance("outbox");
  return logger;
}

// Whether a making failed because of the store rather than because of what
// was asked. The configuration service's failures other than a missing path
// are the store's too (it shares the connections).
bool IsStoreFailure(const std::exception& e) {
  if (kor::rimo::IsStoreFailure(e)) return true;
  return dynamic_cast<const kor::config::TixConfigException*>(&e) != nullptr &&
         dynamic_cast<const kor::config::TixPathNotFound*>(&e) == nullptr;
}

}  // namespace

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

  // The first write: the making, queued.
  static std::shared_ptr<TypedPointBeingMade> Start(Outbox& outbox, std::shared_ptr<kor::rimo::TixRimo> access,
                                                   const std::string& key, const T& value, std::int64_t timestamp) {
    auto point = std::make_shared<TypedPointBeingMade>(outbox, std::move(access), key);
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
  // Looks the point up or creates it and writes the value (the adapter's
  // steps); throws when it cannot.
  std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> Make(const T& value, std::int64_t timestamp) {
    const kor::vux::Uri uri(key_);
    if (access_->DataPointExists(uri)) {
      auto handle = access_->GetDataPoint<T>(uri);
      handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
      return handle;
    }
    return access_->CreateDataPointByValue<T>(uri, value, kor::rimo::TixRimoDpQuality(0));
  }

  // On the writer thread: true when settled (made, or failed for good).
  bool Attempt(const T& value, std::int64_t timestamp) {
    try {
      // A value the store refuses in the making is written again by the
      // next attempt, not by the outbox.
      Outbox::SelfRetrying selfRetrying(outbox_);
      auto handle = Make(value, timestamp);
      outbox_.Owned().Add(handle);
      Settle(State::Made, handle);
      return true;
    } catch (const std::exception& e) {
      if (IsStoreFailure(e)) {
        LOG4CPLUS_DEBUG(Logger(), "The point of " << key_ << " is made again later: " << gan::frame::LogText(e.what()));
        return false;
      }
      LOG4CPLUS_WARN(Logger(),
                     "Cannot write key " << key_ << " to the live-value database: " << gan::frame::LogText(e.what()));
    }
    Settle(State::Failed, nullptr);
    return true;
  }

  void WriteMade(const T& value, std::int64_t timestamp) {
    auto handle = std::dynamic_pointer_cast<kor::rimo::TixRimoDataPoint<T>>(Handle());
    try {
      handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
    } catch (const std::exception& e) {
      LOG4CPLUS_WARN(Logger(),
                     "Cannot write key " << key_ << " to the live-value database: " << gan::frame::LogText(e.what()));
    }
  }

  // The latest value written while the making is tried again (writer thread).
  std::optional<std::pair<T, std::int64_t>> retrying_;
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
