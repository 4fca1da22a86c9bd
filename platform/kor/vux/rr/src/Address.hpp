#pragma once
// "yrk.rr://HOST:PORT/" split into the ZeroMQ endpoints to bind and connect.

#include <kor/log/LogText.hpp>
#include <kor/vux/VuxException.hpp>

#include <charconv>
#include <string>

namespace kor::vux::rr::detail {

struct Address {
    std::string host; // never empty: "127.0.0.1" by default
    int port = 0;     // 0: any free port (server only)
    std::string bindEndpoint() const { return "tcp://" + host + ":" + (port == 0 ? std::string("*") : std::to_string(port)); }
    std::string connectEndpoint() const { return "tcp://" + host + ":" + std::to_string(port); }
};

// Throws VuxException "Invalid request/reply address \"...\": <why>", the
// address shown without its user information.
inline Address parseAddress(const std::string& uri) {
    auto fail = [&](const std::string& why) -> Address {
        throw kor::vux::VuxException("Invalid request/reply address \"" + kor::log::WithoutUserInfo(uri) +
                                     "\": " + why);
    };
    static const std::string scheme = "yrk.rr://";
    if (uri.compare(0, scheme.size(), scheme) != 0) return fail("expected yrk.rr://HOST:PORT/");
    std::string rest = uri.substr(scheme.size());
    const std::size_t slash = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, slash);
    if (authority.find('@') != std::string::npos) return fail("user information is not allowed");
    Address a;
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return fail("unterminated IPv6 address");
        a.host = authority.substr(0, close + 1);
        if (close + 1 >= authority.size() || authority[close + 1] != ':') return fail("missing port");
        portText = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string::npos) return fail("missing port");
        a.host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    for (char c : a.host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                        c == ':' || c == '[' || c == ']' || c == '*' || c == '_';
        if (!ok) return fail("invalid host");
    }
    if (a.host.empty() || a.host == "localhost") a.host = "127.0.0.1";
    int port = -1;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port < 0 || port > 65535) {
        return fail("invalid port");
    }
    a.port = port;
    return a;
}

} // namespace kor::vux::rr::detail
