#pragma once
// The Redis server a benchmark writes to: QE_REDIS_HOST and QE_REDIS_PORT,
// by default 127.0.0.1:6379, as "host:port".
#include <cstdlib>
#include <string>

namespace qe::bench {

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

inline const std::string& RedisServer() {
  static const std::string server = EnvOr("QE_REDIS_HOST", "127.0.0.1") + ":" + EnvOr("QE_REDIS_PORT", "6379");
  return server;
}

}  // namespace qe::bench
