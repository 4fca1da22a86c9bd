#pragma once
// A daemon's live-value database interface: the family layer's interface
// (a key prefix and the write adapter) with the program's entry records. The
// program derives from it, overrides SetConfig(const gan::app::Config&) for
// its configuration mirror and adds the writers of its monitoring values.
//
// An estimator holds two instances: the data context's, with the empty
// prefix, for the configuration mirror (main thread); and one that its
// database activity builds with the monitoring prefix, for one run.
//
// The state and the clock-reference health that could not be written (the
// adapter had no connection) are kept, the latest of each, and the keeper
// writes them once the store answers (WriteUnwrittenThrough, on the outbox's
// thread); a write that succeeds later leaves nothing to catch up.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gan/app/RimoInterface.hpp>
#include <gan/frame/ModuleLogger.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <pov/Config.hpp>
#include <pov/tix/RimoAdapter.hpp>

namespace gan::frame {

// The entry lines of construction and destruction are the daemon's
// `RimoInterface`'s, which writes them itself.
template <class Program>
class ProgramRimoInterface : public gan::app::RimoInterface {
 public:
  explicit ProgramRimoInterface(const std::string& prefix) : gan::app::RimoInterface(prefix) {}
  ~ProgramRimoInterface() override = default;

  void SetControlState(const std::string& state) override {
    std::lock_guard<std::mutex> lock(m_unwrittenMutex);
    const auto failedBefore = GetRimoAdapter().FailedWrites();
    gan::app::RimoInterface::SetControlState(state);
    m_unwrittenState.reset();
    if (GetRimoAdapter().FailedWrites() != failedBefore) m_unwrittenState = state;
  }

  void SetWukHealth(const std::string& health, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(m_unwrittenMutex);
    const auto failedBefore = GetRimoAdapter().FailedWrites();
    gan::app::RimoInterface::SetWukHealth(health, reason);
    m_unwrittenHealth.reset();
    if (GetRimoAdapter().FailedWrites() != failedBefore) m_unwrittenHealth = std::make_pair(health, reason);
  }

  // Whether a state or health write is still to be caught up.
  bool HasUnwritten() const {
    std::lock_guard<std::mutex> lock(m_unwrittenMutex);
    return m_unwrittenState || m_unwrittenHealth;
  }
  // Writes what is still to be caught up through `writer` (an interface of
  // the keeper's own, so that this one's adapter stays with its thread).
  void WriteUnwrittenThrough(ProgramRimoInterface& writer) {
    std::lock_guard<std::mutex> lock(m_unwrittenMutex);
    const auto failedBefore = writer.GetRimoAdapter().FailedWrites();
    if (m_unwrittenState) writer.gan::app::RimoInterface::SetControlState(*m_unwrittenState);
    if (m_unwrittenHealth) writer.gan::app::RimoInterface::SetWukHealth(m_unwrittenHealth->first, m_unwrittenHealth->second);
    if (writer.GetRimoAdapter().FailedWrites() == failedBefore) {
      m_unwrittenState.reset();
      m_unwrittenHealth.reset();
    }
  }

 private:
  mutable std::mutex m_unwrittenMutex;
  std::optional<std::string> m_unwrittenState;
  std::optional<std::pair<std::string, std::string>> m_unwrittenHealth;
};

// The live-value database client's time now, the stamp of every write.
std::int64_t RimoNow();

// Writes the parameters `keys` of `config` under prefix + key, each read and
// written with the type its entry in `params` registers (a key the table
// does not hold is read as text), each stamped with a fresh time. Stops at
// the first write that fails and returns false; true when all were written.
// Exceptions of the parameter reads pass to the caller.
bool MirrorConfigKeys(pov::tix::RimoAdapter& adapter, const std::string& prefix, const pov::Config& config,
                      const std::vector<std::string>& keys, const std::vector<ParamSpec>& params);

}  // namespace gan::frame
