#pragma once
// The payload of a request event: the command's argument and a shared
// promise of its reply. Copies share both, so whichever copy of an event
// the replying code holds, the reply reaches the one future that the
// command implementation handed to the middleware. A request released
// without a reply breaks its promise: the client gets an error reply.
#include <charconv>
#include <exception>
#include <stdexcept>
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/vux/Future.hpp>
#include <pov/Assert.hpp>
#include <pov/Logger.hpp>
#include <pov/rejectHandler.hpp>
#include <povExceptionHelper.hpp>

namespace pov::tix {
namespace request_detail {

template <typename REP_TYPE>
void SetValue(boost::promise<REP_TYPE>& promise, const REP_TYPE& value) {
  try {
    promise.set_value(value);
  } catch (const boost::promise_already_satisfied&) {
    LOG4CPLUS_ERROR(GetLogger(), "Reply or Exception was already sent.");
    int ignored = 0;
    throw CreateExceptionObject<pov::Exception, int>(ignored, __FILE__, __LINE__, "SetReplyValue",
                                                     "Reply or Exception was already sent.");
  }
}

template <typename REP_TYPE>
void SetError(boost::promise<REP_TYPE>& promise, const std::string& text) {
  try {
    promise.set_exception(boost::copy_exception(std::runtime_error(text)));
  } catch (const boost::promise_already_satisfied&) {
    LOG4CPLUS_ERROR(GetLogger(), "Reply or Exception was already sent.");
    int ignored = 0;
    throw CreateExceptionObject<pov::Exception, int>(ignored, __FILE__, __LINE__, "SetReplyError",
                                                     "Reply or Exception was already sent.");
  }
}

}  // namespace request_detail

// A request's argument as the operator's record shows it, in the client's
// (qeCmd's) form: a number as the shortest text that reads back the same, a
// flag as true or false, a text as it is, an interface object as its
// NAME=VALUE fields (an ArgumentText of its own namespace, found by its
// type). The line that carries it escapes and caps it.
inline std::string ArgumentText(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}
inline std::string ArgumentText(bool value) { return value ? "true" : "false"; }
inline std::string ArgumentText(const std::string& value) { return value; }
template <typename T>
std::string ArgumentText(const std::shared_ptr<T>& value) {
  return value ? ArgumentText(*value) : std::string("(none)");
}

// The part every request shares: the promise.
template <typename REP_TYPE>
class RequestReply {
 public:
  RequestReply() : m_promise(std::make_shared<boost::promise<REP_TYPE>>()) {}

  // The reply's future; a request gives it out once.
  kor::vux::future<REP_TYPE> GetReplyFuture() const {
    POV_TRACE_ENTRY();
    pov::Assert(static_cast<bool>(m_promise), __FILE__, __func__, __LINE__);
    return m_promise->get_future();
  }

  // Stores the reply. A second reply (or a reply after an error) logs ERROR
  // "Reply or Exception was already sent." and throws pov::Exception; the
  // first one stands.
  void SetReplyValue(const REP_TYPE& value) const {
    POV_TRACE_ENTRY();
    pov::Assert(static_cast<bool>(m_promise), __FILE__, __func__, __LINE__);
    request_detail::SetValue(*m_promise, value);
  }

  // Answers with an error: the future throws std::runtime_error(text), and
  // the client receives an error reply with that text. Same rule as
  // SetReplyValue for a second answer.
  void SetReplyError(const std::string& text) const {
    POV_TRACE_ENTRY();
    pov::Assert(static_cast<bool>(m_promise), __FILE__, __func__, __LINE__);
    request_detail::SetError(*m_promise, text);
  }

 private:
  std::shared_ptr<boost::promise<REP_TYPE>> m_promise;
};

// REQ_TYPE: a shared pointer to an interface data object, or a plain value
// (double, std::string, bool); void for commands without argument.
template <typename REP_TYPE, typename REQ_TYPE>
class Request : public RequestReply<REP_TYPE> {
 public:
  explicit Request(const REQ_TYPE& request) : m_request(request) { POV_TRACE_ENTRY(); }

  const REQ_TYPE& GetRequestPayload() const {
    POV_TRACE_ENTRY();
    return m_request;
  }

  // The argument as the operator's record shows it (ArgumentText above).
  std::string ArgumentText() const { return pov::tix::ArgumentText(m_request); }

 private:
  REQ_TYPE m_request;
};

template <typename REP_TYPE>
class Request<REP_TYPE, void> : public RequestReply<REP_TYPE> {
 public:
  Request() { POV_TRACE_ENTRY(); }

  // No argument: an empty text.
  std::string ArgumentText() const { return std::string(); }
};

}  // namespace pov::tix
