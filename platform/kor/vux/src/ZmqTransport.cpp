// "yrk.ps://HOST:PORT/PATH": publish/subscribe over ZeroMQ. A publisher binds
// a PUB socket on tcp://HOST:PORT (publishers of one process share the socket
// of an endpoint), subscribers connect a SUB socket and filter on PATH.
//
// Every sample is one message of three frames: the topic (PATH), the type
// name ("qeif::TrackSv") and the sample's Protocol Buffers encoding, so any
// ZeroMQ client with the interface's .proto files can read the topics.
#include <kor/vux/UriParts.hpp>
#include <kor/vux/Vux.hpp>

#include "Limits.hpp"
#include "ThreadedSubscription.hpp"
#include "Transports.hpp"

#include <zmq.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace kor::vux {

namespace {

zmq::context_t& context() {
    // Never terminated: terminating waits for every socket, and sockets may
    // still be open in objects that static destruction has not reached.
    static zmq::context_t* ctx = new zmq::context_t(1);
    return *ctx;
}

struct Endpoint {
    std::string tcp;    // "tcp://127.0.0.1:12345", for connecting
    std::string bind;   // the same for binding: ZeroMQ binds addresses and interfaces, not host names
    std::string topic;  // "/alt_sv"
};

Endpoint endpointOf(const Uri& uri) {
    const UriParts parts = UriParts::parse(uri.string());
    if (parts.host.empty() || parts.port < 0) {
        throw VuxException("Address needs a host and a port: " + uri.string());
    }
    const bool v6 = parts.host.find(':') != std::string::npos;
    Endpoint e;
    e.tcp = "tcp://" + (v6 ? "[" + parts.host + "]" : parts.host) + ":" + std::to_string(parts.port);
    e.bind = parts.host == "localhost" ? "tcp://127.0.0.1:" + std::to_string(parts.port) : e.tcp;
    e.topic = parts.path;
    if (e.topic.size() > detail::kMaxNameBytes) {
        throw VuxException("Topic path too long: " + uri.string());
    }
    return e;
}

int intProperty(const Properties& properties, const std::string& key, int fallback) {
    const auto it = properties.find(key);
    if (it == properties.end()) {
        return fallback;
    }
    int value = 0;
    const char* begin = it->second.data();
    const char* end = begin + it->second.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || value < 0) {
        throw VuxException("Property " + key + " is not a non-negative integer: " + it->second);
    }
    return value;
}

// Queue limit of the sockets, in messages. ZeroMQ's flow control between a
// PUB and a SUB socket can hold messages back for good when both queues are
// small and the publisher sends in bursts (seen at 1000 with a few hundred
// messages in flight), so the limit never goes below 10000.
int hwmOf(const ps::qos::QoS& qos) {
    constexpr std::size_t kMinimum = 10000;
    constexpr std::size_t kMaximum = 1000000;
    return static_cast<int>(std::clamp(qos.getDepth(), kMinimum, kMaximum));
}

// One bound PUB socket, shared by the publishers of an endpoint.
class PubSocket {
public:
    // Binds `endpoint`. A port still held by a socket of this process that
    // ZeroMQ closes in the background is tried again until `inUseUntil`.
    PubSocket(const std::string& endpoint, int hwm, std::chrono::steady_clock::time_point inUseUntil)
        : socket_(context(), zmq::socket_type::pub) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::sndhwm, hwm);
        for (;;) {
            try {
                socket_.bind(endpoint);
                return;
            } catch (const zmq::error_t& e) {
                if (e.num() != EADDRINUSE || std::chrono::steady_clock::now() >= inUseUntil) {
                    throw VuxException("Cannot bind " + endpoint + ": " + e.what());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void send(const std::string& topic, const char* type, const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        // PUB sockets never block: at the high-water mark the message is dropped.
        socket_.send(zmq::const_buffer(topic.data(), topic.size()), zmq::send_flags::sndmore);
        socket_.send(zmq::const_buffer(type, std::char_traits<char>::length(type)), zmq::send_flags::sndmore);
        socket_.send(zmq::const_buffer(payload.data(), payload.size()), zmq::send_flags::dontwait);
    }

private:
    std::mutex mutex_;
    zmq::socket_t socket_;
};

class PubSocketRegistry {
public:
    static PubSocketRegistry& instance() {
        static PubSocketRegistry* registry = new PubSocketRegistry();
        return *registry;
    }

    // The socket bound on `endpoint`, binding it when nobody holds it;
    // `bound` tells whether this call did the binding.
    std::shared_ptr<PubSocket> acquire(const std::string& endpoint, int hwm, bool& bound) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto existing = sockets_[endpoint].lock()) {
            bound = false;
            return existing;
        }
        // ZeroMQ closes a socket's listener in its own thread after the
        // socket is gone: a port this process released a moment ago may be
        // held for a while yet.
        const auto released = released_.find(endpoint);
        const auto inUseUntil = released == released_.end() ? std::chrono::steady_clock::time_point{}
                                                             : released->second + kReleaseTime;
        std::shared_ptr<PubSocket> socket(new PubSocket(endpoint, hwm, inUseUntil), [this, endpoint](PubSocket* p) {
            delete p;
            std::lock_guard<std::mutex> lock(mutex_);
            released_[endpoint] = std::chrono::steady_clock::now();
        });
        sockets_[endpoint] = socket;
        bound = true;
        return socket;
    }

private:
    // How long a released port may stay held by ZeroMQ's background close
    // (microseconds on an idle machine; generous for a loaded one).
    static constexpr std::chrono::seconds kReleaseTime{5};

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<PubSocket>> sockets_;
    std::map<std::string, std::chrono::steady_clock::time_point> released_;
};

