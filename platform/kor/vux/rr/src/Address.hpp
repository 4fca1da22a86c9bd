#pragma once
// The request/reply address (kor/vux/rr/Address.hpp) for the server and the
// client: a refused one is a VuxException.

#include <kor/vux/VuxException.hpp>
#include <kor/vux/rr/Address.hpp>
#include <qe/logtext/LogText.hpp>

#include <string>

namespace kor::vux::rr::detail {

using rr::Address;

// Throws VuxException "Invalid request/reply address \"...\": <why>", the
// address shown without its user information.
inline Address parseAddress(const std::string& uri) {
    std::string why;
    auto address = rr::parseAddress(uri, why);
    if (!address) {
        throw kor::vux::VuxException("Invalid request/reply address \"" + qe::logtext::WithoutUserInfo(uri) +
                                     "\": " + why);
    }
    return *address;
}

} // namespace kor::vux::rr::detail
