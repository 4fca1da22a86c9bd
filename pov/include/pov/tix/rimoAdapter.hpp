#pragma once
// The write adapter's writes: the bodies of pov::tix::RimoAdapter::TrySet<T>
// and Set<T>. The framework library includes this header once and
// instantiates them for the value types that exist; everybody else includes
// <pov/tix/RimoAdapter.hpp> only.
//
// The steady write of a known key costs one map look-up, one checked
// downcast and the point's own write: only the first successful write of a
// key asks the database whether the point exists, looks it up or creates it.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/log/LogText.hpp>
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

}  // namespace rimo_adapter_detail

template <typename T>
bool RimoAdapter::TrySet(const std::string& key, const T& value, std::int64_t timestamp) {
  log4cplus::Logger& logger = GetLogger();
  LOG4CPLUS_TRACE(logger, rimo_adapter_detail::SourceBaseName() << " " << "TrySet" << " " << __LINE__);
  try {
    Set<T>(key, value, timestamp);
  } catch (const std::exception& e) {
    LOG4CPLUS_DEBUG(logger, kor::log::LogText("Failed writing key " + key + " because of " + e.what()));
    return false;
  } catch (...) {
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
    const kor::vux::Uri uri(key);
    if (accessPoint->DataPointExists(uri)) {
      handle = accessPoint->GetDataPoint<T>(uri);
      if (!handle) {
        POV_THROW("Cannot get data point for key: " + key);
      }
      handle->WriteValue(value, timestamp, kor::rimo::TixRimoDpQuality(0), false);
    } else {
      // The creation writes the metadata default and then the value, both
      // stamped with the creation time; the caller's time stamp is not used.
      handle = accessPoint->CreateDataPointByValue<T>(uri, value, kor::rimo::TixRimoDpQuality(0));
    }
  } catch (const std::exception& e) {
    int ignored = 0;
    std::throw_with_nested(
        pov::CreateExceptionObject<pov::Exception, int>(ignored, __FILE__, __LINE__, "Set", e.what()));
  }
}

}  // namespace pov::tix
