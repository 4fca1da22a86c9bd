#pragma once

#include <network/uri.hpp>

namespace kor::vux {
// Every address of the middleware, the live-value database and the
// configuration service is one of these.
using Uri = network::uri;
}  // namespace kor::vux
