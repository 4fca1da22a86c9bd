#pragma once
// The data context of a daemon: the family layer's data context with the
// program's configuration and its live-value database interface (built with
// the empty prefix: it serves the configuration mirror). The program derives
// from it and adds its own members (results of its activities, guarded by
// its own mutex) after these two.
//
// Main thread only: construction, ReloadConfig, UpdateDb.
//
// A running daemon also keeps what it owns in the store (KeepMirror, started
// with the activities): the keeper of the process's outbox
// (tixsrv/outbox/README.md) looks once per update period, and at most once a
// second, whether the store still holds everything the process wrote there,
// and writes it all back when anything is missing. A mirror, state or health
// that could not be written (no connection) is written once the store
// answers, through an interface of the keeper's own. A mirror and a catch-up
// never run at the same time.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/loggingmacros.h>

#include <gan/app/DataContext.hpp>
#include <gan/app/constants.hpp>
#include <gan/frame/ModuleLogger.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <pov/EventRecord.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/outbox/Outboxes.hpp>

namespace gan::frame {

// The key of the update period that paces the keeper.
inline const std::string MIRROR_KEEPER_PERIOD_KEY = "cfg/updaterimo/period_ms";
// The keeper's period when the program has no "cfg/updaterimo/period_ms"
// above 0.
inline constexpr std::chrono::milliseconds MIRROR_KEEPER_DEFAULT_PERIOD{1000};

template <class Program, class ConfigT, class RimoT>
class ProgramDataContext : public gan::app::DataContext {
 public:
  // The entry lines of construction and destruction are the daemon's
  // `DataContext`'s: it writes them after its own members are made.
  ProgramDataContext() : m_config(), m_rimoInterface("") {}
  ~ProgramDataContext() override {
    // The keeper uses the configuration and the interface: it ends first.
    if (m_outbox) m_outbox->Keep({});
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
    pov::tix::RimoAdapter& adapter = m_rimoInterface.GetRimoAdapter();
    const auto failedBefore = adapter.FailedWrites();
    m_rimoInterface.SetConfig(static_cast<const gan::app::Config&>(m_config));
    m_mirrorIncomplete = adapter.FailedWrites() != failedBefore;
    m_mirrored = true;
  }

  RimoT& GetRimoInterface() override { return m_rimoInterface; }

  // Starts keeping what the daemon owns (a running daemon whose store is an
  // outbox; once). The keeper acts only after the first UpdateDb.
  void KeepMirror() {
    if (m_outbox) return;
    m_outbox = qe::outbox::ProcessOutbox();
    if (m_outbox) {
      m_outbox->Keep({[this] { return KeeperPeriod(); }, [this] { return KeeperLook(); },
                      [] {
                        POV_LOG_EVENT_INFO(Program::Logger(), "The live-value database lost part of what this daemon "
                                                              "keeps there; it was written back");
                      }});
    }
  }

 protected:
  ConfigT m_config;
  RimoT m_rimoInterface;

 private:
  // The update period, read only in a program that has one.
  std::chrono::milliseconds KeeperPeriod() const {
    if (FindParam(Program::OwnParams(), MIRROR_KEEPER_PERIOD_KEY) == nullptr) return MIRROR_KEEPER_DEFAULT_PERIOD;
    const int periodMs = m_config.template GetParam<int>(MIRROR_KEEPER_PERIOD_KEY);
    if (periodMs <= 0) return MIRROR_KEEPER_DEFAULT_PERIOD;
    return std::chrono::milliseconds(periodMs);
  }

  // On the outbox's thread, while the store answers: what the daemon keeps
  // beside the store written again where it must be; true when the outbox
  // is then to check what the daemon owns in the store.
  bool KeeperLook() {
    {
      std::lock_guard<std::mutex> lock(m_mirrorMutex);
      if (!m_mirrored) return false;
      if (m_mirrorIncomplete || m_rimoInterface.HasUnwritten()) {
        // Written through an interface of the keeper's own: the data
        // context's adapter belongs to the main thread.
        RimoT keeper("");
        pov::tix::RimoAdapter& adapter = keeper.GetRimoAdapter();
        if (m_mirrorIncomplete) keeper.SetConfig(static_cast<const gan::app::Config&>(m_config));
        m_rimoInterface.WriteUnwrittenThrough(keeper);
        if (m_mirrorIncomplete && adapter.FailedWrites() == 0) {
          m_mirrorIncomplete = false;
          POV_LOG_EVENT_INFO(Program::Logger(), "The configuration mirror is in the live-value database now");
        }
        return false;
      }
    }
    return true;
  }

  std::mutex m_mirrorMutex;
  bool m_mirrored = false;
  bool m_mirrorIncomplete = false;
  std::shared_ptr<qe::outbox::Outbox> m_outbox;
};

}  // namespace gan::frame
