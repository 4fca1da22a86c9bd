#pragma once
// The control loop's time grid and its axis command telegram, apart from the
// loop so that both can be checked on their own.
//
// Times are TAI time points in nanoseconds since 1970-01-01 TAI (64-bit
// throughout: a period in ns does not fit an int above 2147 ms).
#include <cstdint>

#include <QE_GAN_Interface.h>

namespace qe::trackctr {

// Control period, ms -> ns.
inline std::int64_t PeriodMsToNs(int periodMs) { return static_cast<std::int64_t>(periodMs) * 1000000; }

// The first tick of a run started at `nowNs` with period `periodNs` (> 0):
// the last multiple of the period that is not later than now + 2 periods,
// so between one and two periods ahead.
inline std::int64_t FirstTick(std::int64_t nowNs, std::int64_t periodNs) {
  const std::int64_t ahead = nowNs + 2 * periodNs;
  std::int64_t rest = ahead % periodNs;
  if (rest < 0) rest += periodNs;
  return ahead - rest;
}

// TAI ns -> TAI s, the telegram's time unit.
inline double NsToSeconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// Fills both axis records of the telegram alike, each with its own
// coordinate (radians): the command flag, the previous set-point at
// previousTimeNs and the new one at targetTimeNs.
inline void FillTelegram(AzAlt_Command& telegram, bool commanded, std::int64_t previousTimeNs, double previousAlt,
                         double previousAz, std::int64_t targetTimeNs, double newAlt, double newAz) {
  s_Axis_Command* const axes[] = {&telegram.Az, &telegram.Alt};
  const double previous[] = {previousAz, previousAlt};
  const double next[] = {newAz, newAlt};
  for (int i = 0; i < 2; ++i) {
    axes[i]->Axis_Command_DummyA = commanded;
    axes[i]->Axis_Command_DummyB = false;
    axes[i]->RefTime0 = NsToSeconds(previousTimeNs);
    axes[i]->RefPos0 = previous[i];
    axes[i]->RefTime1 = NsToSeconds(targetTimeNs);
    axes[i]->RefPos1 = next[i];
  }
}

}  // namespace qe::trackctr
