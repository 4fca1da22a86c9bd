#pragma once
// Round-trip cases measured side by side: every case runs in interleaved
// rounds, so a change of machine load while the benchmark runs touches every
// case alike.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace qe::bench {

struct Case {
  const char* name;
  std::function<void()> roundTrip;
  std::vector<double> us;  // one sample per round trip, microseconds
  double seconds = 0;      // time spent in this case's rounds
};

struct Figures {
  double p50us = 0, p99us = 0, perSecond = 0;
};

inline void Measure(std::vector<Case>& cases, int count) {
  using Clock = std::chrono::steady_clock;
  const int rounds = 20;
  const int perRound = std::max(1, count / rounds);
  for (Case& c : cases) {
    for (int i = 0; i < std::min(count / 10, 500); ++i) c.roundTrip();  // warm-up
    c.us.reserve(static_cast<std::size_t>(perRound * rounds));
  }
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      const auto start = Clock::now();
      for (int i = 0; i < perRound; ++i) {
        const auto t0 = Clock::now();
        c.roundTrip();
        c.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      c.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
}

// Sorts the case's samples.
inline Figures Summarise(Case& c) {
  std::sort(c.us.begin(), c.us.end());
  Figures f;
  f.p50us = c.us[c.us.size() / 2];
  f.p99us = c.us[std::min(c.us.size() - 1, c.us.size() * 99 / 100)];
  f.perSecond = static_cast<double>(c.us.size()) / c.seconds;
  return f;
}

}  // namespace qe::bench
