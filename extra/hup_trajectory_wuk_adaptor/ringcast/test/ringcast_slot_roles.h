// The slot-role check of the ringcast tests: every slot of a buffer must be
// exactly one of the current telegram, the subscriber's held slot, a
// free-queue entry, or the scratch slot of one publisher the caller names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ringcast.h"

namespace ringcast_test {

inline uint32_t loadWord(const void* buf, uint32_t ofs) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(static_cast<const char*>(buf) + ofs),
                         __ATOMIC_SEQ_CST);
}

// Offset of a scratch pointer in buf, 0 for null.
inline uint32_t offsetIn(const void* buf, const void* p) {
  return p == nullptr ? 0u
                      : static_cast<uint32_t>(static_cast<const char*>(p) - static_cast<const char*>(buf));
}

// Empty when every slot has exactly one role and every queue entry is empty
// or names a slot; else one line per fault. scratch: the slot offsets that
// publishers hold (0 entries are ignored).
inline std::string slotRoleFaults(const void* buf, const std::vector<uint32_t>& scratch = {}) {
  const auto* h = static_cast<const ringcast_header*>(buf);
  const uint32_t count = h->count, telegrams = h->telegrams, sizealign = h->sizealign;
  const uint32_t ofsfreeq = h->ofsfreeq, freeqcount = h->freeqcount;
  const uint32_t cur = loadWord(buf, offsetof(ringcast_header, ofscurtelegram));
  const uint32_t held = loadWord(buf, offsetof(ringcast_header, ofssubtelegram));
  std::string faults;
  if (count == 0 || count > 64 || sizealign == 0) return "no valid layout\n";
  for (uint32_t q = 0; q < freeqcount; ++q) {
    const uint32_t e = loadWord(buf, ofsfreeq + 4 * q);
    if (e != 0 && (e < telegrams || (e - telegrams) % sizealign != 0 || (e - telegrams) / sizealign >= count))
      faults += "queue entry " + std::to_string(q) + " holds " + std::to_string(e) + "\n";
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t ofs = telegrams + i * sizealign;
    unsigned queued = 0, held_by_pub = 0;
    for (uint32_t q = 0; q < freeqcount; ++q) queued += loadWord(buf, ofsfreeq + 4 * q) == ofs;
    for (uint32_t s : scratch) held_by_pub += s == ofs;
    const unsigned roles = (cur == ofs) + (held == ofs) + queued + held_by_pub;
    if (roles != 1)
      faults += "slot " + std::to_string(ofs) + ": current " + std::to_string(cur == ofs) + " held " +
                std::to_string(held == ofs) + " queued " + std::to_string(queued) + " scratch " +
                std::to_string(held_by_pub) + "\n";
  }
  return faults;
}

}  // namespace ringcast_test
