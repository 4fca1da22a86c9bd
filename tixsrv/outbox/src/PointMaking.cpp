#include <qe/outbox/PointMaking.hpp>

#include <exception>
#include <functional>
#include <optional>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/config/classes/TixRimoDataPointInfo.hpp>
#include <kor/rimo/recordSteps.hpp>
#include <kor/rimo/rimoStore.hpp>
#include <pov/EventRecord.hpp>
#include <qe/logtext/LogText.hpp>
#include <qe/outbox/Outboxes.hpp>
#include <tixRimo.hpp>
#include <tixRimoException.hpp>

#include "Makings.hpp"
#include "OutboxLog.hpp"
#include "StoreFailures.hpp"

namespace qe::outbox {

namespace {

namespace steps = kor::rimo::steps;

// The metadata instance that describes a description's text fields.
constexpr const char* kTextMetadata = "ConfStringStd";

// The look-up or creation of a point of type T, step by step, each step one
// round trip taken with every other making's (the client's steps,
// kor/rimo/recordSteps.hpp):
//
//   Look      the point (its value record, its description, its stored
//             type), the default metadata instance of T and the one of the
//             descriptions' text fields
//   Meta      the metadata instance an existing point's description names,
//             when it is neither of those
//   Seed      the default instances a new or emptied store lacks, stored
//   Describe  the new point's description, where none is
//   Point     the new point, where none is, and the type stored
//   Default   the metadata's default value (quality 2) and its
//             notification, a write of its own in the writer's next exchange
//   Undo      what a refused or failed creation stored itself, removed
//
// The creation's checks, records and order are the access point's
// (kor::rimo::PointCreation, tixRimo.hpp). Once made, the creation message
// on channel type 1 and the first value go with the writer's next writes,
// and the adapter's later writes after them. A point found needs Look (and
// Meta) only.
template <typename T>
class TypedPointBeingMade final : public Making {
 public:
  using Point = kor::rimo::TixRimoDataPoint<T>;
  using Metadata = typename Point::Metadata;
  using Creation = kor::rimo::PointCreation<T>;

  // The first write: the making, taken in the write's place. The creation's
  // time stamps are taken now, when the write is accepted: the default's
  // first, the first value's after it, as if the creation ran in the
  // caller's place (the caller's next writes are stamped later).
  static std::shared_ptr<TypedPointBeingMade> Start(Outbox& outbox, std::shared_ptr<kor::rimo::TixRimo> access,
                                                   const std::string& key, const T& value, std::int64_t timestamp) {
    // A key that is no point's URI is refused at once.
    const std::string full = kor::rimo::TixRimoUtil::MakeRimoUri(kor::vux::Uri(key)).string();
    auto point = std::make_shared<TypedPointBeingMade>(outbox, std::move(access), key, full);
    point->defaultStamp_ = kor::rimo::TixRimoUtil::Now();
    point->value_ = value;
    point->timestamp_ = timestamp;
    point->creationStamp_ = kor::rimo::TixRimoUtil::Now();
    outbox.Make(point);
    return point;
  }

  TypedPointBeingMade(Outbox& outbox, std::shared_ptr<kor::rimo::TixRimo> access, std::string key,
                      const std::string& full)
      : Making(outbox, std::string(kor::vux::Uri(full).path()), full),
        access_(std::move(access)),
        key_(std::move(key)),
        defaultName_(kor::rimo::GetDefaultMetaDataInstanceName<T>(static_cast<const T*>(nullptr))) {}

  // A later write of the key by the same adapter, while the point is being
  // made: it follows the making.
  void WriteLater(const T& value, std::int64_t timestamp) {
    auto self = std::static_pointer_cast<TypedPointBeingMade>(shared_from_this());
    // The write waits in the making itself: it holds the making weakly, or
    // the two would keep each other alive once the outbox drops them (an
    // end before the point was made).
    const std::weak_ptr<TypedPointBeingMade> making = self;
    outbox_.Later(self, [making, value, timestamp] {
      if (const auto point = making.lock()) {
        point->Typed()->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
      }
    });
  }

