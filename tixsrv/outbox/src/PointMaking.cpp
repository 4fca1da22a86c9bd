#include <qe/outbox/PointMaking.hpp>

#include <exception>
#include <functional>
#include <optional>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/config/TixConfigException.hpp>
#include <kor/config/TixConfigSerialization.hpp>
#include <kor/config/classes/TixRimoDataPointInfo.hpp>
#include <kor/rimo/pointRecords.hpp>
#include <kor/rimo/rimoStore.hpp>
#include <pov/EventRecord.hpp>
#include <qe/logtext/LogText.hpp>
#include <qe/outbox/Outboxes.hpp>
#include <tixRimo.hpp>
#include <tixRimoException.hpp>

#include "OutboxLog.hpp"
#include "StoreFailures.hpp"

namespace qe::outbox {

namespace {

namespace rr = kor::rimo::redis;

std::string FullUri(const std::string& key) { return kor::rimo::TixRimoUtil::MakeRimoUri(kor::vux::Uri(key)).string(); }

}  // namespace

// What the adapter side of a making sees: whether the point is made, and
// its handle then.
class PointBeingMade : public Making {
 public:
  enum class State { Waiting, Made, Failed };
  PointBeingMade(Outbox& outbox, std::shared_ptr<kor::rimo::TixRimo> access, std::string key, const std::string& full)
      : Making(outbox, std::string(kor::vux::Uri(full).path()), full), access_(std::move(access)), key_(std::move(key)) {}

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
  bool Made() const override { return Current() == State::Made; }

 protected:
  void Settle(State state, std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    handle_ = std::move(handle);
  }

  const std::shared_ptr<kor::rimo::TixRimo> access_;
  const std::string key_;

 private:
  mutable std::mutex mutex_;
  State state_ = State::Waiting;
  std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle_;
};

namespace {

// The look-up or creation of a point of type T, step by step. Each step is
// one round trip, taken with every other making's:
//
//   Look      EXISTS the value, GET the description, HGET the stored type,
//             GET the default metadata instance of T and the one of the
//             description's text fields
//   Meta      GET the metadata instance an existing point's description
//             names, when it is not the default one
//   Describe  SET the new point's description NX
//   Point     HSETNX the point's type, HGET the type stored
//   Default   the metadata's default value (quality 2) and its notification,
//             a write of its own in the writer's next exchange
//   Undo      DEL what a refused or failed creation stored itself
//
// then, once made, the creation message on channel type 1 and the first
// value go with the writer's next writes, and the adapter's later writes
// after them. A point found needs Look (and Meta) only.
template <typename T>
class TypedPointBeingMade final : public PointBeingMade {
 public:
  using Point = kor::rimo::TixRimoDataPoint<T>;
  using Metadata = typename Point::Metadata;

