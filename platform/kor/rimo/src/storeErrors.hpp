// Translation of Redis failures into the client's exceptions: a time-out is
// the middleware's time-out, everything else a storage error.
#pragma once

#include <kor/vux/VuxException.hpp>
#include <tixRimoException.hpp>

#include "kor/rimo/redisClient.hpp"

namespace kor::rimo {

[[noreturn]] inline void ThrowStoreError(const redis::RedisError& e, const char* what, const std::string& path) {
    const std::string text = std::string("cannot ") + what + (path.empty() ? "" : " " + path) + ": " + e.what();
    if (e.kind() == redis::ErrorKind::Timeout) throw kor::vux::TimeoutException(text);
    TIX_THROW(TixRimoStorageError, text);
}

}  // namespace kor::rimo
