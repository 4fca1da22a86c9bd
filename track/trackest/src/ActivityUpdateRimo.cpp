/*
 * Copies the track estimate's latest results out of the data context into the live-value database
 * on each cycle of a worker activity. SetUp builds a private RimoInterface whose prefix is the
 * configured URI prefix, then the module name, then "/". Cycle takes stats, state variable and
 * telegram in one locked copy and writes them in that order. Release drops the interface, so SetUp
 * must run again before the next Cycle.
 */
#include <log4cplus/loggingmacros.h>

#include <pov/Exception.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/logtext/LogText.hpp>

#include "Activities.hpp"

namespace qe::trackest {

ActivityUpdateRimo::ActivityUpdateRimo(const std::string& id, gan::app::Application& app, DataContext& data)
    : gan::frame::WorkerActivity<Program, DataContext>(id, "ActivityUpdateRimo", app, data) {
  QE_FRAME_TRACE(ActivityLogger());
}

ActivityUpdateRimo::~ActivityUpdateRimo() {
  QE_FRAME_TRACE(ActivityLogger());
  StopAndJoin();
}

bool ActivityUpdateRimo::SetUp() {
  const pov::Config& config = Data().GetConfig();
  const std::string prefix = config.GetParam<std::string>(gan::app::KEY_CONFIG_RIMO_URI_PREFIX) +
                             config.GetParam<std::string>(gan::app::KEY_CONFIG_MODNAME) + "/";
  m_rimo = std::make_unique<RimoInterface>(prefix);
  // This run's own adapter connects to the daemon's database like the data
  // context's one.
  m_rimo->GetRimoAdapter().Configure(config);
  // Resets the held state variable, so a new run starts from a default value and not from what the
  // previous run last read.
  m_trackSv = TrackSv();
  return true;
}

void ActivityUpdateRimo::Cycle() {
  try {
    Data().GetTrackInfo(m_stats, m_trackSv, m_telegram);
    m_rimo->SetTrackSv(m_trackSv);
    m_rimo->SetTrackStats(m_stats);
    m_rimo->SetLcsMeas(m_telegram);
  } catch (const pov::Exception& e) {
    LOG4CPLUS_DEBUG(ActivityLogger(), "Lost connection with TIX RIMO ... (" << qe::logtext::LogText(e.what()) << ")");
  }
}

void ActivityUpdateRimo::Release() { m_rimo.reset(); }

}  // namespace qe::trackest
