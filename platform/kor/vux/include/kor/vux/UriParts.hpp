#pragma once

#include <string>
#include <string_view>

namespace kor::vux {

// The parts of a middleware address that the transports need, split from its
// text. `port` is -1 when the address names none. Throws VuxException for a
// text without "scheme:".
struct UriParts {
    std::string scheme;    // "yrk.ps"
    std::string host;      // "127.0.0.1" (brackets of an IPv6 literal removed)
    int port = -1;         // 0..65535, or -1
    std::string path;      // "/alt_sv" (empty when absent)
    std::string query;     // text after "?", without it
    std::string fragment;  // text after "#", without it

    static UriParts parse(std::string_view text);

    // The part of the scheme before its first '.', e.g. "yrk" for "yrk.ps".
    std::string family() const;
};

}  // namespace kor::vux
