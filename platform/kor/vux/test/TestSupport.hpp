/*
 * Shared test helpers: a re-exported free-port lookup and a polling wait with a deadline.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <qe/testsupport/env.hpp>

namespace vuxtest {

using qe::testsupport::freePort;

// Waits until `done` holds, polling; false on time-out.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        // Polls every 2 ms, and done is tested before each deadline check, so a condition met just
        // at the deadline still counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vuxtest
