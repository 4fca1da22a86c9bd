#pragma once
// A TCP peer on loopback that accepts every connection and closes it at
// once, as a load balancer in front of a stopped server does, or, given a
// greeting, writes it first (Redis at its client limit writes "-ERR max
// number of clients reached\r\n" and closes). It counts the connections it
// accepted, with the time of each.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qe/testsupport/env.hpp>

namespace qe::testsupport {

class ClosingPeer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClosingPeer(std::string greeting = std::string()) : greeting_(std::move(greeting)) {
    listen_ = listenOnLoopback(port_, 128);
    if (listen_ < 0) throw std::runtime_error("the closing peer cannot listen");
    thread_ = std::thread([this] { Run(); });
  }
  ~ClosingPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  ClosingPeer(const ClosingPeer&) = delete;
  ClosingPeer& operator=(const ClosingPeer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  std::size_t accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  // Connections accepted at or after `from`, before `to`.
  std::size_t acceptedBetween(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto t : times_) n += t >= from && t < to ? 1 : 0;
    return n;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
      }
      if (!greeting_.empty()) {
        [[maybe_unused]] const ssize_t w = ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(fd);
    }
  }

  std::string greeting_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

}  // namespace qe::testsupport
