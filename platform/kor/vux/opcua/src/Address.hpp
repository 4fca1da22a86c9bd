#pragma once
// "opc.ps://HOST:PORT/#NS,ID;NS,ID..." split into the OPC UA endpoint and the
// nodes to read.

#include "Codec.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kor::vux::opcua {

struct Address {
    std::string host;         // never empty: 127.0.0.1 by default
    int port = 4840;
    std::string endpointUrl;  // "opc.tcp://HOST:PORT/PATH"
    std::string redacted;     // the address text without user information, for messages
    std::vector<wire::NodeId> nodes;
};

// The address text with any user information ("user:password@") removed.
std::string redactAddress(std::string_view text);

// Throws VuxException (its text never carries user information) for an
// address of another scheme, a bad port, or an empty or malformed list of
// nodes. Each entry is "NS,ID": a numeric NodeId when ID is all digits (and
// fits 32 bits), else a string NodeId.
Address parseAddress(std::string_view text);

}  // namespace kor::vux::opcua
