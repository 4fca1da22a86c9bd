#pragma once
// The server side of a request/reply service.

#include <kor/vux/Future.hpp>
#include <kor/vux/rr/Arguments.hpp>

#include <string>

namespace kor::vux::rr {

// Base of every service implementation (virtual base of the interfaces'
// service classes). The server calls rrDispatch on its own thread for each
// request; it must not wait for the reply: it returns the future of the text
// reply, which any thread may complete later.
//
// What the client receives:
//   the future's value              -> an ok reply with that text
//   an exception in the future       -> an error reply with its text
//   a broken promise (no reply set)  -> an error reply "no reply: the request was dropped"
//   rrDispatch throws                -> an error reply with the exception's text
//                                       (UnknownOperation, ArgumentError, ...)
class RrEntity {
public:
    virtual ~RrEntity();
    virtual kor::vux::future<std::string> rrDispatch(const std::string& operation, const Arguments& arguments) = 0;
};

// A future that is ready with `text`.
kor::vux::future<std::string> readyReply(const std::string& text);

} // namespace kor::vux::rr
