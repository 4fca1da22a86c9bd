// The telegram of the two-process exchange: a sequence number, a payload that
// is a function of it, and a checksum. A telegram mixed from two publications
// (torn) fails the check.
#pragma once

#include <cstdint>

namespace twoproc {

constexpr uint32_t kWords = 116;

struct Telegram {
  uint64_t seq;
  uint64_t words[kWords];
  uint64_t check;
};
static_assert(sizeof(Telegram) == 944, "the size of the axis status telegram");

inline uint64_t wordOf(uint64_t seq, uint32_t i) {
  uint64_t z = seq * 0x9E3779B97F4A7C15ull + i;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  return z ^ (z >> 31);
}

inline uint64_t checksumOf(const Telegram& t) {
  uint64_t h = 0xCBF29CE484222325ull ^ t.seq;
  for (uint32_t i = 0; i < kWords; ++i) h = (h ^ t.words[i]) * 0x100000001B3ull;
  return h;
}

inline void fill(Telegram& t, uint64_t seq) {
  t.seq = seq;
  for (uint32_t i = 0; i < kWords; ++i) t.words[i] = wordOf(seq, i);
  t.check = checksumOf(t);
}

// True when every word belongs to the telegram's own sequence number.
inline bool intact(const Telegram& t) {
  if (t.check != checksumOf(t)) return false;
  for (uint32_t i = 0; i < kWords; ++i)
    if (t.words[i] != wordOf(t.seq, i)) return false;
  return true;
}

}  // namespace twoproc
