#pragma once
// The state variable's mirror in the live-value database: TryWriteSvToRimo
// writes one state variable as a group of entries under one key (display
// text, time stamp, validity, then one entry per value named after the
// value's parameter name), and SetMaxAge gives an entry's point a maximum
// age in its metadata.
//
// Both run on the caller's thread and take no lock of their own; the adapter
// must not be used by another thread meanwhile.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <gan/app/constants.hpp>
#include <gan/app/stateVariable.hpp>
#include <kor/vux/Uri.hpp>
#include <mdBase.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <tixRimo.hpp>
#include <tixRimoUtil.hpp>

namespace gan::app {

// The family layer's state variable logger "stateVariableUtil".
inline log4cplus::Logger logger = log4cplus::Logger::getInstance("stateVariableUtil");

// Gives the point at uri (value type T) the maximum age maxAge in its
// metadata: a metadata instance named `name` that carries "maxAge" is stored
// (replacing a stored one of that name) and the point switched to it. The
// new instance starts from the defaults of its type: the point's present
// metadata attributes are not carried over.
//
// Does nothing for maxAge <= 0, without a database connection, for a point
// or metadata that is not found, and when the metadata carries maxAge
// already. Failures of the look-up (a point of another value type), of the
// store and of the switch throw.
template <typename T>
void SetMaxAge(const kor::vux::Uri& uri, const std::string& name, std::int64_t maxAge,
               pov::tix::RimoAdapter& adapter) {
  if (maxAge <= 0) {
    return;
  }
  const std::shared_ptr<kor::rimo::TixRimo> rimo = adapter.GetRimoInstance();
  if (!rimo) {
    return;
  }
  const auto point = rimo->GetDataPoint<T>(uri);
  if (!point) {
    return;
  }
  const auto metadata = point->GetMetadata();
  if (!metadata) {
    return;
  }
  try {
    if (!metadata->configRecord) {
      throw std::runtime_error("metadata without a configuration record");
    }
    if (metadata->configRecord->template getValueInternal<long>("maxAge", 0L) == maxAge) {
      return;
    }
  } catch (const std::exception&) {
    LOG4CPLUS_DEBUG(logger, "Setting max age for the first time for datapoint: " + uri.string());
  }
  auto fresh = std::make_shared<kor::config::classes::meta::MdRimo<T>>();
  fresh->setInstanceName(name);
  fresh->configRecord->template setValue<long>("maxAge", static_cast<long>(maxAge));
  kor::rimo::TixRimoUtil::SaveOrUpdateMetadata(fresh);
  point->SetMetadata(name);
}

namespace sv_rimo_detail {

// One entry: the write, then the maximum age (whether or not the write
// succeeded). The key is parsed as a URI even when there is no maximum age,
// so a key that is no URI throws network::uri_syntax_error.
template <typename T>
bool WriteEntry(const std::string& key, const T& value, pov::tix::RimoAdapter& adapter, int maxAge) {
  const bool ok = adapter.TrySet<T>(key, value, kor::rimo::TixRimoUtil::Now());
  SetMaxAge<T>(kor::vux::Uri(key), key, static_cast<std::int64_t>(maxAge), adapter);
  return ok;
}

// The value entries in tuple order; the fold stops at the first failure.
template <typename... Ts, std::size_t... I>
bool WriteValues(const std::string& key, const StateVariable<Ts...>& sv, pov::tix::RimoAdapter& adapter, int maxAge,
                 std::index_sequence<I...>) {
  return (WriteEntry<std::tuple_element_t<I, std::tuple<Ts...>>>(key + "/" + sv.paramsNames[I],
                                                                   std::get<I>(sv.values), adapter, maxAge) &&
          ...);
}

}  // namespace sv_rimo_detail

// Writes sv under key K, in this order: K + "/display_value" (text),
// K + "/timestamp" (double), K + "/quality" (bool), then K + "/" + each
// parameter name with its value. Every write is stamped with the time taken
// just before it. Stops at the first failed write (earlier entries stay
// written) and returns true only when every entry was written. A maximum
// age above 0 is given to every entry's point (SetMaxAge), whose exceptions
// reach the caller. The flag takes no part.
template <typename... Ts>
bool TryWriteSvToRimo(const std::string& key, const StateVariable<Ts...>& sv, pov::tix::RimoAdapter& adapter,
                      int maxAge, bool /*flag*/) {
  if (!sv_rimo_detail::WriteEntry<std::string>(key + KEY_DISPLAY_VALUE, sv.displayValue, adapter, maxAge)) {
    return false;
  }
  if (!sv_rimo_detail::WriteEntry<double>(key + KEY_TIMESTAMP, sv.timestamp, adapter, maxAge)) {
    return false;
  }
  if (!sv_rimo_detail::WriteEntry<bool>(key + KEY_QUALITY, sv.quality, adapter, maxAge)) {
    return false;
  }
  return sv_rimo_detail::WriteValues(key, sv, adapter, maxAge, std::index_sequence_for<Ts...>{});
}

}  // namespace gan::app
