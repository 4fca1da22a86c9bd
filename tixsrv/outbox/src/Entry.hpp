#pragma once
// What waits in an outbox, and what the writer sends: a value with its
// announcement or a message, a value written back, a point to make, an
// adapter's later write of a point being made.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <kor/rimo/rimoStore.hpp>
#include <qe/outbox/Outbox.hpp>

namespace qe::outbox {

struct Entry {
  enum class Kind {
    Write,    // a value with its announcement, or (empty path) a message
    Restore,  // the latest value of a point, written back without an announcement
    Making,   // a point to be made for an adapter's first write of a key
    Later,    // an adapter's later write of a key whose point is being made
  };
  Kind kind = Kind::Write;
  kor::rimo::StoreWrite write;
  // Making: the making; Later: the making it follows; Write: the making
  // that made it for itself (its result goes there), or none.
  std::shared_ptr<Making> making;
  std::function<void()> later;  // Later: the write, made once the point is made
  std::string coalesceKey;      // Later; a Write's key is its path
  std::uint64_t seq = 0;        // its place among what was accepted
  Outbox::Clock::time_point acceptedAt{};

  const std::string& Key() const { return kind == Kind::Later ? coalesceKey : write.path; }
};

}  // namespace qe::outbox
