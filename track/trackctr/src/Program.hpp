#pragma once
// The track controller's frame classes: its program description, its
// configuration, its live-value database interface and its data context.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gan/app/stateVariable.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <gan/frame/ProgramDataContext.hpp>
#include <gan/frame/ProgramRimoInterface.hpp>
#include <nilo/TaiClock.hpp>
#include <nilo/fyr/Fyr.hpp>

#include "CoordPointing.hpp"
#include "Logger.hpp"
#include "constants.hpp"

namespace qeif {
class PresetArgs;
}

namespace qe::trackctr {

struct Program {
  static const std::string& LoggerName() { return LOGGER_NAME; }
  static log4cplus::Logger& Logger() { return GetLogger(); }
  static gan::frame::SharedDefaults Defaults() { return QE_FRAME_SHARED_DEFAULTS(); }
  // The program's own keys, in registration order: texts, the two periods
  // as ints, the limits and the site numbers as texts.
  static const std::vector<gan::frame::ParamSpec>& OwnParams();
};

using Config = gan::frame::ProgramConfig<Program>;

class RimoInterface : public gan::frame::ProgramRimoInterface<Program> {
 public:
  explicit RimoInterface(const std::string& prefix);
  ~RimoInterface() override;

  // The configuration mirror: the family's keys first, then each key of
  // KEYS_CONFIG as a text point named prefix + key. A failed write is not
  // looked at; a value that cannot be read as text throws pov::Exception
  // (the keys after it are not written).
  using gan::frame::ProgramRimoInterface<Program>::SetConfig;
  void SetConfig(const gan::app::Config& config) override;

  // Monitoring points 1 to 10 (radians; the time stamp in TAI seconds), each
  // with its own time stamp; a failed write is not looked at, a
  // pov::Exception is logged at DEBUG and ends the writes.
  void SetCurrentPosition(const nilo::fyr::EquatorialPosition& target, const nilo::fyr::EquatorialPosition& skyOffset,
                          const nilo::fyr::EquatorialPosition& apparent,
                          const nilo::fyr::HorizonPositionVamTimestamped& altAz, const nilo::fyr::Radians& lst);
  // Monitoring point 11: the observing wavelength, metres.
  void SetWavelength(double wavelength);
};

// The pointing state that the actions, the control loop and the database
// activity share. Every operation below (but GetSitePosition) holds the one
// mutex for its whole copy in or out and for nothing longer.
class DataContext : public gan::frame::ProgramDataContext<Program, Config, RimoInterface> {
 public:
  using TrackStateVariable = gan::app::StateVariable<std::string, double, double, double, double>;

  DataContext();
  ~DataContext() override;

  // Stores a clone of the arguments; sky offset (0, 0), the alt/az target
  // invalid, the preset time now, the equatorial target valid, preset started
  // cleared.
  void SetPresetArgs(std::shared_ptr<const qeif::PresetArgs> args);
  // The stored arguments (never modified once stored; empty before a preset).
  std::shared_ptr<const qeif::PresetArgs> GetPresetArgs() const;

  // Adds to the stored sky offset, radians (RA as an arc on the sky).
  void AddSkyOffset(const nilo::fyr::EquatorialPosition& offset);
  nilo::fyr::EquatorialPosition GetSkyOffset();

  // Stores the fixed alt/az target (radians), marks it valid and the
  // equatorial target invalid.
  void SetTargetAltAz(const nilo::fyr::HorizonPositionVam& target);
  nilo::fyr::HorizonPositionVam GetTargetAltAz() const;

  // Both targets invalid; everything else stays.
  void SetTargetInvalid();
  bool IsTargetRaDecValid();
  bool IsTargetAltAzValid();

  // Observing wavelength, metres.
  void SetWavelength(double wavelength);
  double GetWavelength() const;

  AmbientData GetAmbientData() const;
  // The site from "cfg/site/info/longitude", "latitude" (radians,
  // east-positive longitude) and "elevation" (m), read on every call;
  // pov::Exception for a missing or non-numeric value.
  nilo::fyr::PositionOnEarth GetSitePosition() const;

  bool GetPresetStarted();
  void SetPresetStarted();
  // The stored arguments and the preset-started flag, read together, so that
  // a preset accepted in between never pairs one preset's arguments with the
  // other's flag.
  std::pair<std::shared_ptr<const qeif::PresetArgs>, bool> GetPresetArgsAndStarted() const;
  // Marks the preset started only while `args` are still the stored
  // arguments; false (nothing changed) when a newer preset replaced them.
  bool SetPresetStartedFor(const std::shared_ptr<const qeif::PresetArgs>& args);

  void SetTargetRaDecApparent(const nilo::fyr::EquatorialPosition& apparent);
  nilo::fyr::EquatorialPosition GetRaDecApparent() const;
  // The stored preset's mean position; (0, 0) before any preset.
  nilo::fyr::EquatorialPosition GetTargetRaDec() const;

  // The position last commanded to the axes and the TAI time it holds for.
  void SetAltAz(const nilo::fyr::HorizonPositionVam& position, const nilo::TaiClock::time_point& t);
  nilo::fyr::HorizonPositionVam GetAltAz() const;
  nilo::fyr::HorizonPositionVamTimestamped GetAltAzTimestamped() const;

  // Local sidereal time, radians.
  void SetLst(nilo::fyr::Radians lst);
  nilo::fyr::Radians GetLst();

  // The last track state variable received (state-machine thread only).
  TrackStateVariable& TrackSv() { return m_trackSv; }

 private:
  TrackStateVariable m_trackSv;

  mutable std::mutex m_mutex;  // guards every member below
  std::shared_ptr<const qeif::PresetArgs> m_presetArgs;
  nilo::TaiClock::time_point m_presetTime{};
  bool m_raDecValid = false;
  bool m_presetStarted = false;
  nilo::fyr::EquatorialPosition m_skyOffset{0.0, 0.0};
  nilo::fyr::EquatorialPosition m_apparent{0.0, 0.0};
  bool m_altAzValid = false;
  nilo::fyr::HorizonPositionVam m_targetAltAz{0.0, 0.0};
  nilo::fyr::HorizonPositionVam m_altAz{0.0, 0.0};
  nilo::TaiClock::time_point m_altAzTime{};
  double m_wavelength = 6.5e-7;  // m
  nilo::fyr::Radians m_lst{0.0};
  AmbientData m_ambient;
};

}  // namespace qe::trackctr
