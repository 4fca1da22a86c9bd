#include <unitctr/UnitController.hpp>

#include <cstdint>

#include <pov/Config.hpp>
#include <pov/tix/RimoAdapter.hpp>

namespace qe::unitctr {

void MirrorKeysAsText(pov::tix::RimoAdapter& adapter, const std::string& prefix, const pov::Config& config,
                      const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const std::int64_t timestamp = gan::frame::RimoNow();
    // An address is mirrored without its user information.
    const std::string value = pov::WithoutUserInfo(config.GetParam<std::string>(key));
    // The adapter reports a failed write itself; the other keys are written
    // all the same, and the next mirror tries this one again.
    (void)adapter.TrySet<std::string>(prefix + key, value, timestamp);
  }
}

}  // namespace qe::unitctr
