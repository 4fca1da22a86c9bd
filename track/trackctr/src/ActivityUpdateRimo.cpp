/*
 * Mirrors the data context's pointing state into the live-value database once per period. SetUp
 * must run before any Cycle: it creates m_rimo, which WriteOnce uses and Release drops. Each Cycle
 * takes one snapshot of the target, apparent position, sky offset, timestamped alt/az, sidereal
 * time and wavelength, then writes them through m_rimo.
 */
#include <limits>

#include <log4cplus/loggingmacros.h>

#include <gan/app/constants.hpp>
#include <pov/Exception.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/logtext/LogText.hpp>

#include "Activities.hpp"

namespace qe::trackctr {

ActivityUpdateRimo::ActivityUpdateRimo(const std::string& id, gan::app::Application& app, DataContext& data)
    : gan::frame::WorkerActivity<Program, DataContext>(id, "ActivityUpdateRimo", app, data) {
  QE_FRAME_TRACE(ActivityLogger());
}

ActivityUpdateRimo::~ActivityUpdateRimo() {
  QE_FRAME_TRACE(ActivityLogger());
  // The worker thread calls into this object, so it is stopped and joined before the members go.
  StopAndJoin();
}

bool ActivityUpdateRimo::SetUp() {
  const pov::Config& config = Data().GetConfig();
  const std::string modName = config.GetParam<std::string>(gan::app::KEY_CONFIG_MODNAME);
  const std::string prefix = config.GetParam<std::string>(gan::app::KEY_CONFIG_RIMO_URI_PREFIX);
  // No separator goes between prefix and modname, so the prefix must end with its own.
  m_rimo = std::make_unique<RimoInterface>(prefix + modName + "/");
  // This run's own adapter connects to the daemon's database like the data
  // context's one.
  m_rimo->GetRimoAdapter().Configure(config);
  return true;
}

void ActivityUpdateRimo::Cycle() {
  try {
    WriteOnce();
  } catch (const pov::Exception& e) {
    LOG4CPLUS_DEBUG(ActivityLogger(), "Lost connection with TIX RIMO ... (" << qe::logtext::LogText(e.what()) << ")");
  }
}

void ActivityUpdateRimo::WriteOnce() {
  DataContext& data = Data();
  RimoInterface& rimo = *m_rimo;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Without a target the values that need one read NaN; the time stamp is
  // then the toolkit's next time event after now.
  nilo::fyr::EquatorialPosition target(nan, nan);
  nilo::fyr::EquatorialPosition apparent(nan, nan);
  nilo::fyr::EquatorialPosition skyOffset(0.0, 0.0);
  nilo::fyr::HorizonPositionVamTimestamped altAz{nilo::fyr::Radians{nan}, nilo::fyr::Radians{nan},
                                                 nilo::fyr::NextTimeEvent(nilo::TaiClock::now())};
  if (data.IsTargetRaDecValid()) {
    target = data.GetTargetRaDec();
    apparent = data.GetRaDecApparent();
    skyOffset = data.GetSkyOffset();
    altAz = data.GetAltAzTimestamped();
  }
  // For an alt/az target, the equatorial values stay NaN and the sky offset stays zero. Only the
  // alt/az and its time stamp are taken from the data context.
  if (data.IsTargetAltAzValid()) {
    altAz = data.GetAltAzTimestamped();
  }
  const double wavelength = data.GetWavelength();
  const nilo::fyr::Radians lst = data.GetLst();
  rimo.SetCurrentPosition(target, skyOffset, apparent, altAz, lst);
  rimo.SetWavelength(wavelength);
}

}  // namespace qe::trackctr
