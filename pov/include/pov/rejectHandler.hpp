#pragma once
// The default reply to a refused request event, and its registration with
// the state-machine adapter.
//
// A request event class E (base pov::AnyEvent) has a member type payload_t
// (a pov::tix::Request) and gives its payload through GetPayload() (or a
// public member `payload`). Its id text is E::ID when E has one, otherwise
// the last two parts of its class name joined by a point
// (TrackCtrEvents::Preset gives "TrackCtrEvents.Preset").
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pov/Logger.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/sourceBaseName.hpp>

namespace pov {
namespace event_detail {

template <typename E>
const typename E::payload_t& PayloadOf(const E& event) {
  if constexpr (requires { event.GetPayload(); }) {
    // A payload returned by value would be gone before the caller uses it.
    static_assert(std::is_lvalue_reference_v<decltype(event.GetPayload())>,
                  "GetPayload() of a request event must return a reference");
    return event.GetPayload();
  } else {
    return event.payload;
  }
}

template <typename E>
std::string EventIdOf() {
  if constexpr (requires { E::ID; }) {
    return std::string(E::ID);
  } else {
    const std::string name = boost::core::demangle(typeid(E).name());
    const auto last = name.rfind("::");
    if (last == std::string::npos) {
      return name;
    }
    const auto before = last == 0 ? std::string::npos : name.rfind("::", last - 1);
    const std::string ns = before == std::string::npos ? name.substr(0, last) : name.substr(before + 2, last - before - 2);
    return ns + "." + name.substr(last + 2);
  }
}

}  // namespace event_detail

// The entry record of the framework's templates: source file, function, line.
#define POV_TRACE_ENTRY() \
  LOG4CPLUS_TRACE(::pov::GetLogger(), ::pov::SourceBaseName(__FILE__) << " " << __func__ << " " << __LINE__)

// Answers a refused request event of class E with "Request rejected in state "
// followed by `state`. An event of another class (a class derived from E
// included) is logged at ERROR with its id and " has no associated request!"
// and gets no reply.
template <typename E>
void DefaultRequestRejectHandler(const AnyEvent& event, const std::string& state) {
  POV_TRACE_ENTRY();
  if (typeid(event) == typeid(E)) {
    event_detail::PayloadOf(static_cast<const E&>(event)).SetReplyValue("Request rejected in state " + state);
  } else {
    LOG4CPLUS_ERROR(GetLogger(), event.GetId() << " has no associated request!");
  }
}

template <typename E>
void SMAdapter::RegisterDefaultRequestRejectHandler() {
  POV_TRACE_ENTRY();
  const std::string id = event_detail::EventIdOf<E>();
  LOG4CPLUS_DEBUG(GetLogger(), "Registering reject handler for event: " << id);
  RegisterRejectHandler(id, std::function<void(const AnyEvent&, const std::string&)>(
                                [](const AnyEvent& event, const std::string& state) {
                                  DefaultRequestRejectHandler<E>(event, state);
                                }));
}

}  // namespace pov