  // The first write: the making, taken in the write's place. The creation's
  // time stamps are taken now, when the write is accepted: the default's
  // first, the first value's after it, as if the creation ran in the
  // caller's place (the caller's next writes are stamped later).
  static std::shared_ptr<TypedPointBeingMade> Start(Outbox& outbox, std::shared_ptr<kor::rimo::TixRimo> access,
                                                   const std::string& key, const T& value, std::int64_t timestamp) {
    // A key that is no point's URI is refused at once.
    const std::string full = FullUri(key);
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
      : PointBeingMade(outbox, std::move(access), std::move(key), full),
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

  std::vector<Command> Commands() override {
    const std::string value = kor::rimo::ValueKey(Path());
    switch (step_) {
      case Step::Look:
        return {{"EXISTS", value},
                {"GET", kor::rimo::DescriptionKey(Path())},
                {"HGET", value, kor::rimo::kTypeField},
                {"GET", kor::rimo::MetadataKey(defaultName_)},
                {"GET", kor::rimo::MetadataKey(kor::rimo::kTextMetadataName)}};
      case Step::Meta:
        return {{"GET", kor::rimo::MetadataKey(metadataName_)}};
      case Step::Describe:
        return {{"SET", kor::rimo::DescriptionKey(Path()), description_, "NX"}};
      case Step::Point:
        return {{"HSETNX", value, kor::rimo::kTypeField, std::to_string(static_cast<std::int32_t>(metadata_->getType()))},
                {"HGET", value, kor::rimo::kTypeField}};
      case Step::Undo: {
        std::vector<Command> undo;
        if (pointCreated_) undo.push_back({"DEL", value});
        if (configCreated_) undo.push_back({"DEL", kor::rimo::DescriptionKey(Path())});
        return undo;
      }
      case Step::Default:
        break;
    }
    return {};
  }

  void Answer(std::vector<rr::Reply>& replies) override {
    try {
      switch (step_) {
        case Step::Look: Looked(replies); break;
        case Step::Meta: MetaRead(replies.at(0)); break;
        case Step::Describe: Described(replies.at(0)); break;
        case Step::Point: Pointed(replies.at(0), replies.at(1)); break;
        case Step::Undo: Undone(replies); break;
        case Step::Default: break;
      }
    } catch (const std::exception& e) {
      Failed(e);
    }
  }

  void Wrote(const kor::rimo::WriteResult& result) override {
    if (step_ != Step::Default) return;
    if (result.outcome == kor::rimo::WriteResult::Outcome::Refused) {
      Refuse(result.text, true);
      return;
    }
    try {
      Finish();
    } catch (const std::exception& e) {
      Failed(e);
    }
  }

  void Restart() override {
    step_ = Step::Look;
    creating_ = configCreated_ = pointCreated_ = parkAfterUndo_ = false;
    stage_ = Stage::Asking;
  }

 private:
  enum class Step { Look, Meta, Describe, Point, Default, Undo };

  std::shared_ptr<Point> Typed() const { return std::dynamic_pointer_cast<Point>(Handle()); }

  void Looked(std::vector<rr::Reply>& r) {
    // A refused check is the look-up's refusal, not the creation's.
    for (std::size_t i : {0u, 1u}) {
      if (r.at(i).isError()) return Refuse(r[i].str(), false);
    }
    const bool exists = r[0].integer() == 1 && !r[1].isNil();
    for (std::size_t i : {3u, 4u}) {
      if (r.at(i).isError()) {
        if (exists) continue;
        return Refuse(r[i].str(), true);
      }
    }
    texts_.clear();
    if (!r[3].isError()) texts_[defaultName_] = r[3].isNil() ? std::nullopt : std::optional<std::string>(r[3].str());
    if (exists) return Found(r[1].str(), r[2]);
    Create(r[3].isNil() ? std::nullopt : std::optional<std::string>(r[3].str()),
           r[4].isString() ? std::optional<std::string>(r[4].str()) : std::nullopt);
  }

  // The point exists: its handle, with what the look read for it.
  void Found(const std::string& description, const rr::Reply& type) {
    if (type.isError()) return Refuse(type.str(), false);
    if (type.isNil()) TIX_THROW(kor::rimo::TixRimoDpUndefinedException, Full());
    auto handle = kor::rimo::PointHandle(kor::vux::Uri(Full()), static_cast<std::int32_t>(std::stol(type.str())));
    handle_ = std::dynamic_pointer_cast<Point>(handle);
    if (!handle_) {
      TIX_THROW(kor::rimo::TixRimoException, "GetDataPoint: Invalid data point type for uri:" + Full() +
                                                 ". Actual type: " +
                                                 kor::common::basicDataTypeToString(handle->GetDataPointType()));
    }
    handle_->SetRequestedUri(kor::vux::Uri(key_));
    info_ = std::dynamic_pointer_cast<kor::config::classes::TixRimoDataPointInfo>(
        kor::config::serialization::RecordFromText(description));
    if (!info_) TIX_THROW(kor::rimo::TixRimoDpUndefinedException, Full());
    metadataName_ = info_->get_metaDataInstanceName();
    if (texts_.count(metadataName_) == 0) {
      step_ = Step::Meta;
      return;
    }
    Known();
  }

  void MetaRead(const rr::Reply& reply) {
    if (reply.isError()) return Refuse(reply.str(), false);
    texts_[metadataName_] = reply.isNil() ? std::nullopt : std::optional<std::string>(reply.str());
    Known();
  }

  // A point found: its handle knows its description and metadata without
  // asking (a metadata instance that is missing or of another class is
  // left to the handle, which says so at its first write), and its value
  // follows.
  void Known() {
    const auto& text = texts_[metadataName_];
    const auto metadata = text ? std::dynamic_pointer_cast<Metadata>(kor::config::serialization::MetadataFromText(*text))
                               : nullptr;
    {
      std::lock_guard<std::mutex> lock(handle_->cacheMutex);
      if (!handle_->cachedDataPointInfo) handle_->cachedDataPointInfo = info_;
      if (!handle_->cachedMetadata && metadata) handle_->cachedMetadata = metadata;
    }
    Complete(false);
  }

  // The point is absent: the checks of a creation by value, then its
  // description.
  void Create(std::optional<std::string> metadataText, std::optional<std::string> textMetadata) {
    creating_ = true;
    const kor::vux::Uri full(Full());
    std::shared_ptr<kor::config::TixDataPointMetadataBase> stored;
    if (metadataText) {
      stored = kor::config::serialization::MetadataFromText(*metadataText);
    } else {
      // A store that lost the default instances: the service stores them
      // again (a round trip, once).
      stored = access_->GetMetaDataByInstanceName(defaultName_);
    }
    metadata_ = std::dynamic_pointer_cast<Metadata>(stored);
    if (!metadata_) {
      // Said and refused as the creation by value says and refuses it.
      access_->DefaultMetaDataInstanceNameFor<T>(kor::vux::Uri(key_), value_);
      return Restart();
    }
    if (!kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled.load(std::memory_order_relaxed)) {
      TIX_THROW(kor::rimo::TixRimoWriteDisabledException);
    }
    metadata_->setChecked(true);
    try {
      const std::string formula = metadata_->get_formula();
      if (!formula.empty()) {
        kor::rimo::TixRimoUtil::NormalizeFormula<T>(*metadata_);
        kor::rimo::TixRimoUtil::DetectCyclicDependencies<T>(formula, full, access_->logger);
        kor::rimo::TixRimoUtil::DetectCyclicDependenciesOfNormalized<T>(*metadata_, formula, full, access_->logger);
      }
    } catch (const kor::config::TixPathNotFound&) {
      LOG4CPLUS_TRACE(access_->logger, "Data point uri:" << Full()
                                                         << " does not have formula. Skipping checking cyclic dependency.");
    }
    info_ = kor::rimo::NewPointDescription(
        full, metadata_->getInstanceName(),
        textMetadata ? kor::config::serialization::MetadataFromText(*textMetadata) : nullptr);
    description_ = kor::config::serialization::RecordToText(*info_);
    step_ = Step::Describe;
  }

  void Described(const rr::Reply& reply) {
    if (reply.isError()) return Refuse(reply.str(), true);
    // Another creator may have stored the description first: that one
    // stays, and is not ours to remove.
    configCreated_ = !reply.isNil();
    step_ = Step::Point;
  }

  void Pointed(const rr::Reply& created, const rr::Reply& type) {
    if (created.isError()) return Refuse(created.str(), true);
    if (type.isError()) return Refuse(type.str(), true);
    pointCreated_ = created.integer() == 1;
    auto handle = kor::rimo::PointHandle(kor::vux::Uri(Full()), static_cast<std::int32_t>(std::stol(type.str())));
    handle_ = std::dynamic_pointer_cast<Point>(handle);
    if (!handle_) {
      const std::string text = "CreateDataPoint: Invalid data point type for uri:" + Full() +
                               ". Actual type: " + kor::common::basicDataTypeToString(handle->GetDataPointType());
      POV_LOG_EVENT_ERROR(access_->logger, text);
      return CreationFailed(text);
    }
    // The new handle starts with the creator's (checked) metadata and the
    // description just stored, so that its writes need no look-up.
    const auto copy = std::dynamic_pointer_cast<Metadata>(kor::rimo::MdRimoUtil::CreateMetaData<T>(*metadata_));
    {
      std::lock_guard<std::mutex> lock(handle_->cacheMutex);
      if (copy && !handle_->cachedMetadata) handle_->cachedMetadata = copy;
      if (!handle_->cachedDataPointInfo) handle_->cachedDataPointInfo = info_;
    }
    step_ = Step::Default;
    stage_ = Stage::Writing;
    try {
      Write([&] { handle_->WriteValue(metadata_->defaultValue, defaultStamp_, kor::rimo::TixRimoDpQuality(2), true); },
            true);
    } catch (const std::exception& e) {
      return CreationFailed(e.what());
    }
  }

  // The default was stored: the point is made.
  void Finish() { Complete(true); }

  // The point is made (found, or created): the end of its refusal, its
  // handle for the adapter, and what follows it: a new point's creation
  // message, then the first value (a new point's as a notification).
  void Complete(bool created) {
    Settled(true, access_->logger);
    pointCreated_ = configCreated_ = false;
    outbox_.Owned().Add(handle_);
    try {
      if (created) {
        Write(
            [&] {
              outbox_.Publish(kor::rimo::ChannelForType(
                                  static_cast<int>(kor::rimo::TixRimoSubscriptionChannel::ChannelType::Creation)),
                              kor::rimo::TixRimoUtil::ConstructGeneralMessage(creationStamp_, Full()));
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
      Settle(State::Failed, nullptr);
      stage_ = Stage::Done;
      return;
    }
    Settle(State::Made, handle_);
    stage_ = Stage::Done;
  }

  // A step that failed on this side: because of the store (a look-up of
  // its own that the configuration service could not make, a record it
  // holds that cannot be read) it is tried again later, a refusal said as
  // such; otherwise it failed for good.
  void Failed(const std::exception& e) {
    if (!IsStoreFailure(e)) return Fail(e.what());
    if (const auto text = RedisErrorIn(e.what())) return Refuse(*text, creating_);
    // No answer: the store's health says it.
    LOG4CPLUS_DEBUG(Logger(), "The point of " << key_ << " is made again later: " << qe::logtext::LogText(e.what()));
    parkAfterUndo_ = true;
    AfterFailure();
  }

  void Refuse(const std::string& text, bool creation) {
    Refused(text, creation, access_->logger);
    parkAfterUndo_ = true;
    AfterFailure();
  }

  // A creation that failed otherwise after it began to store: the
  // creation's ERROR, its rollback, and the failure.
  void CreationFailed(const std::string& text) {
    POV_LOG_EVENT_ERROR(access_->logger, "Failing to create data point " << Full() << ": " << qe::logtext::LogText(text));
    Fail(text);
  }

  // What was asked cannot be done (another type, a value its metadata
  // refuses): said once; the adapter's next write of the key starts again.
  void Fail(const std::string& text) {
    LOG4CPLUS_WARN(Logger(), "Cannot write key " << key_ << " to the live-value database: " << qe::logtext::LogText(text));
    Settled(false, access_->logger);
    Settle(State::Failed, nullptr);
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

  void Undone(std::vector<rr::Reply>& replies) {
    for (const auto& reply : replies) {
      if (reply.isError()) {
        LOG4CPLUS_WARN(access_->logger,
                       "Failed to remove data point configuration for " << Full() << ": " << qe::logtext::LogText(reply.str()));
      }
    }
    pointCreated_ = configCreated_ = false;
    step_ = Step::Look;
    stage_ = parkAfterUndo_ ? Stage::Parked : Stage::Done;
  }

  const std::string defaultName_;
  T value_{};
  std::int64_t timestamp_ = 0;      // the writer's, for a point that exists
  std::int64_t defaultStamp_ = 0;   // a new point's default's
  std::int64_t creationStamp_ = 0;  // a new point's first value's and creation message's
  Step step_ = Step::Look;
  bool creating_ = false;
  bool configCreated_ = false;
  bool pointCreated_ = false;
  bool parkAfterUndo_ = false;       // a refusal: tried again; else failed for good
  std::map<std::string, std::optional<std::string>> texts_;  // metadata instances read, by name
  std::string metadataName_;
  std::shared_ptr<Metadata> metadata_;
  std::shared_ptr<kor::config::classes::TixRimoDataPointInfo> info_;
  std::string description_;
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
  std::shared_ptr<PointBeingMade> recorded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = making_.find(at);
    if (found != making_.end()) recorded = found->second;
  }
  // A record of an outbox that is not the process's store any more is
  // stale: the point is made again through the store there is now.
  if (recorded && recorded->outbox() != outbox.get()) recorded.reset();
  if (const auto point = std::dynamic_pointer_cast<Typed>(recorded)) {
    switch (point->Current()) {
      case Typed::State::Made: {
        // Made: from now on the adapter writes through the handle.
        handle = std::dynamic_pointer_cast<kor::rimo::TixRimoDataPoint<T>>(point->Handle());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          making_.erase(at);
        }
        handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
        return true;
      }
      case Typed::State::Waiting:
        point->WriteLater(value, timestamp);
        return true;
      case Typed::State::Failed:
        break;  // the next write starts again
    }
  } else if (recorded && recorded->Current() == PointBeingMade::State::Waiting) {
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
