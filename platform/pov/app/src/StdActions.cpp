// The framework's standard actions: replies of the standard command service
// and the application's error event.
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/loglevel.h>
#include <qe/logtext/LogText.hpp>

#include <pov/ActionMgr.hpp>
#include <pov/Application.hpp>
#include <pov/Config.hpp>
#include <pov/DataContext.hpp>
#include <pov/Logger.hpp>
#include <pov/StdEvents.hpp>
#include <pov/constants.hpp>

namespace pov {

namespace {

// Registers "StdActions.<Op>": replies to the request of E with what
// `reply` returns.
template <typename E>
void AddStdAction(ActionMgr& mgr, const std::string& op, std::function<std::string(const typename E::payload_t&)> reply) {
  mgr.AddAction(new ActionCallback("StdActions." + op, [op, reply](tessel::Context* ctx) {
    const auto* payload = GetLastEventPayloadNothrow<E>(ctx);
    if (payload == nullptr) {
      LOG4CPLUS_ERROR(GetLogger(), op << " event has no associated request!");
      return;
    }
    payload->SetReplyValue(reply(*payload));
  }));
}

std::string ParamOr(const Config& config, const std::string& key, const std::string& fallback) {
  try {
    return config.GetParam<std::string>(key);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

ConfigurableActionMgr::ConfigurableActionMgr() = default;
ConfigurableActionMgr::~ConfigurableActionMgr() = default;

void ConfigurableActionMgr::CreateActionsForStdEvents(Application& app, DataContext& dc) {
  const auto ok = [](const auto&) { return std::string("OK"); };
  // Init answers an error when the configuration reload of its transition
  // failed, so a client never reads a failed Init as done.
  AddAction(new ActionCallback("StdActions.Init", [&app](tessel::Context* ctx) {
    const auto* payload = GetLastEventPayloadNothrow<StdEvents::Init>(ctx);
    const auto failure = app.TakeReloadFailure();
    if (payload == nullptr) {
      LOG4CPLUS_ERROR(GetLogger(), "Init event has no associated request!");
      return;
    }
    if (failure) {
      payload->SetReplyError("Init failed: " + *failure);
    } else {
      payload->SetReplyValue("OK");
    }
  }));
  AddStdAction<StdEvents::Enable>(*this, "Enable", ok);
  AddStdAction<StdEvents::Disable>(*this, "Disable", ok);
  AddStdAction<StdEvents::Reset>(*this, "Reset", ok);
  // The process ends from here: said before the reply, so that a process of
  // the module started on that "OK" finds this one ending.
  AddStdAction<StdEvents::Exit>(*this, "Exit", [&app](const auto&) {
    app.NoteEnd();
    return std::string("OK");
  });
  AddStdAction<StdEvents::GetState>(*this, "GetState", [&app](const auto&) { return app.GetState(); });
  AddStdAction<StdEvents::GetStatus>(*this, "GetStatus", [&app](const auto&) { return app.GetStatus(); });
  AddStdAction<StdEvents::GetVersion>(*this, "GetVersion", [&dc](const auto&) {
    const Config& config = dc.GetConfig();
    return ParamOr(config, KEY_CONFIG_PROCNAME, "") + " " + ParamOr(config, KEY_CONFIG_VERSION, "unknown");
  });
  AddStdAction<StdEvents::SetLogLevel>(*this, "SetLogLevel", [](const auto& payload) {
    const std::string& text = payload.GetRequestPayload();
    const auto equals = text.find('=');
    const std::string level = equals == std::string::npos ? text : text.substr(equals + 1);
    log4cplus::Logger logger = equals == std::string::npos ? log4cplus::Logger::getRoot()
                                                           : log4cplus::Logger::getInstance(text.substr(0, equals));
    logger.setLogLevel(log4cplus::getLogLevelManager().fromString(level));
    return std::string("OK");
  });
}

void ConfigurableActionMgr::CreateActionsForAppEvents(Application& app, DataContext& /*dc*/) {
  AddAction(new ActionCallback("AppActions.Error", [&app](tessel::Context* /*ctx*/) {
    LOG4CPLUS_ERROR(log4cplus::Logger::getInstance(APP_LOGGER_NAME),
                    "Application error reported in state " << qe::logtext::LogText(app.GetState()));
  }));
}

}  // namespace pov
