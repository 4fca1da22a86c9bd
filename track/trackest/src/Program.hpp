#pragma once
// The track estimator's frame classes: its program description, its
// configuration, its live-value database interface and its data context.
#include <mutex>
#include <string>
#include <vector>

#include <QE_GAN_Interface.h>
#include <gan/app/Stats.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <gan/frame/ProgramDataContext.hpp>
#include <gan/frame/ProgramRimoInterface.hpp>

#include "Logger.hpp"
#include "TrackSv.hpp"
#include "constants.hpp"

namespace qe::trackest {

struct Program {
  static const std::string& LoggerName() { return LOGGER_NAME; }
  static log4cplus::Logger& Logger() { return GetLogger(); }
  static gan::frame::SharedDefaults Defaults() { return QE_FRAME_SHARED_DEFAULTS(); }
  // The program's own keys, in registration order.
  static const std::vector<gan::frame::ParamSpec>& OwnParams();
};

using Config = gan::frame::ProgramConfig<Program>;

class RimoInterface : public gan::frame::ProgramRimoInterface<Program> {
 public:
  explicit RimoInterface(const std::string& prefix);
  ~RimoInterface() override;

  // The configuration mirror: the family's keys, then KEYS_CONFIG_STR as
  // texts and KEYS_CONFIG_INT with their registered types; stops at the
  // first failed write (WARN "Cannot write to RIMO, skip.").
  using gan::frame::ProgramRimoInterface<Program>::SetConfig;
  void SetConfig(const gan::app::Config& config) override;

  // The monitoring writers; each logs one WARN "Cannot write to RIMO, try
  // later." when a write fails.
  void SetTrackSv(const TrackSv& sv);
  void SetTrackStats(const gan::app::Stats& stats);
  // The altitude record's attributes, then (only when all were written) the
  // azimuth record's.
  void SetLcsMeas(const AzAlt_Status_Measurement& telegram);
};

class DataContext : public gan::frame::ProgramDataContext<Program, Config, RimoInterface> {
 public:
  DataContext();
  ~DataContext() override;

  // Copy the results of one estimate cycle in or out under the mutex.
  void SetTrackInfo(const gan::app::Stats& stats, const TrackSv& sv, const AzAlt_Status_Measurement& telegram);
  void GetTrackInfo(gan::app::Stats& stats, TrackSv& sv, AzAlt_Status_Measurement& telegram);

 private:
  std::mutex m_mutex;  // guards the three members below
  gan::app::Stats m_stats;
  TrackSv m_trackSv;
  AzAlt_Status_Measurement m_telegram{};
};

}  // namespace qe::trackest
