// Parts of the parties that the ringcast tests and their peer programs share:
// a publisher as the library keeps it between calls, and the subscriber's
// rebuild of the free queue by the published steps.
#pragma once

#include <cstdint>

#include "ringcast.h"

namespace ringcast_test {

// A publisher connected through the library: its id and scratch slot live
// here between calls.
struct Publisher {
  void* buf;
  uint32_t id = 0;
  void* scratch = nullptr;
  explicit Publisher(void* b) : buf(b) { ringcast_pubinit(buf, &id); }
  const char* publishBytes(const void* telegram) { return ringcast_publish_copy(buf, &id, &scratch, telegram); }
};

// The free queue rebuilt by the published steps: every slot that is neither
// current nor held, in address order, from the start of the ring; the rest
// of the queue empty. Nothing on a buffer without a free queue.
inline void freeqinitBySteps(void* buf) {
  auto* h = static_cast<ringcast_header*>(buf);
  if (h->ofsfreeq == 0) return;
  auto entry = [buf](uint32_t ofs) { return reinterpret_cast<uint32_t*>(static_cast<char*>(buf) + ofs); };
  h->telegrampubavail = h->countpub;
  h->freeqread = h->ofsfreeq;
  uint32_t q = h->ofsfreeq;
  for (uint32_t i = 0, ofs = h->telegrams; i < h->count; ++i, ofs += h->sizealign) {
    if (ofs == h->ofscurtelegram || ofs == h->ofssubtelegram) continue;
    *entry(q) = ofs;
    q += 4;
  }
  h->freeqwrite = q;
  for (; q < h->ofsfreeq + 4 * h->freeqcount; q += 4) *entry(q) = 0;
}

}  // namespace ringcast_test
