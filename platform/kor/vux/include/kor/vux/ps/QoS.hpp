#pragma once

#include <cstddef>
#include <string>

namespace kor::vux::ps::qos {

// Publish/subscribe quality of service. The transports map it onto their
// own settings: reliable delivery and a keep-last history of `depth` samples
// (DDS); `depth` is also the send and receive queue limit of yrk sockets and
// of the in-process transport.
class QoS {
public:
    enum class Reliability { BestEffort, Reliable };

    constexpr QoS() = default;
    constexpr QoS(Reliability reliability, std::size_t depth) : reliability_(reliability), depth_(depth) {}

    constexpr Reliability getReliability() const { return reliability_; }
    constexpr std::size_t getDepth() const { return depth_; }

    bool operator==(const QoS& other) const = default;

    // Reliable, keep the last 1000 samples. Constant-initialised, so it is
    // usable from any static initialiser.
    static const QoS DEFAULT;

private:
    Reliability reliability_ = Reliability::Reliable;
    std::size_t depth_ = 1000;
};

inline constexpr QoS QoS::DEFAULT{};

}  // namespace kor::vux::ps::qos
