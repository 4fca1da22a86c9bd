#pragma once
// The unit controller, written once for the six units (alt, az, fl, m5pos,
// power, aux). A unit's program supplies a unit description `Unit` (see
// QE_UNITCTR_DEFAULTS below and any of the <unit>ctr.hpp headers) and gets
// the frame classes, the action group, the action manager and main from the
// templates here:
//
//   struct Unit : Identity {                   // Identity: from QE_UNITCTR_DEFAULTS
//     using Sv = qeif::AltSv;                  // the unit's state-variable topic
//     using SvEvent = AltCtrEvents::AltSv;     // its topic event
//     using Service = qeif::AsyncAltCmds;      // the command interface
//     using CmdsImpl = AltCmdsImpl;            // the command implementation
//     using Actions = ActionsControl;          // the unit's action group
//     static constexpr const char* SERVICE_NAME = "AltCmds";
//     static constexpr bool REGISTER_REJECT_HANDLERS = true;
//     using RequestEvents = unitctr::RequestEvents<AltCtrEvents::Reset, ...>;
//   };
//
// The unit's ActionsControl derives from unitctr::ActionsControl<Unit> and
// has one member per action, named after it (UpdateAltSv, Reset, Move, ...),
// each handing its texts to the shared implementation; its static
// RegistrationOrder() lists the actions' names and members in the order
// they are registered.
//
// Threads: the middleware calls the command implementation and the topic
// callback on threads of its own; both only build an event and post it. The
// actions and the reject handlers run on the main thread, which runs the
// state machine; the program keeps no lock of its own.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <gan/app/ActionGroup.hpp>
#include <gan/app/Application.hpp>
#include <gan/app/Config.hpp>
#include <gan/frame/ModuleLogger.hpp>
#include <gan/frame/ProgramActionMgr.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <gan/frame/ProgramDataContext.hpp>
#include <gan/frame/ProgramRimoInterface.hpp>
#include <kor/vux/Future.hpp>
#include <kor/vux/Uri.hpp>
#include <pov/ActionCallback.hpp>
#include <pov/Events.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/actionRegistration.hpp>
#include <pov/programDefaults.hpp>
#include <pov/smSubscriber.hpp>
#include <pov/tix/request.hpp>
#include <qe/logtext/LogText.hpp>
#include <tessel/context.hpp>

namespace qe::unitctr {

// ---------------------------------------------------------------- events

// A request event: the command's argument (none for void) and a fresh
// promise of the text reply. Clones share both with the original, so the
// reply reaches the client whichever copy the replying code holds.
// Derived names itself and gives its id text as Derived::ID.
template <class Derived, class ARG>
class RequestEvent : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, ARG>;

  RequestEvent()
    requires std::is_void_v<ARG>
      : pov::AnyEvent(Derived::ID) {}
  template <class A = ARG>
    requires(!std::is_void_v<A>)
  explicit RequestEvent(const A& argument) : pov::AnyEvent(Derived::ID), m_payload(argument) {}

  std::shared_ptr<pov::AnyEvent> Clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
  std::optional<std::string> RequestArguments() const override { return m_payload.ArgumentText(); }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

// A topic event: the received sample, shared with the middleware (never
// copied, never modified).
template <class Derived, class SAMPLE>
class TopicEvent : public pov::AnyEvent {
 public:
  using payload_t = std::shared_ptr<const SAMPLE>;

  explicit TopicEvent(std::shared_ptr<const SAMPLE> sample) : pov::AnyEvent(Derived::ID), m_payload(std::move(sample)) {}

  std::shared_ptr<pov::AnyEvent> Clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
  const payload_t& GetPayload() const { return m_payload; }

