/*
 * Test-side subscriber of the AzAlt_Cmd shared-memory ring buffer. The constructor opens the
 * segment, registers one subscriber and starts a polling thread. That thread copies each new
 * telegram into a mutex-guarded list, which Count, Telegrams and WaitFor read. The destructor
 * stops the thread before unsubscribing and removing the segment; when opening fails, Ok is false
 * and no thread runs.
 */
#pragma once
// The test's side of "AzAlt_Cmd": the subscriber of the axis command buffer,
// which records every new telegram the control loop publishes.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QE_GAN_Interface.h>
#include <poolbay.h>
#include <ringcast.h>

namespace qe::trackctr::testing {

class TelegramReader {
 public:
  TelegramReader() {
    // Removes any segment left behind so the buffer starts empty.
    shm_unlink("/AzAlt_Cmd");
    segment_ = poolbay_memopen("AzAlt_Cmd", ringcast_buffersize(1, sizeof(AzAlt_Command)));
    if (segment_ == nullptr) return;
    base_ = poolbay_membase(segment_);
    ringcast_subinit(base_, 1, sizeof(AzAlt_Command), 1000000);
    thread_ = std::thread([this] { Poll(); });
  }
  ~TelegramReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (segment_ != nullptr) {
      ringcast_subexit(base_);
      poolbay_memclose(segment_);
    }
    shm_unlink("/AzAlt_Cmd");
  }
  TelegramReader(const TelegramReader&) = delete;
  TelegramReader& operator=(const TelegramReader&) = delete;

  bool Ok() const { return segment_ != nullptr; }

  std::vector<AzAlt_Command> Telegrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return telegrams_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return telegrams_.size();
  }
  // The telegrams from index `from` on, once at least n of them arrived (or
  // the time ran out).
  std::vector<AzAlt_Command> WaitFor(std::size_t from, std::size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms until from + n telegrams exist in total or the limit passes; it returns
    // whatever is there either way.
    while (std::chrono::steady_clock::now() < end && Count() < from + n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto all = Telegrams();
    // A from beyond the list's end is clamped, giving an empty result rather than an invalid
    // iterator.
    return std::vector<AzAlt_Command>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }

 private:
  void Poll() {
    AzAlt_Command last{};
    while (!stop_) {
      AzAlt_Command t{};
      // Only a successful copy (a null return) that differs byte for byte from the previous one is
      // stored. Identical consecutive telegrams therefore count once.
      if (ringcast_consume_copy(base_, &t) == nullptr && std::memcmp(&t, &last, sizeof t) != 0) {
        last = t;
        std::lock_guard<std::mutex> lock(mutex_);
        telegrams_.push_back(t);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  poolbay_id* segment_ = nullptr;
  void* base_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<AzAlt_Command> telegrams_;
};

}  // namespace qe::trackctr::testing
