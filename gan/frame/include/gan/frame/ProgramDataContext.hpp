#pragma once
// The data context of a daemon: the family layer's data context with the
// program's configuration and its live-value database interface (built with
// the empty prefix: it serves the configuration mirror). The program derives
// from it and adds its own members (results of its activities, guarded by
// its own mutex) after these two.
//
// Main thread only: construction, ReloadConfig, UpdateDb.
//
// A running daemon also keeps its mirror (KeepMirror, started with the
// activities): once per update period a keeper thread looks whether the
// mirror is still in the store and, when the store came back empty, writes
// it again through an interface of its own. A mirror and a re-write never
// run at the same time.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/loggingmacros.h>

#include <gan/app/DataContext.hpp>
#include <gan/app/constants.hpp>
#include <gan/frame/MirrorKeeper.hpp>
#include <gan/frame/ModuleLogger.hpp>

namespace pov::tix {
class RimoAdapter;
}

namespace gan::frame {

// The key whose point tells whether a store still holds a daemon's mirror.
inline const std::string MIRROR_MARK_KEY = gan::app::KEY_CONFIG_MODNAME;
// The keeper's period when the program has no "cfg/updaterimo/period_ms"
// above 0; and the shortest period it takes.
inline constexpr std::chrono::milliseconds MIRROR_KEEPER_DEFAULT_PERIOD{1000};
inline constexpr std::chrono::milliseconds MIRROR_KEEPER_MIN_PERIOD{50};

// Whether the point of `key` (a relative key resolves as the mirror's do)
// is in the store, through `adapter`, connecting it when needed. Throws when
// the store cannot be reached or does not answer.
bool MirroredPointPresent(pov::tix::RimoAdapter& adapter, const std::string& key);

template <class Program, class ConfigT, class RimoT>
class ProgramDataContext : public gan::app::DataContext {
 public:
  // The entry lines of construction and destruction are the daemon's
  // `DataContext`'s: it writes them after its own members are made.
  ProgramDataContext()
      : m_config(),
        m_rimoInterface(""),
        m_keeper(MirrorKeeper::Hooks{[this] { return KeeperPeriod(); }, [this] { return MirrorPresent(); },
                                     [this] { RestoreMirror(); }}) {}
  ~ProgramDataContext() override {
    // The keeper uses the configuration: it ends before that goes.
    m_keeper.Stop();
  }

  // Loads the file named by "cfg/filename" again, merges it and mirrors the
  // configuration. Exceptions pass to the caller; nothing is rolled back.
  void ReloadConfig() override {
    QE_FRAME_TRACE(Program::Logger());
    const std::string fileName = m_config.template GetParam<std::string>(gan::app::KEY_CONFIG_FILENAME);
    m_config.LoadConfig(fileName);
    UpdateDb();
  }

  ConfigT& GetConfig() override { return m_config; }

  // The configuration mirror, through the program's SetConfig.
  void UpdateDb() override {
    QE_FRAME_TRACE(Program::Logger());
    std::lock_guard<std::mutex> lock(m_mirrorMutex);
    m_rimoInterface.SetConfig(static_cast<const gan::app::Config&>(m_config));
    m_keeper.Arm();
  }

  RimoT& GetRimoInterface() override { return m_rimoInterface; }

  // Starts keeping the mirror (a running daemon; once). The keeper acts
  // only after the first UpdateDb.
  void KeepMirror() { m_keeper.Start(); }
  // How often the keeper found the mirror gone and wrote it again.
  unsigned MirrorRestores() const { return m_keeper.Restores(); }

 protected:
  ConfigT m_config;
  RimoT m_rimoInterface;

 private:
  std::chrono::milliseconds KeeperPeriod() const {
    int periodMs = 0;
    try {
      periodMs = m_config.template GetParam<int>("cfg/updaterimo/period_ms");
    } catch (const std::exception&) {
      periodMs = 0;  // a program without the key
    }
    if (periodMs <= 0) return MIRROR_KEEPER_DEFAULT_PERIOD;
    return std::max(std::chrono::milliseconds(periodMs), MIRROR_KEEPER_MIN_PERIOD);
  }

  // Keeper thread: its own interface, never the data context's.
  bool MirrorPresent() {
    if (!m_keeperLook) m_keeperLook = std::make_unique<RimoT>("");
    return MirroredPointPresent(m_keeperLook->GetRimoAdapter(), m_keeperLook->GetPrefix() + MIRROR_MARK_KEY);
  }

  // Keeper thread: the whole mirror again, through a new interface, so that
  // every point is created again with its description.
  void RestoreMirror() {
    std::lock_guard<std::mutex> lock(m_mirrorMutex);
    LOG4CPLUS_INFO(Program::Logger(), "The live-value database lost the configuration mirror; writing it again");
    RimoT fresh("");
    fresh.SetConfig(static_cast<const gan::app::Config&>(m_config));
  }

  std::mutex m_mirrorMutex;
  std::unique_ptr<RimoT> m_keeperLook;
  MirrorKeeper m_keeper;
};

}  // namespace gan::frame
