/*
 * Turns a data-access address into the OPC UA endpoint and the list of nodes to read. parseAddress
 * first strips user information, then reads scheme, host and port from the URI parts and builds
 * the opc.tcp endpoint URL from them. It then percent-decodes the fragment and splits it into
 * "NS,ID" entries on ';'. Every failure is a VuxException built from the redacted text.
 */
#include "Address.hpp"

#include <kor/vux/UriParts.hpp>
#include <kor/vux/VuxException.hpp>
#include <qe/logtext/LogText.hpp>

#include <cctype>

namespace kor::vux::opcua {

namespace {

// A 65th entry is rejected once it has been appended.
constexpr std::size_t kMaxNodes = 64;
constexpr std::size_t kMaxIdLength = 1024;

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string redactAddress(std::string_view text) { return qe::logtext::WithoutUserInfo(text); }

Address parseAddress(std::string_view text) {
    Address a;
    a.redacted = redactAddress(text);
    // Messages quote only the redacted text, so no password reaches an exception.
    auto fail = [&](const std::string& why) -> VuxException {
        return VuxException("opc.ps: invalid address \"" + a.redacted + "\": " + why);
    };
    UriParts parts;
    try {
        // The redacted text is parsed, so user information can never become part of the host.
        parts = UriParts::parse(a.redacted);
    } catch (const VuxException&) {
        throw fail("not an address");
    }
    if (parts.scheme != "opc.ps" && parts.scheme != "opc.tcp") throw fail("expected opc.ps://HOST:PORT/#NS,ID;...");
    a.host = parts.host.empty() ? "127.0.0.1" : parts.host;
    if (parts.port == 0) throw fail("port 0");
    // A 0 port was rejected above, so any other port the URI parts report (a negative one) leaves
    // the default 4840.
    if (parts.port > 0) a.port = parts.port;
    const bool ipv6 = a.host.find(':') != std::string::npos;
    a.endpointUrl = "opc.tcp://" + (ipv6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port) +
                    (parts.path.empty() ? "/" : parts.path);

    const std::string fragment = percentDecode(parts.fragment);
    std::size_t pos = 0;
    // Using <= lets the last entry (with no ';' after it) be read. Empty entries, such as those
    // from ";;" or a trailing ';', are skipped.
    while (pos <= fragment.size()) {
        const std::size_t end = std::min(fragment.find(';', pos), fragment.size());
        const std::string_view entry = trim(std::string_view(fragment).substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) continue;
        const std::size_t comma = entry.find(',');
        if (comma == std::string_view::npos) throw fail("attribute \"" + std::string(entry) + "\" is not NS,ID");
        const std::string_view nsText = trim(entry.substr(0, comma));
        const std::string_view id = trim(entry.substr(comma + 1));
        // The digit and length checks come first, so stoul never sees text that would make it
        // throw.
        if (!allDigits(nsText) || nsText.size() > 5 || std::stoul(std::string(nsText)) > 0xFFFF) {
            throw fail("attribute \"" + std::string(entry) + "\" has an invalid namespace index");
        }
        if (id.empty()) throw fail("attribute \"" + std::string(entry) + "\" has no identifier");
        if (id.size() > kMaxIdLength) throw fail("attribute identifier longer than 1024 characters");
        const auto ns = static_cast<std::uint16_t>(std::stoul(std::string(nsText)));
        // Example: "0,85" is numeric NodeId 85. "0,4294967296" exceeds 32 bits and "2,Temp" has
        // letters, so both become string NodeIds.
        if (allDigits(id) && id.size() <= 10 && std::stoull(std::string(id)) <= 0xFFFFFFFFull) {
            a.nodes.push_back(wire::NodeId::num(ns, static_cast<std::uint32_t>(std::stoull(std::string(id)))));
        } else {
            a.nodes.push_back(wire::NodeId::str(ns, std::string(id)));
        }
        if (a.nodes.size() > kMaxNodes) throw fail("more than 64 attributes");
    }
    if (a.nodes.empty()) throw fail("no attributes to read (expected #NS,ID;...)");
    return a;
}

}  // namespace kor::vux::opcua
