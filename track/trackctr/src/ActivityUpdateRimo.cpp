#include <limits>

#include <log4cplus/loggingmacros.h>

#include <gan/app/constants.hpp>
#include <gan/frame/LogText.hpp>
#include <gan/frame/WorkerActivity.hpp>
#include <kor/rimo/storeWork.hpp>
#include <pov/Events.hpp>
#include <pov/Exception.hpp>
#include <pov/tix/RimoAdapter.hpp>

#include "Activities.hpp"

namespace qe::trackctr {

ActivityUpdateRimo::ActivityUpdateRimo(const std::string& id, gan::app::Application& app, DataContext& data)
    : gan::app::Activity(id, -1, -1),
      m_logger(log4cplus::Logger::getInstance(LOGGER_NAME + ".ActivityUpdateRimo")),
      m_app(app),
      m_data(data) {
  QE_FRAME_TRACE(m_logger);
}

ActivityUpdateRimo::~ActivityUpdateRimo() {
  QE_FRAME_TRACE(m_logger);
  StopAndJoin();
}

void ActivityUpdateRimo::Initialize() { QE_FRAME_TRACE(m_logger); }

void ActivityUpdateRimo::Configure(const std::vector<std::string>& /*args*/) { QE_FRAME_TRACE(m_logger); }

void ActivityUpdateRimo::Run() {
  QE_FRAME_TRACE(m_logger);
  LOG4CPLUS_DEBUG(m_logger, getId() << " started.");
  SetName("UpdateRimo");
  std::unique_ptr<RimoInterface> rimo;
  try {
    const pov::Config& config = m_data.GetConfig();
    const int periodMs = config.GetParam<int>(KEY_CONFIG_UPDATERIMO_PERIOD_MS);
    const std::string modName = config.GetParam<std::string>(gan::app::KEY_CONFIG_MODNAME);
    const std::string prefix = config.GetParam<std::string>(gan::app::KEY_CONFIG_RIMO_URI_PREFIX);
    rimo = std::make_unique<RimoInterface>(prefix + modName + "/");
    // This run's own adapter connects to the daemon's database like the data
    // context's one.
    rimo->GetRimoAdapter().Configure(config);
    while (!IsStopRequested()) {
      gan::frame::SleepPeriodMs(periodMs);
      try {
        // A slow database never holds the cycle (nor a stop waiting for
        // it); the cycle's points travel together.
        kor::rimo::WaitBudget budget(kor::rimo::WaitBudget::ForCycle());
        kor::rimo::WriteBatch batch;
        WriteOnce(*rimo);
      } catch (const pov::Exception& e) {
        LOG4CPLUS_DEBUG(m_logger, "Lost connection with TIX RIMO ... (" << gan::frame::LogText(e.what()) << ")");
      }
    }
    rimo.reset();
    LOG4CPLUS_DEBUG(m_logger, getId() << " has terminated.");
  } catch (const std::exception& e) {
    rimo.reset();
    LOG4CPLUS_ERROR(m_logger,
                    "std::exception: " << gan::frame::LogText(e.what()) << ". Exiting " << getId() << " activity.");
    m_app.PostEvent(std::make_shared<EventsApp::Error>(getId() + ": std::exception: " + e.what()));
  } catch (...) {
    rimo.reset();
    LOG4CPLUS_ERROR(m_logger, "Unknown exception. Exiting " << getId() << " activity.");
    m_app.PostEvent(std::make_shared<EventsApp::Error>(getId() + ": Unknown exception"));
  }
}

void ActivityUpdateRimo::WriteOnce(RimoInterface& rimo) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Without a target the values that need one read NaN; the time stamp is
  // then the toolkit's next time event after now.
  nilo::fyr::EquatorialPosition target(nan, nan);
  nilo::fyr::EquatorialPosition apparent(nan, nan);
  nilo::fyr::EquatorialPosition skyOffset(0.0, 0.0);
  nilo::fyr::HorizonPositionVamTimestamped altAz{nilo::fyr::Radians{nan}, nilo::fyr::Radians{nan},
                                                 nilo::fyr::NextTimeEvent(nilo::TaiClock::now())};
  if (m_data.IsTargetRaDecValid()) {
    target = m_data.GetTargetRaDec();
    apparent = m_data.GetRaDecApparent();
    skyOffset = m_data.GetSkyOffset();
    altAz = m_data.GetAltAzTimestamped();
  }
  if (m_data.IsTargetAltAzValid()) {
    altAz = m_data.GetAltAzTimestamped();
  }
  const double wavelength = m_data.GetWavelength();
  const nilo::fyr::Radians lst = m_data.GetLst();
  rimo.SetCurrentPosition(target, skyOffset, apparent, altAz, lst);
  rimo.SetWavelength(wavelength);
}

}  // namespace qe::trackctr
