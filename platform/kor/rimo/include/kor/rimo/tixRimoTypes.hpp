#pragma once

// Codes of the live-value database client library that the client's callers
// pass through: qualities, data locations, publication message types,
// announcement channel types and the opaque creation context.

#include <cstdint>
#include <string>

#include <kor/common/TixBasicDataType.hpp>

namespace kor::rimo {

// Quality of a stored value. 0 for ordinary writes; 2 for the metadata
// default that a new point starts with.
enum class TixRimoDpQuality : std::uint8_t {
    Good = 0,
    Uncertain = 1,
    Initial = 2,
    Bad = 3,
};

// Where a point's value is held.
enum class TixRimoDataLocation : std::uint8_t {
    DefaultDataSource = 0,
    ExternalTarget = 1,
};

// Type of a message published on a point's announcement channel.
enum class TixRimoPublishMessageType : std::uint8_t {
    Value = 0,                      // value written without calc node quality evaluation
    ValueWithQualityEvaluation = 1, // value written with calc node quality evaluation
    Notification = 4,               // the value is not sent
};

struct TixRimoSubscriptionChannel {
    enum class ChannelType : int {
        Value = 0,
        Creation = 1,   // a point was created
        Metadata = 2,   // a point switched its metadata instance
    };
};

// Passed unchanged from the access point to the configuration write and the
// provider's create operation.
struct TixRimoDpCreateContext {
    std::string creator;   // who creates: the process, for the description
};

}  // namespace kor::rimo
