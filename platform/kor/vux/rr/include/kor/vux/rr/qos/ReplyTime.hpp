#pragma once
// Quality-of-service values of request/reply clients.

#include <any>
#include <chrono>
#include <optional>

namespace kor::vux::rr::qos {

class QoS {
public:
    virtual ~QoS();
};

// How long a client waits for a reply, in milliseconds. A reply that has not
// arrived by then is a time-out error.
class ReplyTime : public QoS {
public:
    explicit ReplyTime(long milliseconds = 3000);
    ~ReplyTime() override;

    long getValue() const { return milliseconds_; }
    std::chrono::milliseconds get() const { return std::chrono::milliseconds(milliseconds_); }

private:
    long milliseconds_;
};

// The reply time among the QoS values handed to a client creation: a
// ReplyTime, or a std::vector of ReplyTime, of QoS pointers (shared or raw) or
// of std::any holding one of these. Empty when none is there.
std::optional<ReplyTime> findReplyTime(const std::any& qos);

} // namespace kor::vux::rr::qos
