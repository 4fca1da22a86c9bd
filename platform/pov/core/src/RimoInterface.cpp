/*
 * Mirrors configuration values, the control state and the WukHealth state into the live-value
 * database, each under m_prefix plus its key. POV_HAVE_RIMO_ADAPTER decides at build time whether
 * the adapter exists. Without it GetRimoAdapter throws and every write returns false, so callers
 * need no build checks of their own.
 */
#include <pov/RimoInterface.hpp>

#include <log4cplus/loggingmacros.h>
#include <qe/logtext/LogText.hpp>

#include <pov/Config.hpp>
#include <pov/Logger.hpp>
#include <pov/constants.hpp>
#include <povExceptionHelper.hpp>

#if POV_HAVE_RIMO_ADAPTER
#include <pov/tix/RimoAdapter.hpp>
#include <tixRimoUtil.hpp>
#endif

namespace pov {

#if POV_HAVE_RIMO_ADAPTER
RimoInterface::RimoInterface(const std::string& prefix)
    : m_prefix(prefix), m_rimoAdapter(std::make_unique<tix::RimoAdapter>()) {}
#else
RimoInterface::RimoInterface(const std::string& prefix) : m_prefix(prefix) {}
#endif

RimoInterface::~RimoInterface() = default;

tix::RimoAdapter& RimoInterface::GetRimoAdapter() {
  if (!m_rimoAdapter) {
    POV_THROW(std::string("No live-value database adapter in this build"));
  }
  return *m_rimoAdapter;
}

bool RimoInterface::TryWriteText(const std::string& key, const std::string& value) {
#if POV_HAVE_RIMO_ADAPTER
  // Each value is stamped with the current time from TixRimoUtil::Now.
  return m_rimoAdapter->TrySet<std::string>(m_prefix + key, value, kor::rimo::TixRimoUtil::Now());
#else
  (void)key;
  (void)value;
  return false;
#endif
}

void RimoInterface::SetConfig(const pov::Config& config) {
  const auto document = config.GetConfigCopy();
  if (!document || !document->Instances().HasMember("cfg")) {
    return;
  }
  const auto& cfg = document->Instances()["cfg"];
  for (const auto& key : KEYS_CONFIG) {
    // Only the keys this program registers (the QoS keys are optional).
    if (!cfg.HasMember(key.substr(KEY_CONFIG.size()))) {
      continue;
    }
    try {
      // The mirror is read by anyone with access to the database: an
      // address goes there without its user information.
      TryWriteText(key, WithoutUserInfo(config.GetParam<std::string>(key)));
    } catch (const std::exception& e) {
      // One failing key is logged at DEBUG and the loop goes on with the rest.
      LOG4CPLUS_DEBUG(GetLogger(), "Configuration key " << key << " not mirrored: " << qe::logtext::LogText(e.what()));
    }
  }
}

void RimoInterface::SetControlState(const std::string& state) { TryWriteText(KEY_MON_STATE, state); }

void RimoInterface::SetWukHealth(const std::string& health, const std::string& reason) {
  // These are two separate writes, so a reader may briefly see the new health with the old reason.
  TryWriteText(KEY_MON_WUK_HEALTH, health);
  TryWriteText(KEY_MON_WUK_REASON, reason);
}

}  // namespace pov
