#include <pov/StdEvents.hpp>

#include <algorithm>
#include <iterator>

#include <pov/SMAdapter.hpp>
#include <pov/rejectHandler.hpp>

#include <log4cplus/loggingmacros.h>
#include <log4cplus/loglevel.h>

namespace pov::tix {

namespace {

template <typename E, typename... A>
kor::vux::future<std::string> Post(pov::SMAdapter& sm, const A&... argument) {
  auto event = std::make_shared<E>(argument...);
  auto future = event->GetPayload().GetReplyFuture();
  // A refused post releases the event: its promise breaks and the client
  // gets an error reply.
  sm.PostEvent(std::move(event));
  return future;
}

// Checked by name here: the logging library's own parser reports unknown
// names on standard error, and a level text comes from outside.
bool IsLogLevel(const std::string& text) {
  static const char* const kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
  return std::find(std::begin(kLevels), std::end(kLevels), text) != std::end(kLevels);
}

}  // namespace

StdCmdsImpl::StdCmdsImpl(pov::SMAdapter& sm) : m_sm(sm) { POV_TRACE_ENTRY(); }

StdCmdsImpl::~StdCmdsImpl() { POV_TRACE_ENTRY(); }

kor::vux::future<std::string> StdCmdsImpl::rrDispatch(const std::string& operation,
                                                      const kor::vux::rr::Arguments& arguments) {
  try {
    return Dispatch(operation, arguments);
  } catch (const std::exception& e) {
    // Refused before it became an event: recorded like every refused
    // command, then the error reply.
    RecordRefusal(m_sm.RecordLogger(),
                  RefusedCommand{operation, kor::vux::rr::describe(arguments), m_sm.GetState(), e.what()});
    throw;
  }
}

kor::vux::future<std::string> StdCmdsImpl::Dispatch(const std::string& operation,
                                                    const kor::vux::rr::Arguments& arguments) {
  using kor::vux::rr::ArgumentError;
  static const char* const kOperations[] = {"Init",      "Enable",    "Disable",     "Reset",     "Exit",
                                            "GetState",  "GetStatus", "SetLogLevel", "GetVersion"};
  if (std::find(std::begin(kOperations), std::end(kOperations), operation) == std::end(kOperations)) {
    throw kor::vux::rr::UnknownOperation(operation);
  }
  if (operation == "SetLogLevel") {
    arguments.expectCount(1);
    const std::string& text = arguments.text(0);
    const auto equals = text.find('=');
    const std::string level = equals == std::string::npos ? text : text.substr(equals + 1);
    if (equals == 0 || !IsLogLevel(level)) {
      throw ArgumentError("argument 1: expected LEVEL or LOGGER=LEVEL (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF)");
    }
    // Only loggers that exist: a request never creates one.
    if (equals != std::string::npos && !log4cplus::Logger::exists(text.substr(0, equals))) {
      throw ArgumentError("argument 1: no logger of that name");
    }
    return Post<StdEvents::SetLogLevel>(m_sm, text);
  }
  arguments.expectCount(0);
  if (operation == "Init") return Post<StdEvents::Init>(m_sm);
  if (operation == "Enable") return Post<StdEvents::Enable>(m_sm);
  if (operation == "Disable") return Post<StdEvents::Disable>(m_sm);
  if (operation == "Reset") return Post<StdEvents::Reset>(m_sm);
  if (operation == "Exit") return Post<StdEvents::Exit>(m_sm);
  if (operation == "GetState") return Post<StdEvents::GetState>(m_sm);
  if (operation == "GetStatus") return Post<StdEvents::GetStatus>(m_sm);
  if (operation == "GetVersion") return Post<StdEvents::GetVersion>(m_sm);
  throw kor::vux::rr::UnknownOperation(operation);
}

}  // namespace pov::tix