 private:
  payload_t m_payload;
};

// Declares a request event class CMD of the events namespace NS (the id
// text is "NS.CMD").
#define QE_UNITCTR_REQUEST_EVENT(NS, CMD, ARG)                              \
  class CMD final : public ::qe::unitctr::RequestEvent<CMD, ARG> {          \
   public:                                                                  \
    static inline const std::string ID = #NS "." #CMD;                      \
    using RequestEvent::RequestEvent;                                       \
  }

// Declares the topic event class SV of the events namespace NS, carrying a
// qeif::SV sample.
#define QE_UNITCTR_TOPIC_EVENT(NS, SV)                                      \
  class SV final : public ::qe::unitctr::TopicEvent<SV, ::qeif::SV> {       \
   public:                                                                  \
    static inline const std::string ID = #NS "." #SV;                       \
    using TopicEvent::TopicEvent;                                           \
  }

// ---------------------------------------------------------------- unit table entries

// The request events of a unit, in the order their reject handlers are
// registered.
template <class... E>
struct RequestEvents {};

// One action of a unit's group G: its name and the member that runs it.
template <class G>
struct ActionEntry {
  const char* name;  // "ActionsControl.Move"
  void (G::*method)(tessel::Context*);
};

// The identity of a unit's program: logger, shared-key defaults and the four
// unit keys, with the names every unit controller has in its own namespace
// (LOGGER_NAME, CONFIG_DEFAULT_*, KEY_CONFIG_SUB_ENDPOINT_<UU>_MEAS/_SV,
// KEY_CONFIG_OPCUA_*, KEYS_CONFIG, GetLogger) and the frame's program
// description `Identity`. Every endpoint names the loopback host; the
// state-variable port is the one the unit's estimator publishes on.
#define QE_UNITCTR_DEFAULTS(MODULE, PROGRAM, UU, u, MEAS_PORT, SV_PORT)                                       \
  QE_PROGRAM_DEFAULTS(MODULE, PROGRAM, "12081");                                                             \
  inline const std::string CONFIG_DEFAULT_SUB_ENDPOINT_##UU##_MEAS = "yrk.ps://127.0.0.1:" MEAS_PORT "/" u "_meas"; \
  inline const std::string CONFIG_DEFAULT_SUB_ENDPOINT_##UU##_SV = "yrk.ps://127.0.0.1:" SV_PORT "/" u "_sv";       \
  inline const std::string CONFIG_DEFAULT_OPCUA_ENDPOINT = "opc.ps://127.0.0.1:7677/";                        \
  inline const std::string CONFIG_DEFAULT_OPCUA_ATTRIBUTES = "";                                             \
  inline const std::string KEY_CONFIG_SUB_ENDPOINT_##UU##_MEAS = "cfg/sub/endpoint/" u "_meas";              \
  inline const std::string KEY_CONFIG_SUB_ENDPOINT_##UU##_SV = "cfg/sub/endpoint/" u "_sv";                  \
  inline const std::string KEY_CONFIG_OPCUA_ENDPOINT = "cfg/opcua/endpoint";                                 \
  inline const std::string KEY_CONFIG_OPCUA_ATTRIBUTES = "cfg/opcua/attributes";                             \
  /* The unit's own keys, in registration order; exactly these are mirrored. */                              \
  inline const std::vector<std::string> KEYS_CONFIG = {KEY_CONFIG_SUB_ENDPOINT_##UU##_MEAS,                  \
                                                       KEY_CONFIG_SUB_ENDPOINT_##UU##_SV,                    \
                                                       KEY_CONFIG_OPCUA_ENDPOINT, KEY_CONFIG_OPCUA_ATTRIBUTES}; \
  inline log4cplus::Logger& GetLogger() { return ::gan::frame::ModuleLogger<LOGGER_NAME>(); }               \
  struct Identity {                                                                                          \
    static const std::string& LoggerName() { return LOGGER_NAME; }                                           \
    static log4cplus::Logger& Logger() { return GetLogger(); }                                               \
    static const std::string& ModuleName() { return CONFIG_DEFAULT_MODNAME; }                                \
    static ::gan::frame::SharedDefaults Defaults() { return QE_FRAME_SHARED_DEFAULTS(); }                    \
    static const std::vector<::gan::frame::ParamSpec>& OwnParams() {                                         \
      static const std::vector<::gan::frame::ParamSpec> params = {                                           \
          {KEY_CONFIG_SUB_ENDPOINT_##UU##_MEAS, CONFIG_DEFAULT_SUB_ENDPOINT_##UU##_MEAS},                    \
          {KEY_CONFIG_SUB_ENDPOINT_##UU##_SV, CONFIG_DEFAULT_SUB_ENDPOINT_##UU##_SV},                        \
          {KEY_CONFIG_OPCUA_ENDPOINT, CONFIG_DEFAULT_OPCUA_ENDPOINT},                                        \
          {KEY_CONFIG_OPCUA_ATTRIBUTES, CONFIG_DEFAULT_OPCUA_ATTRIBUTES}};                                   \
      return params;                                                                                         \
    }                                                                                                        \
    static const std::vector<std::string>& KeysConfig() { return KEYS_CONFIG; }                              \
    /* The key of the state-variable subscription, read once when the actions are made. */                   \
    static const std::string& SvKey() { return KEY_CONFIG_SUB_ENDPOINT_##UU##_SV; }                          \
  }

// ---------------------------------------------------------------- frame classes

// Writes each of `keys` as text under prefix + key, each stamped with the
// database client's time taken before the value is read. A failed write is
// reported by the adapter and does not stop the others; a value that cannot
// be read throws (pov::Exception) and ends the mirror there.
void MirrorKeysAsText(pov::tix::RimoAdapter& adapter, const std::string& prefix, const pov::Config& config,
                      const std::vector<std::string>& keys);

template <class Unit>
using Config = gan::frame::ProgramConfig<Unit>;

// The configuration mirror: the family layer's part first, then the unit's
// four keys as text points (an empty value is written too).
template <class Unit>
class RimoInterface : public gan::frame::ProgramRimoInterface<Unit> {
 public:
  explicit RimoInterface(const std::string& prefix) : gan::frame::ProgramRimoInterface<Unit>(prefix) {
    QE_FRAME_TRACE(Unit::Logger());
  }
  ~RimoInterface() override { QE_FRAME_TRACE(Unit::Logger()); }

  using gan::frame::ProgramRimoInterface<Unit>::SetConfig;
  void SetConfig(const gan::app::Config& config) override {
    QE_FRAME_TRACE(Unit::Logger());
    gan::app::RimoInterface::SetConfig(config);
    MirrorKeysAsText(this->GetRimoAdapter(), this->GetPrefix(), config, Unit::KeysConfig());
  }
};

template <class Unit>
class DataContext : public gan::frame::ProgramDataContext<Unit, Config<Unit>, RimoInterface<Unit>> {
 public:
  DataContext() { QE_FRAME_TRACE(Unit::Logger()); }
  ~DataContext() override { QE_FRAME_TRACE(Unit::Logger()); }

  // The state of the last state-variable sample the state machine passed to
  // the state-variable action; empty before the first. Main thread only.
  const std::string& GetLastState() const { return m_lastState; }
  void SetLastState(const std::string& state) { m_lastState = state; }

 private:
  std::string m_lastState;
};

// ---------------------------------------------------------------- actions

// The shared part of a unit's action group: the state-variable
// subscription (made in the constructor, ended first in the destructor) and
// the actions' one implementation. The unit's own ActionsControl derives
// from it and names the actions; they run on the state-machine thread.
template <class Unit>
class ActionsControl : public gan::app::ActionGroup {
 public:
  using SvSubscriber = pov::SMSubscriber<typename Unit::Sv, typename Unit::SvEvent>;

  // Reads the subscription address from the unit's key. A text that is not
  // an address throws network::uri_syntax_error; a key the configuration
  // does not hold throws pov::Exception.
  ActionsControl(gan::app::Application& app, DataContext<Unit>& dc)
      : gan::app::ActionGroup("ActionsControl"),
        m_app(app),
        m_dc(dc),
        m_svSubscriber(kor::vux::Uri(dc.GetConfig().template GetParam<std::string>(Unit::SvKey())), app) {
    QE_FRAME_TRACE(Unit::Logger());
  }
  ~ActionsControl() override { QE_FRAME_TRACE(Unit::Logger()); }

  void Initialize() override { QE_FRAME_TRACE(Unit::Logger()); }
  void Configure(const std::vector<std::string>& /*args*/) override { QE_FRAME_TRACE(Unit::Logger()); }

 protected:
  // The state-variable action: keeps the sample's state in the data context
  // and logs `logPrefix` with the sample; on any other event it logs
  // `noPayload` at ERROR and keeps nothing. The caller logs the entry record.
  void UpdateSv(tessel::Context* ctx, const char* logPrefix, const char* noPayload) {
    const auto* payload = pov::GetLastEventPayloadNothrow<typename Unit::SvEvent>(ctx);
    if (payload == nullptr || !*payload) {
      LOG4CPLUS_ERROR(Unit::Logger(), noPayload);
      return;
    }
    const std::shared_ptr<const typename Unit::Sv> sample = *payload;
    m_dc.SetLastState(sample->getState());
    // The state text comes from whoever publishes on the topic.
    LOG4CPLUS_DEBUG(Unit::Logger(), logPrefix << qe::logtext::LogText(sample->getState()) << " quality = "
                                              << (sample->getQuality() ? 1 : 0) << " age = " << sample->getAge());
  }

  // A command action: replies "OK" to the request of an event of class E;
  // on any other event it logs `noRequest` at ERROR and replies nothing.
  // The caller logs the entry record.
  template <class E>
  void Reply(tessel::Context* ctx, const char* noRequest) {
    const auto* request = pov::GetLastEventPayloadNothrow<E>(ctx);
    if (request == nullptr) {
      LOG4CPLUS_ERROR(Unit::Logger(), noRequest);
      return;
    }
    request->SetReplyValue("OK");
  }

 private:
  gan::app::Application& m_app;
  DataContext<Unit>& m_dc;
  // Last: destroyed first, so no sample is posted while the group goes.
  SvSubscriber m_svSubscriber;
};

// The action manager: the framework's, the application's and the family's
// actions, then the unit's group and its actions in the unit's order. A
// unit controller has no activity.
template <class Unit>
class ActionMgr : public gan::frame::ProgramActionMgr<Unit, DataContext<Unit>> {
 public:
  using gan::frame::ProgramActionMgr<Unit, DataContext<Unit>>::ProgramActionMgr;

 protected:
  void CreateProgramActions(gan::app::Application& app) override {
    using Group = typename Unit::Actions;
    // The group subscribes when it is built; a failure leaves before the
    // group or any unit action is added.
    auto group = std::make_unique<Group>(app, this->DataContextRef());
    Group* actions = group.get();
    this->AddActionGroup(group.release());
    for (const ActionEntry<Group>& entry : Group::RegistrationOrder()) {
      this->RegisterAction(entry.name, entry.method, actions);
    }
  }
};

// ---------------------------------------------------------------- commands

// What every command implementation does: turn the call into its event and
// hand back the reply's future at once, without waiting.
template <class Unit>
class CmdsBase {
 public:
  explicit CmdsBase(pov::SMAdapter& sm) : m_sm(sm) { QE_FRAME_TRACE(Unit::Logger()); }
  virtual ~CmdsBase() { QE_FRAME_TRACE(Unit::Logger()); }

 protected:
  // Logs `debugText` at DEBUG (nothing when null), posts a new E with a
  // fresh reply promise and returns the promise's future. The command logs
  // its entry record before it calls this.
  template <class E>
  kor::vux::future<std::string> Post(const char* debugText) {
    if (debugText != nullptr) LOG4CPLUS_DEBUG(Unit::Logger(), debugText);
    return Send(std::make_shared<E>());
  }

  // The same with the command's argument; it is logged after `debugText`
  // in the stream's default format (a flag as 1 or 0; a text escaped and
  // capped, as it comes from the client).
  template <class E, class ARG>
  kor::vux::future<std::string> Post(const char* debugText, const ARG& argument) {
    if (debugText != nullptr) LOG4CPLUS_DEBUG(Unit::Logger(), debugText << qe::logtext::LogArg(argument));
    return Send(std::make_shared<E>(argument));
  }

 private:
  template <class E>
  kor::vux::future<std::string> Send(std::shared_ptr<E> event) {
    // The future first: once posted, the event may be handled (and
    // answered) on the state-machine thread at any moment. An event that
    // cannot be queued is released, its promise breaks, and the client
    // receives an error reply.
    kor::vux::future<std::string> reply = event->GetPayload().GetReplyFuture();
    m_sm.PostEvent(std::move(event));
    return reply;
  }

  pov::SMAdapter& m_sm;
};

}  // namespace qe::unitctr
