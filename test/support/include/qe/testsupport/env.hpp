#pragma once
// Small helpers of tests that talk to outside things: environment settings,
// names no other run uses, and free loopback ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace qe::testsupport {

// The value of environment variable `name`; `fallback` when unset or empty.
inline std::string envOr(const char* name, const std::string& fallback = std::string()) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// "<pid>-<random>": a tag for names (keys, paths) that parallel runs must
// not share.
inline std::string uniqueTag() {
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

// A TCP port on the loopback interface that nobody listens on right now.
inline std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  const auto port = static_cast<std::uint16_t>(ntohs(addr.sin_port));
  ::close(fd);
  return port;
}

}  // namespace qe::testsupport
