/*
 * Splits an address into scheme, host, port, path, query and fragment, throwing VuxException for a
 * missing or malformed scheme, an unterminated bracketed host or a bad port. The fragment is cut
 * off first, then the query. Host and port are read only when "//" follows the scheme; otherwise
 * the whole remainder becomes the path.
 */
#include <kor/vux/UriParts.hpp>

#include <kor/vux/VuxException.hpp>

#include <cctype>

namespace kor::vux {

namespace {

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

UriParts UriParts::parse(std::string_view text) {
    UriParts parts;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw VuxException("Address has no scheme: " + std::string(text));
    }
    for (std::size_t i = 0; i < colon; ++i) {
        // The scheme must start with a letter and use only letters, digits, '+', '-' and '.', so
        // "1x:..." and "a_b:..." are rejected.
        if (!isSchemeChar(text[i]) || (i == 0 && std::isalpha(static_cast<unsigned char>(text[i])) == 0)) {
            throw VuxException("Address has an invalid scheme: " + std::string(text));
        }
    }
    parts.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // User information up to the last '@' is discarded.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        std::string_view portText;
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) {
                throw VuxException("Address has an unterminated IPv6 host: " + std::string(text));
            }
            parts.host = std::string(authority.substr(1, close - 1));
            authority.remove_prefix(close + 1);
            if (!authority.empty()) {
                if (authority.front() != ':') {
                    throw VuxException("Address has an invalid host: " + std::string(text));
                }
                portText = authority.substr(1);
            }
        } else {
            const auto portColon = authority.rfind(':');
            parts.host = std::string(authority.substr(0, portColon));
            if (portColon != std::string_view::npos) {
                portText = authority.substr(portColon + 1);
            }
        }
        if (!portText.empty()) {
            // Port text longer than five characters is rejected before the digit loop, which keeps
            // the value within int; anything up to 99999 is then checked against 65535. An empty
            // port text, as in "h:", leaves port unchanged.
            if (portText.size() > 5) {
                throw VuxException("Address has an invalid port: " + std::string(text));
            }
            int port = 0;
            for (char c : portText) {
                if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
                    throw VuxException("Address has an invalid port: " + std::string(text));
                }
                port = port * 10 + (c - '0');
            }
            if (port > 65535) {
                throw VuxException("Address has an invalid port: " + std::string(text));
            }
            parts.port = port;
        }
    }
    parts.path = std::string(rest);
    return parts;
}

std::string UriParts::family() const {
    return scheme.substr(0, scheme.find('.'));
}

}  // namespace kor::vux
