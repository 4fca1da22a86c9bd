#include <gan/app/ActionMgr.hpp>
#include <gan/app/Application.hpp>
#include <gan/app/DataContext.hpp>
#include <gan/app/RimoInterface.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <qe/logtext/LogText.hpp>

#include <gan/app/constants.hpp>
#include <pov/EventRecord.hpp>
#include <pov/Logger.hpp>

namespace gan::app {

Application::Application(const std::string& modName, gan::app::DataContext& dc)
    : pov::Application(modName, dc), m_ganDataContext(dc) {}

Application::~Application() = default;

bool Application::Init(int argc, char** argv, gan::app::ActionMgr& actionMgr) {
  return pov::Application::Init(argc, argv, actionMgr, KEYS_CONFIG);
}

RimoInterface::RimoInterface(const std::string& prefix) : pov::RimoInterface(prefix) {}

RimoInterface::~RimoInterface() = default;

void RimoInterface::SetConfig(const gan::app::Config& config) {
  // The framework's share: every shared key the program registers.
  pov::RimoInterface::SetConfig(static_cast<const pov::Config&>(config));
}

ActionMgr::ActionMgr() = default;
ActionMgr::~ActionMgr() = default;

void ActionMgr::CreateActionsForGanEvents(gan::app::Application& app, gan::app::DataContext& dc) {
  AddAction(new pov::ActionCallback("GanActions.UpdateDb", [&dc](tessel::Context*) { dc.UpdateDb(); }));
  // A failed reload leaves the configuration as it was; it is logged and
  // reported in the reply of the standard Init that asked for it.
  const auto reload = [&app, &dc]() {
    try {
      dc.ReloadConfig();
      return true;
    } catch (const std::exception& e) {
      POV_LOG_EVENT_ERROR(log4cplus::Logger::getInstance(LOGGER_NAME),
                          "Reloading the configuration failed: " << qe::logtext::LogText(e.what()));
      app.NoteReloadFailure(std::string("configuration reload: ") + e.what());
      return false;
    }
  };
  AddAction(new pov::ActionCallback("GanActions.ReloadConfig", [reload](tessel::Context*) { (void)reload(); }));
  AddAction(new pov::GuardCallback("GanGuards.ReloadConfig", [reload](tessel::Context*) { return reload(); }));
}

}  // namespace gan::app