  void Ask(steps::Commands& out) override {
    switch (step_) {
      case Step::Look:
      case Step::Seed:
        // Seed: a new point's default instances, which a new or emptied
        // store lacks, are stored first.
        if (step_ == Step::Look) {
          steps::ReadPoint(out, Path(), [this](steps::PointRead& read) { point_ = std::move(read); });
        }
        steps::ReadMetadata(out, defaultName_, step_ == Step::Seed,
                            [this](steps::MetadataRead& read) { default_ = std::move(read); });
        steps::ReadMetadata(out, kTextMetadata, false, [this](steps::MetadataRead& read) {
          text_ = std::move(read);
          Next([this] { Looked(); });
        });
        return;
      case Step::Meta:
        steps::ReadMetadata(out, metadataName_, false,
                            [this](steps::MetadataRead& read) { Next([&] { MetaRead(read); }); });
        return;
      case Step::Describe:
        steps::StoreDescription(out, Path(), *info_, [this](steps::Stored& stored) { Next([&] { Described(stored); }); });
        return;
      case Step::Point:
        steps::StorePoint(out, Path(), static_cast<std::int32_t>(creation_->metadata()->getType()),
                          [this](steps::Stored& stored) { Next([&] { Pointed(stored); }); });
        return;
      case Step::Undo:
        steps::RemovePoint(out, Path(), pointCreated_, configCreated_,
                           [this](steps::Ended& ended) { Next([&] { Undone(ended); }); });
        return;
      case Step::Default:
        return;
    }
  }

  void Wrote(const kor::rimo::WriteResult& result) override {
    if (step_ != Step::Default) return;
    if (result.outcome == kor::rimo::WriteResult::Outcome::Refused) return Park(result.text, true);
    Next([this] { Complete(true); });
  }

  void Restart() override {
    step_ = Step::Look;
    creating_ = configCreated_ = pointCreated_ = parkAfterUndo_ = false;
    stage_ = Stage::Asking;
  }

 private:
  enum class Step { Look, Meta, Seed, Describe, Point, Default, Undo };

  std::shared_ptr<Point> Typed() const { return std::dynamic_pointer_cast<Point>(Handle()); }
  log4cplus::Logger& AccessLogger() const { return access_->logger; }

  // A step's replies have all come: what follows, and what fails in it.
  template <typename F>
  void Next(F&& then) {
    Answered();
    try {
      then();
    } catch (const std::exception& e) {
      StepFailed(e);
    }
  }

  void Looked() {
    if (point_.refused) return Park(*point_.refused, false);
    if (point_.unreadable) return Park("its description cannot be read: " + *point_.unreadable, false);
    if (point_.exists) return Found();
    // Absent: a creation, whose default instances must be there first.
    creating_ = true;
    for (const auto* read : {&default_, &text_}) {
      if (read->refused) return Park(*read->refused, true);
      if (read->unreadable) return Park("a metadata instance cannot be read: " + *read->unreadable, true);
    }
    if ((!default_.metadata || !text_.metadata) && step_ == Step::Look) {
      step_ = Step::Seed;
      return;
    }
    Create();
  }

  // The point exists: its handle, with what the look read for it.
  void Found() {
    if (!point_.type) TIX_THROW(kor::rimo::TixRimoDpUndefinedException, Full());
    const kor::vux::Uri full(Full());
    const auto handle = kor::rimo::PointHandle(full, *point_.type);
    handle_ = std::dynamic_pointer_cast<Point>(handle);
    if (!handle_) TIX_THROW(kor::rimo::TixRimoException, kor::rimo::InvalidDataPointTypeText("GetDataPoint", full, *handle));
    handle_->SetRequestedUri(kor::vux::Uri(key_));
    info_ = point_.description;
    metadataName_ = info_->get_metaDataInstanceName();
    if (metadataName_ == defaultName_ && default_.ok()) return Known(default_.metadata);
    if (metadataName_ == kTextMetadata && text_.ok()) return Known(text_.metadata);
    step_ = Step::Meta;
  }

  void MetaRead(steps::MetadataRead& read) {
    if (read.refused) return Park(*read.refused, false);
    Known(read.metadata);
  }

