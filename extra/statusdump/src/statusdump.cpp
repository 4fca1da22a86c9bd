// statusdump: takes the track estimator's place as the subscriber of
// "AzAlt_Stat" and prints the main fields of both axis status records every
// half millisecond, until it is interrupted (SIGINT or SIGTERM).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "QE_GAN_Interface.h"
#include "poolbay.h"
#include "ringcast.h"

namespace {

poolbay_id* segment = nullptr;
void* segmentBase = nullptr;
AzAlt_Status_Measurement telegram{};
// Set by the signal routine (on the runtime's signal thread), polled by the loop.
std::atomic<int> terminate{0};

// Leaves the runtime's stop request at 0: the loop ends on the flag.
int ctrlcHandler(void* /*arg*/) {
  terminate.store(1);
  return 0;
}

void printAxis(const char* label, const s_Axis_Status_Measurement& axis) {
  // Flags are bytes: print them as numbers, not characters.
  std::cout << label << " Axis_Status_DummyA " << static_cast<int>(axis.Axis_Status_DummyA)
            << " Axis_Status_DummyB " << static_cast<int>(axis.Axis_Status_DummyB)
            << " Fast_Time_Stamp " << axis.Fast_Time_Stamp << " Time_Stamp " << axis.Time_Stamp
            << " Pos_Ideal " << axis.Pos_Ideal << " Pos_Traj " << axis.Pos_Traj << " Pos_Actual "
            << axis.Pos_Actual << " Pos_Error " << static_cast<double>(axis.Pos_Error)
            << " Vel_Actual " << static_cast<double>(axis.Vel_Actual) << "\n";
}

}  // namespace

int main() {
  std::cout << "Reading AzAlt Status\n";
  std::cout.precision(14);
  // SIGTERM ends the program like SIGINT, so a supervisor can stop it.
  memctrlc_notify_register(ctrlcHandler, nullptr, ctrlcHandler, nullptr);

  segment = poolbay_memopen(QE_GAN_SEGMENT_AZALT_STAT,
                            ringcast_buffersize(1, sizeof(AzAlt_Status_Measurement)));
  if (nullptr == segment) {
    std::cout << "initSubscription: Failed to poolbay_memopen " << QE_GAN_SEGMENT_AZALT_STAT
              << std::flush;
    return -1;
  }
  // The buffer has one subscriber: initialising it under another one would
  // corrupt both.
  if (0 != poolbay_memlock_exclusive(segment)) {
    std::cout << "initSubscription: " << QE_GAN_SEGMENT_AZALT_STAT
              << " is in use by another subscriber\n"
              << std::flush;
    poolbay_memclose(segment);
    return -1;
  }
  segmentBase = poolbay_membase(segment);
  ringcast_subinit(segmentBase, 1, sizeof(AzAlt_Status_Measurement), QE_GAN_RINGCAST_TIMEOUTCYCLE);

  while (0 == terminate.load()) {
    const char* ret = ringcast_consume_copy(segmentBase, &telegram);
    if (nullptr == ret) {
      printAxis("Alt:", telegram.Alt);
      printAxis("Az :", telegram.Az);
    } else {
      std::cout << "Failed to ringcast_consume_copy " << ret;
    }
    usleep(500);
  }

  ringcast_subexit(segmentBase);
  poolbay_memclose(segment);
  std::cout << std::flush;
  return 0;
}
