#pragma once
// The standard command service "StdCmds" and its events. Each operation
// posts "StdEvents.<Op>" carrying a request; the standard actions reply
// (StdActions.<Op>), or the reject handler when the state refuses it.
#include <memory>
#include <optional>
#include <string>

#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/rr/RrEntity.hpp>
#include <pov/Events.hpp>
#include <pov/tix/request.hpp>

namespace pov {
class SMAdapter;
}

namespace StdEvents {

// An event whose payload is a request of the standard service.
template <typename REQ, const char* NAME>
class StdRequestEvent : public pov::AnyEvent {
 public:
  using payload_t = pov::tix::Request<std::string, REQ>;
  static inline const std::string ID = std::string("StdEvents.") + NAME;

  template <typename... A>
  explicit StdRequestEvent(const A&... argument) : pov::AnyEvent(ID), payload(argument...) {}
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<StdRequestEvent>(*this); }
  std::optional<std::string> RequestArguments() const override { return payload.ArgumentText(); }
  const payload_t& GetPayload() const { return payload; }

  payload_t payload;
};

namespace names {
inline constexpr char Init[] = "Init";
inline constexpr char Enable[] = "Enable";
inline constexpr char Disable[] = "Disable";
inline constexpr char Reset[] = "Reset";
inline constexpr char Exit[] = "Exit";
inline constexpr char GetState[] = "GetState";
inline constexpr char GetStatus[] = "GetStatus";
inline constexpr char SetLogLevel[] = "SetLogLevel";
inline constexpr char GetVersion[] = "GetVersion";
}  // namespace names

using Init = StdRequestEvent<void, names::Init>;
using Enable = StdRequestEvent<void, names::Enable>;
using Disable = StdRequestEvent<void, names::Disable>;
using Reset = StdRequestEvent<void, names::Reset>;
using Exit = StdRequestEvent<void, names::Exit>;
using GetState = StdRequestEvent<void, names::GetState>;
using GetStatus = StdRequestEvent<void, names::GetStatus>;
// Argument: "LEVEL" (the root logger) or "LOGGER=LEVEL".
using SetLogLevel = StdRequestEvent<std::string, names::SetLogLevel>;
using GetVersion = StdRequestEvent<void, names::GetVersion>;

}  // namespace StdEvents

namespace pov::tix {

// The "StdCmds" service: Init, Enable, Disable, Reset, Exit, GetState,
// GetStatus, GetVersion (no argument) and SetLogLevel (one text: "LEVEL" or
// "LOGGER=LEVEL"; an unknown level is an error reply at once).
class StdCmdsImpl : public virtual kor::vux::rr::RrEntity {
 public:
  static inline const std::string SERVICE_NAME = "StdCmds";

  explicit StdCmdsImpl(pov::SMAdapter& sm);
  ~StdCmdsImpl() override;

  // A request that does not fit (an unknown operation, a wrong argument
  // count, an unknown log level or logger) is refused with an error reply,
  // after it is handed to the refusal record (pov::RecordRefusal, pov/SMAdapter.hpp).
  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override;

 private:
  kor::vux::future<std::string> Dispatch(const std::string& operation, const kor::vux::rr::Arguments& arguments);

  pov::SMAdapter& m_sm;
};

}  // namespace pov::tix

template <>
struct kor::vux::VuxTypeTraits<pov::tix::StdCmdsImpl, false> {
  static constexpr const char* name = "stdif::AsyncStdCmds";
  static constexpr const char* libraryName = "pov_app";
};