  // A point found: its handle knows its description and metadata without
  // asking (a metadata instance that is missing, unreadable or of another
  // class is left to the handle, which says so at its first write), and
  // its value follows.
  void Known(const std::shared_ptr<kor::config::TixDataPointMetadataBase>& read) {
    const auto metadata = std::dynamic_pointer_cast<Metadata>(read);
    {
      std::lock_guard<std::mutex> lock(handle_->cacheMutex);
      if (!handle_->cachedDataPointInfo) handle_->cachedDataPointInfo = info_;
      if (!handle_->cachedMetadata && metadata) handle_->cachedMetadata = metadata;
    }
    Complete(false);
  }

  // The checks of a creation by value, in its order (the default
  // instance's class, the write permission, the creation's own), then its
  // description.
  void Create() {
    const kor::vux::Uri uri(key_);
    Creation::DefaultInstance(AccessLogger(), uri, defaultName_, default_.metadata);
    Creation::RefuseWhileWritesDisabled();
    creation_.emplace(AccessLogger(), uri);
    creation_->Check(default_.metadata);
    info_ = kor::rimo::NewPointDescription(creation_->full(), creation_->metadata()->getInstanceName(),
                                           text_.metadata);
    step_ = Step::Describe;
  }

  void Described(steps::Stored& stored) {
    if (stored.refused) return Park(*stored.refused, true);
    // Another creator may have stored the description first: that one
    // stays, and is not ours to remove.
    configCreated_ = stored.created;
    step_ = Step::Point;
  }

  void Pointed(steps::Stored& stored) {
    if (stored.refused) return Park(*stored.refused, true);
    pointCreated_ = stored.created;
    try {
      if (!stored.type) TIX_THROW(kor::rimo::TixRimoStorageError, "no data point was created for " + Full());
      // The new handle starts with the creator's (checked) metadata and the
      // description just stored, so that its writes need no look-up.
      const pov::EventRecord events;
      handle_ = creation_->Take(kor::rimo::PointHandle(creation_->full(), *stored.type), creation_->Copy());
    } catch (const std::exception& e) {
      return CreationFailed(e.what());
    }
    {
      std::lock_guard<std::mutex> lock(handle_->cacheMutex);
      if (!handle_->cachedDataPointInfo) handle_->cachedDataPointInfo = info_;
    }
    step_ = Step::Default;
    stage_ = Stage::Writing;
    try {
      Write([&] { creation_->WriteDefault(*handle_, defaultStamp_); }, true);
    } catch (const std::exception& e) {
      return CreationFailed(e.what());
    }
  }

  // The point is made (found, or created): the end of its refusal, its
  // handle for the adapter, and what follows it: a new point's creation
  // message, then the first value (a new point's as a notification).
  void Complete(bool created) {
    SayOver(true, AccessLogger());
    pointCreated_ = configCreated_ = false;
    outbox_.Owned().Add(handle_);
    try {
      if (created) {
        Write(
            [&] {
              outbox_.Publish(kor::rimo::ChannelForType(
                                  static_cast<int>(kor::rimo::TixRimoSubscriptionChannel::ChannelType::Creation)),
                              creation_->Announcement(creationStamp_));
            },
            false);
      }
      if (!ValueSuperseded()) {
        Write(
            [&] {
              if (created) {
                handle_->WriteValue(value_, creationStamp_, kor::rimo::TixRimoDpQuality(0), true);
              } else {
                handle_->WriteValue(value_, timestamp_, kor::rimo::TixRimoDpQuality(0), false);
              }
            },
            false);
      }
    } catch (const std::exception& e) {
      // The point is made, the value refused (out of its metadata's
      // limits): said as any write that cannot be made; the adapter's next
      // write of the key starts again.
      LOG4CPLUS_WARN(Logger(), "Cannot write key " << key_ << " to the live-value database: " << qe::logtext::LogText(e.what()));
      Become(Outcome::GivenUp, nullptr);
      stage_ = Stage::Done;
      return;
    }
    Become(Outcome::Made, handle_);
    stage_ = Stage::Done;
  }

  // A step that failed on this side (a point of another type, a value its
  // metadata refuses, a metadata instance of another class): what was
  // asked cannot be done.
  void StepFailed(const std::exception& e) { GiveUp(e.what()); }

