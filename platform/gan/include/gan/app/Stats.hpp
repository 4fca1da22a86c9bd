#pragma once

namespace gan::app {

// A worker's statistics.
struct Stats {
  // The last cycle's duration in seconds; -1.0 until the first cycle.
  double cycle_time = -1.0;
};

}  // namespace gan::app
