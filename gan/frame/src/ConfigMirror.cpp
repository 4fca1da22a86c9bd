/*
 * Mirrors configuration values into the live-value store: for each listed key it reads the value
 * from `config` with the type its parameter spec declares and writes it under `prefix` + key,
 * stamped with the store's current time, stopping at the first write the adapter refuses.
 */
#include <gan/frame/ProgramRimoInterface.hpp>

#include <pov/tix/RimoAdapter.hpp>
#include <tixRimoUtil.hpp>

namespace gan::frame {

// The store's own clock, so mirrored values carry the same kind of timestamp as other store
// writes.
std::int64_t RimoNow() { return kor::rimo::TixRimoUtil::Now(); }

namespace {

template <typename T>
bool MirrorOne(pov::tix::RimoAdapter& adapter, const std::string& prefix, const pov::Config& config,
               const std::string& key) {
  const std::int64_t timestamp = RimoNow();
  const T value = config.GetParam<T>(key);
  return adapter.TrySet<T>(prefix + key, value, timestamp);
}

}  // namespace

bool MirrorConfigKeys(pov::tix::RimoAdapter& adapter, const std::string& prefix, const pov::Config& config,
                      const std::vector<std::string>& keys, const std::vector<ParamSpec>& params) {
  for (const std::string& key : keys) {
    // A key without a spec, or with a spec of another kind, takes the text branch below.
    const ParamSpec* param = FindParam(params, key);
    bool written = false;
    if (param != nullptr && std::holds_alternative<int>(param->value)) {
      written = MirrorOne<int>(adapter, prefix, config, key);
    } else if (param != nullptr && std::holds_alternative<double>(param->value)) {
      written = MirrorOne<double>(adapter, prefix, config, key);
    } else if (param != nullptr && std::holds_alternative<bool>(param->value)) {
      const std::int64_t timestamp = RimoNow();
      // Booleans are read through GetBoolParam, not the templated getter the numeric branches use.
      const bool value = config.GetBoolParam(key);
      written = adapter.TrySet<bool>(prefix + key, value, timestamp);
    } else {
      // Texts go without user information: an address keeps no password in
      // the database.
      const std::int64_t timestamp = RimoNow();
      const std::string value = pov::WithoutUserInfo(config.GetParam<std::string>(key));
      written = adapter.TrySet<std::string>(prefix + key, value, timestamp);
    }
    // Keys before the failed one stay written; the rest are not tried.
    if (!written) return false;
  }
  return true;
}

}  // namespace gan::frame
