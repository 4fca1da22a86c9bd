#pragma once
// The write adapter's writes: the bodies of pov::tix::RimoAdapter::TrySet<T>
// and Set<T>. The framework library includes this header once and
// instantiates them for the value types that exist; everybody else includes
// <pov/tix/RimoAdapter.hpp> only.
//
// The steady write of a known key costs one map look-up, one checked
// downcast and the point's own write: only the first successful write of a
// key asks the database whether the point exists, looks it up or creates it.
// A point that another adapter of the process found or created already (an
// update activity builds a new adapter at each start) is taken from the
// process's record of its points without asking the database.
//
// A thread inside a wait budget (kor/rimo/storeWork.hpp: a daemon's command
// paths and update cycles) never waits for the database beyond the budget:
// a point still to be looked up or created is made on the store worker,
// and when that takes longer than the budget the write is reported as
// failed and the point is made, with the latest value written to it, when
// the database gets to it. A write that cannot even connect is kept the
// same way.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/log/LogText.hpp>
#include <kor/rimo/ownedPoints.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <kor/rimo/storeWork.hpp>
#include <kor/vux/Uri.hpp>
#include <pov/Logger.hpp>
#include <pov/sourceBaseName.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <povExceptionHelper.hpp>
#include <tixRimo.hpp>

