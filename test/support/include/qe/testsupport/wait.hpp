#pragma once
// Waiting for what a test checks: poll a condition until it holds or a
// generous deadline has passed, never a fixed sleep.
#include <chrono>
#include <thread>

namespace qe::testsupport {

// True as soon as done() holds; false when it still does not after `limit`
// (it is asked once more at the deadline). Asks every `every`.
template <typename Done>
bool waitFor(Done&& done, std::chrono::steady_clock::duration limit,
             std::chrono::steady_clock::duration every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace qe::testsupport
