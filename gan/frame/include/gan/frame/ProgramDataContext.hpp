#pragma once
// The data context of a daemon: the family layer's data context with the
// program's configuration and its live-value database interface (built with
// the empty prefix: it serves the configuration mirror). The program derives
// from it and adds its own members (results of its activities, guarded by
// its own mutex) after these two.
//
// Main thread only: construction, ReloadConfig, UpdateDb.
//
// A running daemon also keeps what it owns in the store (KeepMirror,
// started with the activities): once per update period a keeper thread
// looks whether the store still holds everything the process wrote there
// (MirrorKeeper.hpp) and writes it all back when anything is missing; a
// mirror that did not reach the store whole (the store was down or slow
// when it was written) is written again, through an interface of the
// keeper's own, once the store answers. A mirror and a re-write never run
// at the same time.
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
#include <gan/frame/ProgramConfig.hpp>
#include <kor/rimo/storeWork.hpp>
#include <pov/tix/RimoAdapter.hpp>

namespace pov::tix {
class RimoAdapter;
}

namespace gan::frame {

// The key of the update period that paces the keeper.
inline const std::string MIRROR_KEEPER_PERIOD_KEY = "cfg/updaterimo/period_ms";
// The keeper's period when the program has no "cfg/updaterimo/period_ms"
// above 0; and the shortest period it takes.
inline constexpr std::chrono::milliseconds MIRROR_KEEPER_DEFAULT_PERIOD{1000};
inline constexpr std::chrono::milliseconds MIRROR_KEEPER_MIN_PERIOD{50};

// Whether the process's store answers now, as far as the process knows.
bool StoreAnswers();
// Asks a store that did not answer whether it does again (one round trip
// within the thread's budget).
bool StoreAnswersAgain();
// One look over everything the process owns in the store: writes it all
// back when anything is missing (true then). Waits within the thread's
// budget; false also when the store could not tell.
bool CheckOwnedRecords();

template <class Program, class ConfigT, class RimoT>
class ProgramDataContext : public gan::app::DataContext {
 public:
  // The entry lines of construction and destruction are the daemon's
  // `DataContext`'s: it writes them after its own members are made.
  ProgramDataContext()
      : m_config(),
        m_rimoInterface(""),
        m_keeper(MirrorKeeper::Hooks{[this] { return KeeperPeriod(); }, [this] { return KeeperLook(); }}) {}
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
    pov::tix::RimoAdapter& adapter = m_rimoInterface.GetRimoAdapter();
    const auto failedBefore = adapter.FailedWrites();
    m_rimoInterface.SetConfig(static_cast<const gan::app::Config&>(m_config));
    m_mirrorIncomplete = adapter.FailedWrites() != failedBefore;
    m_keeper.Arm();
  }

  RimoT& GetRimoInterface() override { return m_rimoInterface; }

  // Starts keeping the mirror (a running daemon; once). The keeper acts
  // only after the first UpdateDb.
  void KeepMirror() { m_keeper.Start(); }
  // How often the keeper found something gone and wrote it back (a mirror
  // written again included).
  unsigned MirrorRestores() const { return m_keeper.Restores(); }
  // Looks of the keeper so far.
  unsigned MirrorLooks() const { return m_keeper.Looks(); }

 protected:
  ConfigT m_config;
  RimoT m_rimoInterface;

 private:
  // The update period, read only in a program that has one.
  std::chrono::milliseconds KeeperPeriod() const {
    if (FindParam(Program::OwnParams(), MIRROR_KEEPER_PERIOD_KEY) == nullptr) return MIRROR_KEEPER_DEFAULT_PERIOD;
    const int periodMs = m_config.template GetParam<int>(MIRROR_KEEPER_PERIOD_KEY);
    if (periodMs <= 0) return MIRROR_KEEPER_DEFAULT_PERIOD;
    return std::max(std::chrono::milliseconds(periodMs), MIRROR_KEEPER_MIN_PERIOD);
  }

  // Keeper thread, inside its wait budget. A store that does not answer is
  // not an empty one: nothing is asked of it.
  bool KeeperLook() {
    if (!StoreAnswers() && !StoreAnswersAgain()) return false;
    // Points the store worker is still making (the store was slow or down
    // when they were written) are left to it.
    kor::rimo::ResumeParkedStoreJobs();
    if (kor::rimo::PendingStoreJobs() > 0) return false;
    {
      std::unique_lock<std::mutex> lock(m_mirrorMutex);
      if (m_mirrorIncomplete) {
        // The mirror again, through an interface of the keeper's own; a
        // short wait, as an update cycle's, so that a mirror of the main
        // thread is not kept waiting for the lock.
        kor::rimo::WaitBudget budget(kor::rimo::WaitBudget::ForCycle());
        RimoT fresh("");
        pov::tix::RimoAdapter& adapter = fresh.GetRimoAdapter();
        fresh.SetConfig(static_cast<const gan::app::Config&>(m_config));
        m_mirrorIncomplete = adapter.FailedWrites() != 0;
        if (!m_mirrorIncomplete) {
          LOG4CPLUS_INFO(Program::Logger(), "The configuration mirror is in the live-value database now");
        }
        return !m_mirrorIncomplete;
      }
    }
    if (!CheckOwnedRecords()) return false;
    LOG4CPLUS_INFO(Program::Logger(),
                   "The live-value database lost part of what this daemon keeps there; it was written back");
    return true;
  }

  std::mutex m_mirrorMutex;
  bool m_mirrorIncomplete = false;
  MirrorKeeper m_keeper;
};

}  // namespace gan::frame