namespace pov::tix {
namespace rimo_adapter_detail {

// The base name of this header, for the entry records.
constexpr const char* SourceBaseName() { return pov::SourceBaseName(__FILE__); }

// The point of a key not known to the adapter: looked up when it exists,
// else created from the value; written, and recorded as the process's own.
template <typename T>
std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> LookUpOrCreate(kor::rimo::TixRimo& rimo, const std::string& key,
                                                                const T& value, std::int64_t timestamp) {
  const kor::vux::Uri uri(key);
  std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> handle;
  if (rimo.DataPointExists(uri)) {
    handle = rimo.GetDataPoint<T>(uri);
    if (!handle) {
      POV_THROW("Cannot get data point for key: " + key);
    }
    handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
  } else {
    // The creation writes the metadata default and then the value, both
    // stamped with the creation time; the caller's time stamp is not used.
    handle = rimo.CreateDataPointByValue<T>(uri, value, kor::rimo::TixRimoDpQuality(0));
  }
  kor::rimo::OwnedPoints::Add(handle);
  return handle;
}

// A point to be made on the store worker, with the latest value to write.
template <typename T>
struct PointToMake {
  std::mutex mutex;
  std::string key;
  T value;
  std::int64_t timestamp;
  bool newer = false;  // a value came after the work took one
  std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> handle;
};

// Hands the look-up or creation of `key` to the store worker (one job per
// point and value type; a job already there takes the new value) and waits
// for it within the thread's budget. Throws when the budget ran out first.
template <typename T>
std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> MakeOnStoreWorker(const std::string& key, const std::string& path,
                                                                   const T& value, std::int64_t timestamp,
                                                                   bool wait) {
  auto mine = std::make_shared<PointToMake<T>>();
  mine->key = key;
  mine->value = value;
  mine->timestamp = timestamp;
  auto job = kor::rimo::SubmitStoreJob(std::string(typeid(T).name()) + " " + path, mine, [mine] {
    std::unique_lock<std::mutex> lock(mine->mutex);
    T v = mine->value;
    std::int64_t t = mine->timestamp;
    mine->newer = false;
    lock.unlock();
    kor::rimo::TixRimo rimo;
    auto h = LookUpOrCreate<T>(rimo, mine->key, v, t);
    lock.lock();
    while (mine->newer) {
      v = mine->value;
      t = mine->timestamp;
      mine->newer = false;
      lock.unlock();
      h->WriteValue(v, t, kor::rimo::TixRimoDpQuality(0), false);
      lock.lock();
    }
    mine->handle = h;
  });
  auto shared = std::static_pointer_cast<PointToMake<T>>(job->state);
  if (shared != mine) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->value = value;
    shared->timestamp = timestamp;
    shared->newer = true;
  }
  if (!wait) return nullptr;
  // A slow store or one that does not answer gets to the point when it
  // can: waiting for it would only spend the caller's budget.
  const auto store = kor::rimo::InstalledStore();
  if (store && (store->Slow() || !store->Answering()) && job->Current() != kor::rimo::StoreJob::State::Done) {
    POV_THROW("The live-value database is slow or does not answer; the point of " + key +
              " is made and its latest value written when it gets there");
  }
  if (!kor::rimo::AwaitStoreJob(job)) {
    POV_THROW("The live-value database has not made the point of " + key +
              " within the wait; its latest value is written when it has");
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->handle;
}

// The full point path of a key, as the access point resolves it.
inline std::string PointPath(const std::string& key) {
  return std::string(kor::rimo::TixRimoUtil::MakeRimoUri(kor::vux::Uri(key)).path());
}

}  // namespace rimo_adapter_detail

template <typename T>
bool RimoAdapter::TrySet(const std::string& key, const T& value, std::int64_t timestamp) {
  log4cplus::Logger& logger = GetLogger();
  LOG4CPLUS_TRACE(logger, rimo_adapter_detail::SourceBaseName() << " " << "TrySet" << " " << __LINE__);
  try {
    Set<T>(key, value, timestamp);
  } catch (const std::exception& e) {
    ++failedWrites_;
    LOG4CPLUS_DEBUG(logger, kor::log::LogText("Failed writing key " + key + " because of " + e.what()));
    return false;
  } catch (...) {
    ++failedWrites_;
    LOG4CPLUS_DEBUG(logger, "Failed writing key " + key + " because of unknown exception.");
    return false;
  }
  return true;
}

template <typename T>
void RimoAdapter::Set(const std::string& key, const T& value, std::int64_t timestamp) {
  LOG4CPLUS_TRACE(GetLogger(), rimo_adapter_detail::SourceBaseName() << " " << "Set" << " " << __LINE__);
  std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> handle;
  const auto cached = dataPointCache.find(key);
  const bool hadEntry = cached != dataPointCache.end();
  if (hadEntry) {
    // A point cached with another value type leaves the handle empty: the
    // write below looks the point up again and its type check refuses it.
    handle = std::dynamic_pointer_cast<kor::rimo::TixRimoDataPoint<T>>(cached->second);
  }
  Set<T>(key, value, handle, timestamp);
  // A key keeps its first entry; a failed write never gets here.
  if (!hadEntry && handle) {
    dataPointCache.emplace(key, handle);
  }
}

template <typename T>
void RimoAdapter::Set(const std::string& key, const T& value, std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle,
                      std::int64_t timestamp) {
  LOG4CPLUS_TRACE(GetLogger(), rimo_adapter_detail::SourceBaseName() << " " << "Set" << " " << __LINE__);
  if (!accessPoint) {
    // Throws when no connection can be made now; that is not wrapped. A
    // daemon's write is kept for the store worker, which makes it once the
    // database answers.
    try {
      Connect();
    } catch (...) {
      if (kor::rimo::WaitBudget::Active() && !handle) {
        try {
          rimo_adapter_detail::MakeOnStoreWorker<T>(key, rimo_adapter_detail::PointPath(key), value, timestamp, false);
        } catch (const std::exception&) {
          // not kept: the caller learns of the failure below all the same
        }
      }
      throw;
    }
  }
  if (!accessPoint) {
    return;
  }
  try {
    if (handle) {
      handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
      return;
    }
    const std::string path = rimo_adapter_detail::PointPath(key);
    if (auto owned = std::dynamic_pointer_cast<kor::rimo::TixRimoDataPoint<T>>(kor::rimo::OwnedPoints::Find(path))) {
      owned->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
      handle = std::move(owned);
      return;
    }
    if (kor::rimo::WaitBudget::Active()) {
      handle = rimo_adapter_detail::MakeOnStoreWorker<T>(key, path, value, timestamp, true);
      return;
    }
    handle = rimo_adapter_detail::LookUpOrCreate<T>(*accessPoint, key, value, timestamp);
  } catch (const std::exception& e) {
    int ignored = 0;
    std::throw_with_nested(
        pov::CreateExceptionObject<pov::Exception, int>(ignored, __FILE__, __LINE__, "Set", e.what()));
  }
}

}  // namespace pov::tix
