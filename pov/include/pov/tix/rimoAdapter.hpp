#pragma once
// The write adapter's writes: the bodies of pov::tix::RimoAdapter::TrySet<T>
// and Set<T>. The framework library includes this header once and
// instantiates them for the value types that exist; everybody else includes
// <pov/tix/RimoAdapter.hpp> only.
//
// The steady write of a known key costs one map look-up, one checked
// downcast and the point's own write: only the first successful write of a
// key, per adapter, asks the database whether the point exists, looks it up
// or creates it.
//
// In a daemon the process's store is an outbox (tixsrv/outbox/README.md says
// what a write returns there): the point's write waits in it, and the first
// write of a key is handed to the point maker the outbox installs, which
// looks the point up or creates it on the outbox's thread in the write's
// place in the queue, so the writer never waits on the database. Elsewhere
// (tools, tests) every write is made on the caller's thread.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <qe/logtext/LogText.hpp>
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
// else created from the value, and written.
template <typename T>
std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> LookUpOrCreate(kor::rimo::TixRimo& rimo, const std::string& key,
                                                                const T& value, std::int64_t timestamp) {
  const kor::vux::Uri uri(key);
  if (rimo.DataPointExists(uri)) {
    auto handle = rimo.GetDataPoint<T>(uri);
    if (!handle) {
      POV_THROW("Cannot get data point for key: " + key);
    }
    handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
    return handle;
  }
  // The creation writes the metadata default and then the value, both
  // stamped with the creation time; the caller's time stamp is not used.
  return rimo.CreateDataPointByValue<T>(uri, value, kor::rimo::TixRimoDpQuality(0));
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
    LOG4CPLUS_DEBUG(logger, qe::logtext::LogText("Failed writing key " + key + " because of " + e.what()));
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
    // Throws when no connection can be made now; that is not wrapped.
    Connect();
  }
  if (!accessPoint) {
    return;
  }
  try {
    if (handle) {
      handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
      return;
    }
    // A maker of the process (a daemon's outbox) may make the point
    // elsewhere, in the write's place; else it is made here.
    if (const auto maker = GetPointMaker(); maker && maker->Take(*this, key, value, timestamp, handle)) {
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
