/*
 * Keeps one process-wide destination wrap behind a mutex: SetDestinationWrap replaces it,
 * HasDestinationWrap tests it, and WrapDestination applies it to an appender, or returns the
 * appender unchanged when none is installed.
 */
#include <pov/LogSetup.hpp>

#include <mutex>
#include <utility>

namespace pov {

namespace {

std::mutex g_wrapMutex;

DestinationWrap& Wrap() {
  static DestinationWrap wrap;
  return wrap;
}

}  // namespace

void SetDestinationWrap(DestinationWrap wrap) {
  std::lock_guard<std::mutex> lock(g_wrapMutex);
  Wrap() = std::move(wrap);
}

bool HasDestinationWrap() {
  std::lock_guard<std::mutex> lock(g_wrapMutex);
  return static_cast<bool>(Wrap());
}

log4cplus::SharedAppenderPtr WrapDestination(log4cplus::SharedAppenderPtr destination) {
  // The wrap is copied under the lock and called after it is released, so a wrap that calls
  // SetDestinationWrap or HasDestinationWrap does not deadlock on the non-recursive mutex.
  DestinationWrap wrap;
  {
    std::lock_guard<std::mutex> lock(g_wrapMutex);
    wrap = Wrap();
  }
  return wrap ? wrap(std::move(destination)) : destination;
}

}  // namespace pov