class ZmqPublisherChannel final : public ps::PublisherChannel {
public:
    ZmqPublisherChannel(const TypeSupport& support, std::shared_ptr<PubSocket> socket, std::string topic)
        : support_(support), socket_(std::move(socket)), topic_(std::move(topic)) {}

    void publish(const void* sample, std::chrono::nanoseconds) override {
        thread_local std::string buffer;
        buffer.clear();
        if (!support_.encode(sample, buffer)) {
            throw VuxException(std::string("Cannot encode a sample of ") + support_.name());
        }
        try {
            socket_->send(topic_, support_.name(), buffer);
        } catch (const zmq::error_t& e) {
            throw VuxException(std::string("Cannot publish on ") + topic_ + ": " + e.what());
        }
    }

private:
    const TypeSupport& support_;
    std::shared_ptr<PubSocket> socket_;
    std::string topic_;
};

class ZmqWorker final : public detail::SubscriptionWorker {
public:
    ZmqWorker(ps::DeliverFn deliver, const TypeSupport& support, const Endpoint& endpoint, int hwm)
        : SubscriptionWorker(std::move(deliver)),
          support_(support),
          topic_(endpoint.topic),
          socket_(context(), zmq::socket_type::sub) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvhwm, hwm);
        socket_.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(detail::kMaxMessageBytes));
        socket_.set(zmq::sockopt::subscribe, topic_);
        try {
            socket_.connect(endpoint.tcp);
        } catch (const zmq::error_t& e) {
            throw VuxException("Cannot connect " + endpoint.tcp + ": " + e.what());
        }
    }

    void run() override {
        zmq::pollitem_t item{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
        while (!stopRequested()) {
            try {
                // The timeout bounds how long a cancel waits for this thread.
                if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) <= 0) {
                    continue;
                }
                while (!stopRequested() && receiveOne()) {
                }
            } catch (const zmq::error_t&) {
                // An interrupted poll or receive: try again.
            }
        }
    }

private:
    // Reads one whole message without waiting; false when none is queued.
    bool receiveOne() {
        zmq::message_t frames[3];
        std::size_t count = 0;
        bool more = true;
        while (more) {
            zmq::message_t part;
            const auto got = socket_.recv(part, count == 0 ? zmq::recv_flags::dontwait : zmq::recv_flags::none);
            if (!got) {
                return false;
            }
            more = part.more();
            if (count < 3) {
                frames[count] = std::move(part);
            }
            ++count;
        }
        // The SUB filter matches prefixes: "/alt_sv" also lets "/alt_sv2" in.
        if (frames[0].size() != topic_.size() || frames[0].to_string_view() != topic_) {
            return true;
        }
        if (count != 3) {
            handOver(nullptr, "malformed message: " + std::to_string(count) + " frames instead of 3");
            return true;
        }
        if (frames[1].to_string_view() != support_.name()) {
            const std::string_view type = frames[1].to_string_view();
            handOver(nullptr, "sample of type " +
                                  std::string(type.substr(0, std::min<std::size_t>(type.size(), 128))) +
                                  " on a subscription of " + support_.name());
            return true;
        }
        if (frames[2].size() > detail::kMaxSampleBytes) {
            handOver(nullptr, "sample of " + std::to_string(frames[2].size()) + " bytes exceeds the limit");
            return true;
        }
        std::shared_ptr<void> sample = support_.decode(frames[2].data(), frames[2].size());
        if (!sample) {
            handOver(nullptr, std::string("cannot decode a sample of ") + support_.name());
            return true;
        }
        handOver(std::move(sample), {});
        return true;
    }

    const TypeSupport& support_;
    std::string topic_;
    zmq::socket_t socket_;
};

class ZmqSubscriberChannel final : public ps::SubscriberChannel {
public:
    ZmqSubscriberChannel(const TypeSupport& support, Endpoint endpoint, int hwm)
        : support_(support), endpoint_(std::move(endpoint)), hwm_(hwm) {}

    std::unique_ptr<ps::Subscription> subscribe(ps::DeliverFn deliver) override {
        auto worker = std::make_shared<ZmqWorker>(std::move(deliver), support_, endpoint_, hwm_);
        return std::make_unique<detail::ThreadedSubscription>(std::move(worker));
    }

private:
    const TypeSupport& support_;
    Endpoint endpoint_;
    int hwm_;
};

class YrkPsVux final : public Vux {
public:
    using Vux::Vux;

    std::unique_ptr<ps::PublisherChannel> createPublisherChannel(const TypeSupport& support, const Uri& uri,
                                                                 const ps::qos::QoS& qos,
                                                                 const Properties& properties) override {
        const Endpoint endpoint = endpointOf(uri);
        const int delayMs = intProperty(properties, "yrk.ps.slowJoinerDelayMs", 0);
        bool bound = false;
        auto socket = PubSocketRegistry::instance().acquire(endpoint.bind, hwmOf(qos), bound);
        if (bound && delayMs > 0) {
            // Subscribers that connect right after the bind would miss the
            // first samples; give them time to join.
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        return std::make_unique<ZmqPublisherChannel>(support, std::move(socket), endpoint.topic);
    }

    std::unique_ptr<ps::SubscriberChannel> createSubscriberChannel(const TypeSupport& support, const Uri& uri,
                                                                   const ps::qos::QoS& qos,
                                                                   const Properties&) override {
        return std::make_unique<ZmqSubscriberChannel>(support, endpointOf(uri), hwmOf(qos));
    }
};

}  // namespace

std::shared_ptr<Vux> makeYrkPsVux(const std::string& name, const Properties& properties) {
    return std::make_shared<YrkPsVux>(name, properties);
}

}  // namespace kor::vux
