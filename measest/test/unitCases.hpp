#pragma once
// The seven builds of the measurement estimator as test cases: each case
// names a build's classes and what the build is expected to be, written out
// here as the system's documentation states it (never taken from the build's
// own table).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <qeif/AltSv.hpp>
#include <qeif/AuxSv.hpp>
#include <qeif/AzSv.hpp>
#include <qeif/FlSv.hpp>
#include <qeif/M1crSv.hpp>
#include <qeif/M5PosSv.hpp>
#include <qeif/PowerSv.hpp>
#include <qelcsif/AltMeasurements.hpp>
#include <qelcsif/AuxMeasurements.hpp>
#include <qelcsif/AzMeasurements.hpp>
#include <qelcsif/FlMeasurements.hpp>
#include <qelcsif/M1CrMeasurements.hpp>
#include <qelcsif/M5PosMeasurements.hpp>
#include <qelcsif/PowerMeasurements.hpp>

#include "altest.hpp"
#include "auxest.hpp"
#include "azest.hpp"
#include "flest.hpp"
#include "m1crest.hpp"
#include "m5posest.hpp"
#include "powerest.hpp"

namespace qe::measest::test {

enum class MeasMirror { Double, Bool, None };

struct Expected {
  std::string unit;
  std::string modname;
  std::string procname;
  int reqPort;
  int measPort;
  int svPort;
  std::string measAttribute;  // the last part of the measurement key
  std::size_t attributeCount;
  std::string printOf12_5;  // Print of a sample holding 12.5
  log4cplus::LogLevel printLevel;
  bool printBeforeReadTime;
  bool pause;
  bool publishValueRead;
  bool mirrorSv;
  MeasMirror measMirror;
};

template <class DC, class Rimo, class Meas, class Sv>
struct Case {
  using DataContext = DC;
  using Topics = typename DC::Topics;
  using Measurements = Meas;
  using StateVariable = Sv;
  using ActivityEstimate = ::qe::measest::ActivityEstimate<Topics>;
  using ActivityUpdateRimo = ::qe::measest::ActivityUpdateRimo<Topics>;
  using RimoInterface = Rimo;  // the unit's, with its own writer names
};

struct PowerCase : Case<qe::powerest::DataContext, qe::powerest::RimoInterface, qelcsif::PowerMeasurements, qeif::PowerSv> {
  static Expected expected() {
    return {"power", "powerest", "qePowerEst", 12081, 12357, 12358, "bha1_overtemperature", 22,
            "Power = 12.500000", log4cplus::DEBUG_LOG_LEVEL, false, true, false, true, MeasMirror::Double};
  }
};
struct M5PosCase : Case<qe::m5posest::DataContext, qe::m5posest::RimoInterface, qelcsif::M5PosMeasurements, qeif::M5PosSv> {
  static Expected expected() {
    return {"m5pos", "m5posest", "qeM5PosEst", 12082, 12355, 12356, "bha1_overtemperature", 22,
            "M5Pos = 12.500000", log4cplus::TRACE_LOG_LEVEL, false, true, false, true, MeasMirror::Double};
  }
};
struct AuxCase : Case<qe::auxest::DataContext, qe::auxest::RimoInterface, qelcsif::AuxMeasurements, qeif::AuxSv> {
  static Expected expected() {
    return {"aux", "auxest", "qeAuxEst", 12081, 12349, 12350, "bha1_overtemperature", 22,
            "\nSensors:  Sensor = 12.500000\n", log4cplus::DEBUG_LOG_LEVEL, true, false, true, false,
            MeasMirror::Bool};
  }
};
struct AzCase : Case<qe::azest::DataContext, qe::azest::RimoInterface, qelcsif::AzMeasurements, qeif::AzSv> {
  static Expected expected() {
    return {"az", "azest", "qeAzEst", 12081, 12347, 12348, "encoder_position", 1,
            "Az = 12.500000", log4cplus::DEBUG_LOG_LEVEL, true, true, false, true, MeasMirror::Double};
  }
};
struct AltCase : Case<qe::altest::DataContext, qe::altest::RimoInterface, qelcsif::AltMeasurements, qeif::AltSv> {
  static Expected expected() {
    return {"alt", "altest", "qeAltEst", 12081, 12345, 12346, "bha1_overtemperature", 22,
            "Alt = 12.500000", log4cplus::DEBUG_LOG_LEVEL, true, false, false, true, MeasMirror::None};
  }
};
struct M1crCase : Case<qe::m1crest::DataContext, qe::m1crest::RimoInterface, qelcsif::M1CrMeasurements, qeif::M1crSv> {
  static Expected expected() {
    return {"m1cr", "m1crest", "qeM1crEst", 12081, 12353, 12354, "m1cr_position", 1,
            "M1CrPosition = 12.500000", log4cplus::DEBUG_LOG_LEVEL, true, false, false, true, MeasMirror::Double};
  }
};
struct FlCase : Case<qe::flest::DataContext, qe::flest::RimoInterface, qelcsif::FlMeasurements, qeif::FlSv> {
  static Expected expected() {
    return {"fl", "flest", "qeFlEst", 12081, 12351, 12352, "pressure", 1,
            " Pressure = 12.500000\n", log4cplus::DEBUG_LOG_LEVEL, true, false, true, true, MeasMirror::Double};
  }
};

using AllUnits = ::testing::Types<PowerCase, M5PosCase, AuxCase, AzCase, AltCase, M1crCase, FlCase>;

class UnitNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::expected().unit;
  }
};

// The command line of a test: the program name, then "-s KEY=VALUE" for
// each setting.
inline std::vector<std::string> Settings(const std::string& program, const std::vector<std::string>& settings) {
  std::vector<std::string> args{program};
  for (const auto& s : settings) {
    args.push_back("-s");
    args.push_back(s);
  }
  return args;
}

template <class Config>
void ApplySettings(Config& config, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ASSERT_TRUE(config.ParseOptions(static_cast<int>(argv.size()), argv.data()));
  config.ApplyCmdLineOptions();
}

}  // namespace qe::measest::test
