#pragma once
// The data context of a daemon: the family layer's data context with the
// program's configuration and its live-value database interface (built with
// the empty prefix: it serves the configuration mirror). The program derives
// from it and adds its own members (results of its activities, guarded by
// its own mutex) after these two.
//
// Main thread only: construction, ReloadConfig, UpdateDb.
#include <string>

#include <gan/app/DataContext.hpp>
#include <gan/app/constants.hpp>
#include <gan/frame/ModuleLogger.hpp>

namespace gan::frame {

template <class Program, class ConfigT, class RimoT>
class ProgramDataContext : public gan::app::DataContext {
 public:
  // The entry lines of construction and destruction are the daemon's
  // `DataContext`'s: it writes them after its own members are made.
  ProgramDataContext() : m_config(), m_rimoInterface("") {}
  ~ProgramDataContext() override = default;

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
    m_rimoInterface.SetConfig(static_cast<const gan::app::Config&>(m_config));
  }

  RimoT& GetRimoInterface() override { return m_rimoInterface; }

 protected:
  ConfigT m_config;
  RimoT m_rimoInterface;
};

}  // namespace gan::frame
