/*
 * Holds the program's own configuration keys with their defaults, the live-value database writers
 * for the track estimate, and the data context that passes one cycle's results between activities.
 * OwnParams feeds both key registration and SetConfig's mirroring. The writers use TrySet and log
 * a WARN when a write fails, so nothing is thrown. The data context copies all three values in or
 * out under one mutex, so a reader never sees two cycles mixed.
 */
#include "Program.hpp"

#include <log4cplus/loggingmacros.h>

#include <gan/app/stateVariableRimo.hpp>
#include <pov/tix/RimoAdapter.hpp>

namespace qe::trackest {

const std::vector<gan::frame::ParamSpec>& Program::OwnParams() {
  // A function-local static is built once, on the first call, and the same vector is then returned
  // to every caller; the three QoS keys default to empty strings.
  static const std::vector<gan::frame::ParamSpec> params = {
      {KEY_CONFIG_DDS_QOS_PROFILE, std::string()},
      {KEY_CONFIG_DDS_QOS_PARTICIPANT, std::string()},
      {KEY_CONFIG_DDS_QOS_PREFIX, std::string()},
      {KEY_CONFIG_PUB_ENDPOINT_TRACK_MEAS, CONFIG_DEFAULT_PUB_ENDPOINT_TRACK_MEAS},
      {KEY_CONFIG_PUB_ENDPOINT_TRACK_SV, CONFIG_DEFAULT_PUB_ENDPOINT_TRACK_SV},
      {KEY_CONFIG_SUB_ENDPOINT_TRACK_TARG, CONFIG_DEFAULT_SUB_ENDPOINT_TRACK_TARG},
      {KEY_CONFIG_UPDATERIMO_PERIOD_MS, CONFIG_DEFAULT_UPDATERIMO_PERIOD_MS},
      {KEY_CONFIG_ESTIMATE_PERIOD_MS, CONFIG_DEFAULT_ESTIMATE_PERIOD_MS},
      {KEY_CONFIG_ESTIMATE_POS_ERR_THRESHOLD, CONFIG_DEFAULT_ESTIMATE_POS_ERR_THRESHOLD},
      {KEY_CONFIG_ESTIMATE_VEL_ERR_THRESHOLD, CONFIG_DEFAULT_ESTIMATE_VEL_ERR_THRESHOLD},
      {KEY_CONFIG_ESTIMATE_VUX_LOOP_PERIOD_MS, CONFIG_DEFAULT_ESTIMATE_VUX_LOOP_PERIOD_MS},
      {KEY_CONFIG_ESTIMATE_VUX_POLLING_PERIOD_MS, CONFIG_DEFAULT_ESTIMATE_VUX_POLLING_PERIOD_MS},
      {KEY_CONFIG_ESTIMATE_VUX_CALL_TIMEOUT_MS, CONFIG_DEFAULT_ESTIMATE_VUX_CALL_TIMEOUT_MS},
      {KEY_CONFIG_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS, CONFIG_DEFAULT_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS},
      {KEY_CONFIG_ESTIMATE_VUX_OUTSTANDING_PUB_REQ, CONFIG_DEFAULT_ESTIMATE_VUX_OUTSTANDING_PUB_REQ},
  };
  return params;
}

// ---- RimoInterface ---------------------------------------------------------

namespace {
const char* const kTryLater = "Cannot write to RIMO, try later.";
const char* const kSkip = "Cannot write to RIMO, skip.";

// The attributes of one axis record, in KEY_MON_LCS_ALTAZ_ATTRIBUTES order;
// stops at the first failed write.
bool WriteAxisAttributes(pov::tix::RimoAdapter& adapter, const std::string& key,
                         const s_Axis_Status_Measurement& axis) {
  const auto& names = KEY_MON_LCS_ALTAZ_ATTRIBUTES;
  // Each attribute gets its own RimoNow timestamp. The && chain stops at the first false, so after
  // a failed write the rest of this axis's attributes are not tried. Pos_Error is written as
  // float, the flags as bool and the rest as double.
  return adapter.TrySet<bool>(key + names[0], axis.Axis_Status_DummyA, gan::frame::RimoNow()) &&
         adapter.TrySet<bool>(key + names[1], axis.Axis_Status_DummyB, gan::frame::RimoNow()) &&
         adapter.TrySet<double>(key + names[2], axis.Fast_Time_Stamp, gan::frame::RimoNow()) &&
         adapter.TrySet<double>(key + names[3], axis.Pos_Ideal, gan::frame::RimoNow()) &&
         adapter.TrySet<double>(key + names[4], axis.Pos_Traj, gan::frame::RimoNow()) &&
         adapter.TrySet<double>(key + names[5], axis.Pos_Actual, gan::frame::RimoNow()) &&
         adapter.TrySet<float>(key + names[6], axis.Pos_Error, gan::frame::RimoNow());
}
}  // namespace

RimoInterface::RimoInterface(const std::string& prefix) : gan::frame::ProgramRimoInterface<Program>(prefix) {
  QE_FRAME_TRACE(GetLogger());
}

RimoInterface::~RimoInterface() { QE_FRAME_TRACE(GetLogger()); }

void RimoInterface::SetConfig(const gan::app::Config& config) {
  QE_FRAME_TRACE(GetLogger());
  // The base mirror runs first. Because of ||, the INT list is not mirrored when the STR list
  // fails, and a single WARN covers either failure.
  gan::app::RimoInterface::SetConfig(config);
  if (!gan::frame::MirrorConfigKeys(GetRimoAdapter(), m_prefix, config, KEYS_CONFIG_STR, Program::OwnParams()) ||
      !gan::frame::MirrorConfigKeys(GetRimoAdapter(), m_prefix, config, KEYS_CONFIG_INT, Program::OwnParams())) {
    LOG4CPLUS_WARN(GetLogger(), kSkip);
  }
}

void RimoInterface::SetTrackSv(const TrackSv& sv) {
  QE_FRAME_TRACE(GetLogger());
  if (!gan::app::TryWriteSvToRimo(m_prefix + KEY_MON_TRACK_SV, sv, GetRimoAdapter(), 0, false)) {
    LOG4CPLUS_WARN(GetLogger(), kTryLater);
  }
}

void RimoInterface::SetTrackStats(const gan::app::Stats& stats) {
  QE_FRAME_TRACE(GetLogger());
  const std::int64_t timestamp = gan::frame::RimoNow();
  if (!GetRimoAdapter().TrySet<double>(m_prefix + KEY_MON_ESTIMATE_STATS_TRACK_CYCLE_TIME, stats.cycle_time,
                                       timestamp)) {
    LOG4CPLUS_WARN(GetLogger(), kTryLater);
  }
}

void RimoInterface::SetLcsMeas(const AzAlt_Status_Measurement& telegram) {
  QE_FRAME_TRACE(GetLogger());
  // || short-circuits: if any altitude attribute fails, the azimuth record is not written this
  // cycle, and one WARN is logged for both records.
  if (!WriteAxisAttributes(GetRimoAdapter(), m_prefix + KEY_MON_LCS_ALT, telegram.Alt) ||
      !WriteAxisAttributes(GetRimoAdapter(), m_prefix + KEY_MON_LCS_AZ, telegram.Az)) {
    LOG4CPLUS_WARN(GetLogger(), kTryLater);
  }
}

// ---- DataContext -----------------------------------------------------------

DataContext::DataContext() {
  QE_FRAME_TRACE(GetLogger());
  // Until the first SetTrackInfo, readers get an invalid state variable that already carries the
  // five parameter names, and a cycle_time of -1 that marks that no cycle has been stored.
  m_trackSv.quality = false;
  m_trackSv.SetParamsNames({TRACK_SV_NAMES[0], TRACK_SV_NAMES[1], TRACK_SV_NAMES[2], TRACK_SV_NAMES[3],
                            TRACK_SV_NAMES[4]});
  m_stats.cycle_time = -1.0;
}

DataContext::~DataContext() { QE_FRAME_TRACE(GetLogger()); }

void DataContext::SetTrackInfo(const gan::app::Stats& stats, const TrackSv& sv,
                               const AzAlt_Status_Measurement& telegram) {
  QE_FRAME_TRACE(GetLogger());
  // One lock covers all three assignments, so GetTrackInfo never returns stats from one cycle with
  // a telegram from another.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stats = stats;
  m_trackSv = sv;
  m_telegram = telegram;
}

void DataContext::GetTrackInfo(gan::app::Stats& stats, TrackSv& sv, AzAlt_Status_Measurement& telegram) {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  stats = m_stats;
  sv = m_trackSv;
  telegram = m_telegram;
}

}  // namespace qe::trackest
