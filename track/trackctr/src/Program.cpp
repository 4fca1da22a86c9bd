/*
 * Implements the track controller's parameter list, its live-value database writer and its shared
 * pointing state. OwnParams builds the key/default table once. RimoInterface writes the
 * configuration and the monitoring points through TrySet, each write with its own time stamp.
 * DataContext keeps the state that the actions and the control loop share behind one mutex, and
 * each accessor copies a value in or out. A preset resets the offset, the target flags and the
 * started flag together, and SetPresetStartedFor uses pointer identity so that a late mark can't
 * apply to a newer preset.
 */
#include "Program.hpp"

#include <log4cplus/loggingmacros.h>

#include <pov/Config.hpp>
#include <pov/Exception.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/logtext/LogText.hpp>
#include <qeif/PresetArgs.hpp>

namespace qe::trackctr {

const std::vector<gan::frame::ParamSpec>& Program::OwnParams() {
  // A function-local static, so the table is built on the first call only (C++ makes that once
  // even with concurrent first calls) and every caller gets the same vector by reference.
  static const std::vector<gan::frame::ParamSpec> params = {
      {KEY_CONFIG_DDS_QOS_PROFILE, CONFIG_DEFAULT_DDS_QOS_PROFILE},
      {KEY_CONFIG_DDS_QOS_PARTICIPANT, CONFIG_DEFAULT_DDS_QOS_PARTICIPANT},
      {KEY_CONFIG_DDS_QOS_PREFIX, CONFIG_DEFAULT_DDS_QOS_PREFIX},
      {KEY_CONFIG_PUB_ENDPOINT_TRACK_TARGET, CONFIG_DEFAULT_PUB_ENDPOINT_TRACK_TARGET},
      {KEY_CONFIG_UPDATERIMO_PERIOD_MS, UPDATERIMO_PERIOD_MS_DEFAULT},
      {KEY_CONFIG_CONTROL_PERIOD_MS, CONTROL_PERIOD_MS_DEFAULT},
      {KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_OP, CONFIG_DEFAULT_ALTAZ_ALT_UPPER_LIMIT_OP},
      {KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_OP, CONFIG_DEFAULT_ALTAZ_ALT_LOWER_LIMIT_OP},
      {KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_OP, CONFIG_DEFAULT_ALTAZ_AZ_UPPER_LIMIT_OP},
      {KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_OP, CONFIG_DEFAULT_ALTAZ_AZ_LOWER_LIMIT_OP},
      {KEY_CONFIG_ALTAZ_ALT_UPPER_LIMIT_FCT, CONFIG_DEFAULT_ALTAZ_ALT_UPPER_LIMIT_FCT},
      {KEY_CONFIG_ALTAZ_ALT_LOWER_LIMIT_FCT, CONFIG_DEFAULT_ALTAZ_ALT_LOWER_LIMIT_FCT},
      {KEY_CONFIG_ALTAZ_AZ_UPPER_LIMIT_FCT, CONFIG_DEFAULT_ALTAZ_AZ_UPPER_LIMIT_FCT},
      {KEY_CONFIG_ALTAZ_AZ_LOWER_LIMIT_FCT, CONFIG_DEFAULT_ALTAZ_AZ_LOWER_LIMIT_FCT},
      {KEY_CONFIG_SITE_INFO_ELEVATION, CONFIG_DEFAULT_SITE_INFO_ELEVATION},
      {KEY_CONFIG_SITE_INFO_LATITUDE, CONFIG_DEFAULT_SITE_INFO_LATITUDE},
      {KEY_CONFIG_SITE_INFO_LONGITUDE, CONFIG_DEFAULT_SITE_INFO_LONGITUDE},
      {KEY_CONFIG_SITE_INFO_ID, CONFIG_DEFAULT_SITE_INFO_ID},
  };
  return params;
}

// ---- RimoInterface ---------------------------------------------------------

RimoInterface::RimoInterface(const std::string& prefix) : gan::frame::ProgramRimoInterface<Program>(prefix) {
  QE_FRAME_TRACE(GetLogger());
}

RimoInterface::~RimoInterface() { QE_FRAME_TRACE(GetLogger()); }

void RimoInterface::SetConfig(const gan::app::Config& config) {
  QE_FRAME_TRACE(GetLogger());
  // The base class writes the family's keys first; this program's own keys follow.
  gan::app::RimoInterface::SetConfig(config);
  for (const std::string& key : KEYS_CONFIG) {
    // Each key gets its own time stamp, taken just before its write.
    const std::int64_t timestamp = gan::frame::RimoNow();
    const std::string value = pov::WithoutUserInfo(config.GetParam<std::string>(key));
    GetRimoAdapter().TrySet<std::string>(m_prefix + key, value, timestamp);
  }
}

void RimoInterface::SetCurrentPosition(const nilo::fyr::EquatorialPosition& target,
                                       const nilo::fyr::EquatorialPosition& skyOffset,
                                       const nilo::fyr::EquatorialPosition& apparent,
                                       const nilo::fyr::HorizonPositionVamTimestamped& altAz,
                                       const nilo::fyr::Radians& lst) {
  QE_FRAME_TRACE(GetLogger());
  // TAI nanoseconds to seconds: a count of 2,500,000,000 becomes 2.5.
  const double timestampSeconds = static_cast<double>(altAz.GetTimestamp().time_since_epoch().count()) / 1e9;
  // Keys are held by pointer to the key constants, so no strings are copied; the array order is
  // the write order.
  const std::pair<const std::string*, double> points[] = {
      {&KEY_MON_TARG_RA, target.GetRa()},   {&KEY_MON_TARG_DEC, target.GetDec()},
      {&KEY_MON_OFFS_RA, skyOffset.GetRa()}, {&KEY_MON_OFFS_DEC, skyOffset.GetDec()},
      {&KEY_MON_RA, apparent.GetRa()},       {&KEY_MON_DEC, apparent.GetDec()},
      {&KEY_MON_ALT, altAz.GetAlt()},        {&KEY_MON_AZ, altAz.GetAz()},
      {&KEY_MON_TIMESTAMP, timestampSeconds}, {&KEY_MON_LST, lst.value()},
  };
  // The try encloses the whole loop, so the first pov::Exception skips all later points.
  try {
    for (const auto& [key, value] : points) {
      GetRimoAdapter().TrySet<double>(m_prefix + *key, value, gan::frame::RimoNow());
    }
  } catch (const pov::Exception& e) {
    LOG4CPLUS_DEBUG(GetLogger(), "Failed to write into RIMO ... (" << qe::logtext::LogText(e.what()) << ")");
  }
}

void RimoInterface::SetWavelength(double wavelength) {
  QE_FRAME_TRACE(GetLogger());
  try {
    GetRimoAdapter().TrySet<double>(m_prefix + KEY_MON_WAVELENGTH, wavelength, gan::frame::RimoNow());
  } catch (const pov::Exception& e) {
    LOG4CPLUS_DEBUG(GetLogger(), "Failed to write into RIMO ... (" << qe::logtext::LogText(e.what()) << ")");
  }
}

// ---- DataContext -----------------------------------------------------------

DataContext::DataContext() { QE_FRAME_TRACE(GetLogger()); }

DataContext::~DataContext() { QE_FRAME_TRACE(GetLogger()); }

void DataContext::SetPresetArgs(std::shared_ptr<const qeif::PresetArgs> args) {
  QE_FRAME_TRACE(GetLogger());
  // The clone is made outside the lock; the stored one is never modified.
  std::shared_ptr<const qeif::PresetArgs> copy = args ? std::shared_ptr<const qeif::PresetArgs>(args->clone()) : nullptr;
  const nilo::TaiClock::time_point now = nilo::TaiClock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_presetArgs = std::move(copy);
  // A new preset drops every offset added before it.
  m_skyOffset = nilo::fyr::EquatorialPosition(0.0, 0.0);
  // The two target kinds exclude each other: a preset clears the alt/az flag, and SetTargetAltAz
  // clears the equatorial one.
  m_altAzValid = false;
  m_presetTime = now;
  m_raDecValid = true;
  // Cleared so the loop treats this preset as not yet started, even if the previous one was.
  m_presetStarted = false;
}

std::shared_ptr<const qeif::PresetArgs> DataContext::GetPresetArgs() const {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_presetArgs;
}

void DataContext::AddSkyOffset(const nilo::fyr::EquatorialPosition& offset) {
  LOG4CPLUS_TRACE(GetLogger(), "AddSkyOffset " << offset);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Offsets accumulate component by component: (1e-5, 0) plus (2e-5, 1e-5) gives (3e-5, 1e-5).
  m_skyOffset = nilo::fyr::EquatorialPosition(m_skyOffset.GetRa() + offset.GetRa(),
                                              m_skyOffset.GetDec() + offset.GetDec());
}

nilo::fyr::EquatorialPosition DataContext::GetSkyOffset() {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_skyOffset;
}

void DataContext::SetTargetAltAz(const nilo::fyr::HorizonPositionVam& target) {
  LOG4CPLUS_TRACE(GetLogger(), "SetTargetAltAz " << target);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_targetAltAz = target;
  m_altAzValid = true;
  m_raDecValid = false;
}

nilo::fyr::HorizonPositionVam DataContext::GetTargetAltAz() const {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_targetAltAz;
}

void DataContext::SetTargetInvalid() {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_raDecValid = false;
  m_altAzValid = false;
}

bool DataContext::IsTargetRaDecValid() {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_raDecValid;
}

bool DataContext::IsTargetAltAzValid() {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_altAzValid;
}

void DataContext::SetWavelength(double wavelength) {
  LOG4CPLUS_TRACE(GetLogger(), "SetWavelength " << wavelength);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_wavelength = wavelength;
}

double DataContext::GetWavelength() const {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_wavelength;
}

AmbientData DataContext::GetAmbientData() const {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ambient;
}

nilo::fyr::PositionOnEarth DataContext::GetSitePosition() const {
  QE_FRAME_TRACE(GetLogger());
  // No lock here: the configuration is read on every call, and a GetParam exception goes to the
  // caller.
  const pov::Config& config = m_config;
  const double longitude = config.GetParam<double>(KEY_CONFIG_SITE_INFO_LONGITUDE);
  const double latitude = config.GetParam<double>(KEY_CONFIG_SITE_INFO_LATITUDE);
  const double elevation = config.GetParam<double>(KEY_CONFIG_SITE_INFO_ELEVATION);
  // The constructor takes longitude first, then latitude, then elevation in metres.
  return nilo::fyr::PositionOnEarth(nilo::fyr::Radians(longitude), nilo::fyr::Radians(latitude), elevation);
}

bool DataContext::GetPresetStarted() {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_presetStarted;
}

void DataContext::SetPresetStarted() {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_presetStarted = true;
}

std::pair<std::shared_ptr<const qeif::PresetArgs>, bool> DataContext::GetPresetArgsAndStarted() const {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  // Both values are read under one lock, so they always belong to the same preset.
  return {m_presetArgs, m_presetStarted};
}

bool DataContext::SetPresetStartedFor(const std::shared_ptr<const qeif::PresetArgs>& args) {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  // Compares pointers, not contents. Because SetPresetArgs stores a fresh clone each time, a
  // repeated identical preset still counts as newer, and the stale caller gets false.
  if (m_presetArgs != args) return false;
  m_presetStarted = true;
  return true;
}

void DataContext::SetTargetRaDecApparent(const nilo::fyr::EquatorialPosition& apparent) {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_apparent = apparent;
}

nilo::fyr::EquatorialPosition DataContext::GetRaDecApparent() const {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_apparent;
}

nilo::fyr::EquatorialPosition DataContext::GetTargetRaDec() const {
  QE_FRAME_TRACE(GetLogger());
  std::shared_ptr<const qeif::PresetArgs> args;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the pointer is copied under the lock; reading its fields afterwards relies on stored
    // arguments never being modified once stored.
    args = m_presetArgs;
  }
  // Before any preset the stored pointer is empty and the answer is (0, 0).
  if (!args) return nilo::fyr::EquatorialPosition(0.0, 0.0);
  return nilo::fyr::EquatorialPosition(args->getRa(), args->getDec());
}

void DataContext::SetAltAz(const nilo::fyr::HorizonPositionVam& position, const nilo::TaiClock::time_point& t) {
  if (GetLogger().isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
    LOG4CPLUS_TRACE(GetLogger(), "SetAltAz " << position << " t " << t);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Position and time are written under the same lock, so GetAltAzTimestamped never pairs one
  // call's position with another call's time.
  m_altAz = position;
  m_altAzTime = t;
}

nilo::fyr::HorizonPositionVam DataContext::GetAltAz() const {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_altAz;
}

nilo::fyr::HorizonPositionVamTimestamped DataContext::GetAltAzTimestamped() const {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return nilo::fyr::HorizonPositionVamTimestamped(m_altAz, m_altAzTime);
}

void DataContext::SetLst(nilo::fyr::Radians lst) {
  LOG4CPLUS_TRACE(GetLogger(), "SetLst " << lst.value());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lst = lst;
}

nilo::fyr::Radians DataContext::GetLst() {
  QE_FRAME_TRACE(GetLogger());
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lst;
}

}  // namespace qe::trackctr
