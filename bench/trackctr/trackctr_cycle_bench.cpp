// One control cycle's computation, as the control loop does it for an
// equatorial target and for a fixed alt/az target (the baseline: the same
// data context copies and limit test without the pointing chain). Compare
// the equatorial cycle with the control period (50 ms by default).
#include <benchmark/benchmark.h>
#include <log4cplus/configurator.h>

#include <nilo/fyr/Sidereal.hpp>
#include <qeif/PresetArgs.hpp>

#include "Program.hpp"

namespace {

using namespace qe::trackctr;

// Holds one DataContext and one CoordPointing, set up once and shared by both benchmarks. The
// constructor sets the root logger to WARN so that lower-level messages are not written inside the
// timed loops, and it gives the data context preset arguments and a fixed alt/az target.
struct Rig {
  Rig() {
    log4cplus::BasicConfigurator config;
    config.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    auto args = std::make_shared<qeif::PresetArgs>();
    args->setRa(0.0);
    args->setDec(-1.55);
    args->setEpoch("J2000");
    dc.SetPresetArgs(args);
    dc.SetTargetAltAz(nilo::fyr::HorizonPositionVam(1.0, 0.5));
    // The tracking limits are the ones the equatorial cycle tests; the plain limits on the next
    // line are the ones the fixed alt/az cycle tests.
    chain.SetTrackingLimits(1.544616, 0.349066, 6.283185, -3.141593);
    chain.SetLimits(1.570796, 0.0, 6.283185, -3.141593);
    chain.SetTargetParams(nilo::fyr::Arcsecs(0), nilo::fyr::Arcsecs(0), nilo::fyr::Arcsecs(0), 0.0, "J2000");
  }
  DataContext dc;
  // Must stay declared after dc, because members are built in declaration order and this
  // initializer reads the site position from dc.
  CoordPointing chain{dc.GetSitePosition()};
};

// A function-local static is built on the first call only, so both benchmarks use the same rig,
// and the alt/az one run leaves in dc is still there for the next.
Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_EquatorialCycle(benchmark::State& state) {
  Rig& rig = TheRig();
  std::int64_t t = nilo::TaiClock::nowNs();
  for (auto _ : state) {
    // Simulated time moves on by 50,000,000 ns (50 ms, one control period) in each iteration
    // rather than being read from the clock.
    t += 50000000;
    const nilo::TaiClock::time_point at{nilo::TaiClock::duration(t)};
    const auto args = rig.dc.GetPresetArgs();
    // Runs before MeanToApparent so that the conversions below use the ambient data held in dc.
    rig.chain.SetAmbientData(rig.dc.GetAmbientData());
    const auto apparent = rig.chain.MeanToApparent(nilo::fyr::EquatorialPosition(args->getRa(), args->getDec()),
                                                   rig.dc.GetSkyOffset(), at);
    rig.dc.SetTargetRaDecApparent(apparent);
    const auto observed = rig.chain.ApparentToOserved(apparent, rig.dc.GetWavelength(), at);
    const auto altAz = rig.chain.ObservedToAltAz(observed, rig.dc.GetAltAz(), false);
    // When the result is outside the tracking limits, the alt/az from the previous iteration stays
    // in dc and is what ObservedToAltAz gets next time.
    if (rig.chain.IsWithinTrackingLimits(altAz)) rig.dc.SetAltAz(altAz, at);
    const date::utc_time<std::chrono::nanoseconds> utc{std::chrono::nanoseconds(t) - std::chrono::seconds(10)};
    rig.dc.SetLst(nilo::fyr::ToLocalSidereal(utc, rig.dc.GetAmbientData().dut1, rig.dc.GetSitePosition()));
    benchmark::DoNotOptimize(altAz);
  }
}
BENCHMARK(BM_EquatorialCycle)->Unit(benchmark::kMicrosecond);

// Same clock steps and data context copies as the equatorial cycle, with only a limit test and no
// pointing chain.
void BM_FixedAltAzCycle(benchmark::State& state) {
  Rig& rig = TheRig();
  std::int64_t t = nilo::TaiClock::nowNs();
  for (auto _ : state) {
    t += 50000000;
    const nilo::TaiClock::time_point at{nilo::TaiClock::duration(t)};
    const auto fixed = rig.dc.GetTargetAltAz();
    if (rig.chain.IsWithinLimits(fixed)) rig.dc.SetAltAz(fixed, at);
    const auto site = rig.dc.GetSitePosition();
    benchmark::DoNotOptimize(site);
  }
}
BENCHMARK(BM_FixedAltAzCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
