#pragma once
// Request/reply client of the "yrk.rr" transport: sends one request at a
// time to "yrk.rr://HOST:PORT/" and waits for its reply up to the reply time.

#include <kor/vux/VuxException.hpp>
#include <kor/vux/rr/Arguments.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace kor::vux::rr {

// An error reply; its text is the server's or the service's.
class RemoteError : public kor::vux::VuxException {
public:
    using VuxException::VuxException;
};

struct Reply {
    enum class Status {
        Ok,      // the service's text reply
        Error,   // the server's or the service's error text
        Timeout  // no reply within the reply time
    };
    Status status = Status::Timeout;
    std::string text;
};

class Client {
public:
    // Throws VuxException for an address that is not "yrk.rr://HOST:PORT/".
    explicit Client(const std::string& uri, qos::ReplyTime replyTime = qos::ReplyTime());
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and waits for its reply. Thread-safe: calls from
    // several threads are served one after the other.
    Reply call(const std::string& service, const std::string& operation, const Arguments& arguments = {});
    Reply call(const std::string& service, const std::string& operation, const Arguments& arguments,
               std::chrono::milliseconds replyTime);

    // The text of an ok reply. An error reply throws RemoteError, a time-out
    // kor::vux::TimeoutException.
    std::string request(const std::string& service, const std::string& operation, const Arguments& arguments = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kor::vux::rr