  // The store refused the step: said once per cause and spell (a creation
  // with its ERROR), tried again after the retry period.
  void Park(const std::string& text, bool creation) {
    SayRefused(text, Creation::FailingText(kor::vux::Uri(Full()), Said(text)), creation, AccessLogger());
    parkAfterUndo_ = true;
    AfterFailure();
  }

  // A creation that failed otherwise after it began to store: its ERROR,
  // its rollback, and the failure.
  void CreationFailed(const std::string& text) {
    {
      const pov::EventRecord events;
      creation_->Failing(qe::logtext::LogText(text));
    }
    GiveUp(text);
  }

  // Said once; the adapter's next write of the key starts again.
  void GiveUp(const std::string& text) {
    LOG4CPLUS_WARN(Logger(), "Cannot write key " << key_ << " to the live-value database: " << qe::logtext::LogText(text));
    SayOver(false, AccessLogger());
    Become(Outcome::GivenUp, nullptr);
    parkAfterUndo_ = false;
    AfterFailure();
  }

  void AfterFailure() {
    if (pointCreated_ || configCreated_) {
      step_ = Step::Undo;
      stage_ = Stage::Asking;
      return;
    }
    step_ = Step::Look;
    stage_ = parkAfterUndo_ ? Stage::Parked : Stage::Done;
  }

  void Undone(steps::Ended& ended) {
    if (!ended.ok()) creation_->RemovalFailed(qe::logtext::LogText(ended.refused.value_or(ended.unreadable.value_or(""))));
    pointCreated_ = configCreated_ = false;
    step_ = Step::Look;
    stage_ = parkAfterUndo_ ? Stage::Parked : Stage::Done;
  }

  const std::shared_ptr<kor::rimo::TixRimo> access_;
  const std::string key_;
  const std::string defaultName_;
  T value_{};
  std::int64_t timestamp_ = 0;      // the writer's, for a point that exists
  std::int64_t defaultStamp_ = 0;   // a new point's default's
  std::int64_t creationStamp_ = 0;  // a new point's first value's and creation message's
  Step step_ = Step::Look;
  bool creating_ = false;
  bool configCreated_ = false;
  bool pointCreated_ = false;
  bool parkAfterUndo_ = false;       // a refusal: tried again; else given up
  steps::PointRead point_;           // what the look found
  steps::MetadataRead default_;      // the default instance of T
  steps::MetadataRead text_;         // the instance of the descriptions' text fields
  std::string metadataName_;         // an existing point's instance
  std::optional<Creation> creation_;
  std::shared_ptr<kor::config::classes::TixRimoDataPointInfo> info_;
  std::shared_ptr<Point> handle_;
};

}  // namespace

template <typename T>
bool AdapterPoints::TakeTyped(pov::tix::RimoAdapter& adapter, const std::string& key, const T& value,
                              std::int64_t timestamp, std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle) {
  const auto outbox = ProcessOutbox();
  if (!outbox) return false;
  const auto access = adapter.GetRimoInstance();
  if (!access) return false;
  using Typed = TypedPointBeingMade<T>;
  const Key at{&adapter, key};
  std::shared_ptr<Making> recorded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = making_.find(at);
    if (found != making_.end()) recorded = found->second;
  }
  // A record of an outbox that is not the process's store any more is
  // stale: the point is made again through the store there is now.
  if (recorded && recorded->outbox() != outbox.get()) recorded.reset();
  if (const auto point = std::dynamic_pointer_cast<Typed>(recorded)) {
    switch (point->outcome()) {
      case Making::Outcome::Made: {
        // Made: from now on the adapter writes through the handle.
        handle = std::dynamic_pointer_cast<kor::rimo::TixRimoDataPoint<T>>(point->Handle());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          making_.erase(at);
        }
        handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
        return true;
      }
      case Making::Outcome::Waiting:
        point->WriteLater(value, timestamp);
        return true;
      case Making::Outcome::GivenUp:
        break;  // the next write starts again
    }
  } else if (recorded && recorded->outcome() == Making::Outcome::Waiting) {
    // The key is being made with another value type: this write looks the
    // point up on its own, and its type check refuses it.
    Typed::Start(*outbox, access, key, value, timestamp);
    return true;
  }
  auto point = Typed::Start(*outbox, access, key, value, timestamp);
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
