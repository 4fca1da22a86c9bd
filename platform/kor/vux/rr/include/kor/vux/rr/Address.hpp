#pragma once
// "yrk.rr://HOST:PORT/" split into the host and port to bind or connect.
// Header-only and free of dependencies, so that the configuration load can
// refuse an address the server would refuse, with the same reason.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace kor::vux::rr {

struct Address {
    std::string host; // never empty: "127.0.0.1" by default
    int port = 0;     // 0: any free port (server only)
    std::string bindEndpoint() const { return "tcp://" + host + ":" + (port == 0 ? std::string("*") : std::to_string(port)); }
    std::string connectEndpoint() const { return "tcp://" + host + ":" + std::to_string(port); }
};

// The address `text` names, or none with the reason in `why`. The whole text
// must be the address: nothing may follow "HOST:PORT" but one "/"; a path,
// query or fragment, a blank, a control character or user information is
// refused.
inline std::optional<Address> parseAddress(std::string_view text, std::string& why) {
    auto fail = [&](const char* reason) -> std::optional<Address> {
        why = reason;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7F) {
            std::string ignored;
            return fail(parseAddress(text.substr(0, i), ignored) ? "text after the address"
                                                                 : "blank or control character in the address");
        }
    }
    static constexpr std::string_view scheme = "yrk.rr://";
    if (text.substr(0, scheme.size()) != scheme) return fail("expected yrk.rr://HOST:PORT/");
    const std::string_view rest = text.substr(scheme.size());
    const std::size_t slash = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed");
    Address a;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("unterminated IPv6 address");
        a.host = std::string(authority.substr(0, close + 1));
        if (close + 1 >= authority.size() || authority[close + 1] != ':') return fail("missing port");
        portText = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) return fail("missing port");
        a.host = std::string(authority.substr(0, colon));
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
    if (slash != std::string_view::npos && rest.substr(slash) != "/") {
        return fail("a request/reply address has no path, query or fragment (expected yrk.rr://HOST:PORT/)");
    }
    return a;
}

} // namespace kor::vux::rr
