#pragma once
// The framework's writer into the live-value database: a key prefix and the
// write adapter through which every write goes. Each key written is the
// prefix followed by the operation's own key. Writes never throw; a write
// that fails is dropped (the next one tries again).
#include <memory>
#include <string>

namespace pov {

class Config;

namespace tix {
class RimoAdapter;
}

class RimoInterface {
 public:
  explicit RimoInterface(const std::string& prefix);
  virtual ~RimoInterface();
  RimoInterface(const RimoInterface&) = delete;
  RimoInterface& operator=(const RimoInterface&) = delete;

  // Writes the framework's configuration keys (pov::KEYS_CONFIG that exist)
  // as texts.
  virtual void SetConfig(const pov::Config& config);
  // Writes "mon/state".
  virtual void SetControlState(const std::string& state);
  // Writes "mon/wuk/health" and "mon/wuk/reason".
  virtual void SetWukHealth(const std::string& health, const std::string& reason);

  const std::string& GetPrefix() const { return m_prefix; }
  // The write adapter (Set, TrySet).
  tix::RimoAdapter& GetRimoAdapter();

  // Writes one text under prefix + key; false when it was not written.
  bool TryWriteText(const std::string& key, const std::string& value);

 protected:
  std::string m_prefix;
  std::unique_ptr<tix::RimoAdapter> m_rimoAdapter;
};

}  // namespace pov
