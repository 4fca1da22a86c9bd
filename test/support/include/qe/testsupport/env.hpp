#pragma once
// Small helpers of tests that talk to outside things: environment settings,
// names no other run uses, and free loopback ports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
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

// True when a listening socket could bind `port` on the loopback interface
// now; `port` 0 asks the kernel for one and returns it there.
inline bool bindableLoopbackPort(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (ok) port = ntohs(addr.sin_port);
  return ok;
}

// A socket listening on a free loopback port (`port` gets it), or -1.
inline int listenOnLoopback(int& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

namespace detail {

// The ports this process has handed out, and the lock file it shares with
// the other test processes of the run.
struct PortBook {
  std::mutex mutex;
  std::set<std::uint16_t> given;
  std::string lockPath;
  int lockFd = -1;
};

inline PortBook& portBook() {
  static PortBook book;
  return book;
}

// Takes `port` for this process until it ends: a write lock on byte `port`
// of the file QE_TEST_PORT_LOCK names, which every test of a run shares.
// False when another process holds it. Without the setting every port is
// taken. The kernel drops the locks however the process ends; the file
// stays open for as long as the process runs (closing any descriptor of it
// would drop them all).
inline bool claimPort(PortBook& book, std::uint16_t port) {
  const std::string path = envOr("QE_TEST_PORT_LOCK");
  if (path != book.lockPath) {
    if (book.lockFd >= 0) ::close(book.lockFd);
    book.lockPath = path;
    book.lockFd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  if (book.lockFd < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  return ::fcntl(book.lockFd, F_SETLK, &lock) == 0;
}

}  // namespace detail

// A TCP port on the loopback interface that nobody listens on right now and
// that no other caller of this function is given while this process runs:
// not this process (the test draws several ports before the programs it
// starts bind them) and not another test process that shares the lock file
// of QE_TEST_PORT_LOCK (CTest gives every test the same one).
// It is drawn below the kernel's ephemeral range: a port from that range
// can be given, between this call and the bind of whoever the test starts,
// to any outgoing connection of this machine (a daemon's own client
// connections among them) and then the bind fails. The daemons' default
// ports (12xxx) lie below the draw.
inline std::uint16_t freePort() {
  detail::PortBook& book = detail::portBook();
  std::lock_guard<std::mutex> guard(book.mutex);
  const auto usable = [&](std::uint16_t& port) {
    if (port != 0 && book.given.count(port) != 0) return false;
    if (!bindableLoopbackPort(port) || book.given.count(port) != 0) return false;
    if (!detail::claimPort(book, port)) return false;
    book.given.insert(port);
    return true;
  };
  unsigned lowEphemeral = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned lo = 0, hi = 0;
    if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 0) lowEphemeral = lo;
    std::fclose(f);
  }
  constexpr unsigned kLowest = 13000;
  if (lowEphemeral > kLowest + 1000) {
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<unsigned> pick(kLowest, lowEphemeral - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto port = static_cast<std::uint16_t>(pick(gen));
      if (usable(port)) return port;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint16_t port = 0;
    if (usable(port)) return port;
  }
  throw std::runtime_error("no free port");
}

// "<scheme>://127.0.0.1:<port>/<path>" on a free loopback port: an
// endpoint of a daemon under test that no other run uses.
inline std::string loopbackEndpoint(const char* scheme, const std::string& path) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(freePort()) + "/" + path;
}

}  // namespace qe::testsupport
