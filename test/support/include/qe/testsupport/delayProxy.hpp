/*
 * A single background thread owns every connection and runs one poll loop. Each pass first sends
 * the replies that are due and any pending requests, then removes finished connections, then polls
 * the listener, the wake pipe and both sockets of each connection, and finally reads what arrived.
 * Replies get their due time when they are read, so each Conn's queue stays in due order. Only
 * delayMs_ and stop_ are shared with the test's thread; the destructor sets stop_ and writes to
 * the wake pipe so the loop leaves poll at once.
 */
#pragma once
// A TCP proxy on loopback in front of a server (a Redis server of the
// test's own): what the client sends goes through at once, what the server
// answers reaches the client `delay` after it came, in order. A pipelined
// batch of replies therefore costs one delay, as on a distant or busy
// server. The delay can be changed while the proxy runs; data already on its
// way keeps the delay it was given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qe/testsupport/env.hpp>

namespace qe::testsupport {

class DelayProxy {
 public:
  using Clock = std::chrono::steady_clock;

  DelayProxy(const std::string& host, int port) : upstreamHost_(host), upstreamPort_(port) {
    listen_ = listenOnLoopback(port_, 64);
    if (listen_ < 0) throw std::runtime_error("the delaying proxy cannot listen");
    // The read end is non-blocking so the drain loop in Run ends when the pipe is empty instead of
    // blocking.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayProxy() {
    stop_ = true;
    // Without this byte, join could wait up to the 200 ms poll timeout.
    [[maybe_unused]] const ssize_t w = ::write(wake_[1], "x", 1);
    thread_.join();
    // Connections still open when the loop stopped are closed here; during the loop, only the
    // removal step closes them.
    for (auto& c : conns_) {
      ::close(c->client);
      ::close(c->server);
    }
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Only replies read after this call use the new value; queued chunks keep their due time.
  void setDelay(std::chrono::milliseconds d) { delayMs_.store(d.count()); }
  std::chrono::milliseconds delay() const { return std::chrono::milliseconds(delayMs_.load()); }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  struct Conn {
    int client = -1;
    int server = -1;
    std::string toServer;        // sent at once
    std::deque<Chunk> toClient;  // each when due
    // Set when either side ends or a send fails. A server close keeps the queued replies, so the
    // client still gets them before the connection is removed.
    bool closed = false;
  };

  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
    ::inet_pton(AF_INET, upstreamHost_ == "localhost" ? "127.0.0.1" : upstreamHost_.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  // Sends until the buffer is empty or the socket would block, erasing what went out so the rest
  // waits for the next pass. It returns false only on a real send error.
  static bool Flush(int fd, std::string& out) {
    while (!out.empty()) {
      const ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      out.erase(0, static_cast<std::size_t>(w));
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      const auto now = Clock::now();
      int timeout = 200;
      std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& c : conns_) {
        // Data that is due goes out now; the first that is not sets the wait.
        std::string due;
        while (!c->toClient.empty() && c->toClient.front().due <= now) {
          due += c->toClient.front().bytes;
          c->toClient.pop_front();
        }
        if (!due.empty() && !Flush(c->client, due)) {
          c->closed = true;
          c->toClient.clear();
          due.clear();
        }
        // Whatever the client could not take yet goes back in front, due now, so it leads the next
        // pass and byte order is kept.
        if (!due.empty()) c->toClient.push_front(Chunk{now, due});
        if (!c->toClient.empty()) {
          const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(c->toClient.front().due - now);
          // Rounded up by one and clamped to 1..200 ms. For example, a chunk due in 37.4 ms casts
          // to 37, so poll waits 38 ms and wakes just after it is due.
          timeout = std::max(1, std::min<int>(timeout, static_cast<int>(wait.count()) + 1));
        }
        if (!Flush(c->server, c->toServer)) c->closed = true;
      }
      conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                  [](const std::unique_ptr<Conn>& c) {
                                    // A closed connection stays while replies are queued. A client
                                    // failure clears the queue first, so that connection goes at
                                    // once.
                                    if (!c->closed || !c->toClient.empty()) return false;
                                    ::close(c->client);
                                    ::close(c->server);
                                    return true;
                                  }),
                   conns_.end());
      for (auto& c : conns_) {
        // A closed connection is still listed, with no events, so that fds index 2+2k and 3+2k
        // keep matching conns_[k].
        fds.push_back({c->client, static_cast<short>(c->closed ? 0 : POLLIN), 0});
        fds.push_back({c->server, static_cast<short>(c->closed ? 0 : POLLIN), 0});
      }
      // A connection accepted below is appended after this count and has no pollfd yet, so the
      // read loop covers only the connections that were polled.
      const std::size_t polled = conns_.size();
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        char drain[16];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      if (fds[0].revents & POLLIN) {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          const int server = Connect();
          if (server < 0) {
            ::close(client);
          } else {
            auto c = std::make_unique<Conn>();
            c->client = client;
            c->server = server;
            conns_.push_back(std::move(c));
          }
        }
      }
      char buf[65536];
      for (std::size_t k = 0; k < polled; ++k) {
        Conn& c = *conns_[k];
        const pollfd& fromClient = fds[2 + 2 * k];
        const pollfd& fromServer = fds[3 + 2 * k];
        if (fromClient.revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t got = ::recv(c.client, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) {
            c.toServer.append(buf, static_cast<std::size_t>(got));
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            c.closed = true;
            c.toClient.clear();
          }
        }
        if (fromServer.revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t got = ::recv(c.server, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) {
            c.toClient.push_back(Chunk{Clock::now() + delay(), std::string(buf, static_cast<std::size_t>(got))});
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            c.closed = true;
          }
        }
      }
    }
  }

  std::string upstreamHost_;
  int upstreamPort_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<long long> delayMs_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread thread_;
};

}  // namespace qe::testsupport
