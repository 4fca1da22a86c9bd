#pragma once
// What the controller refuses in a command's argument before anything is
// stored: a missing argument object, a number that is not finite, a preset
// declination beyond a pole, and an observing wavelength that is not
// positive. Each check returns the reason as the text of the error reply,
// or nothing when the argument is usable. These values would otherwise
// reach the axes as NaN or wrong set-points.
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

#include <qeif/AltAz.hpp>
#include <qeif/PresetArgs.hpp>
#include <qeif/RaDec.hpp>
#include <qeif/XY.hpp>

namespace qe::trackctr {
namespace checks_detail {

inline constexpr double kHalfPi = std::numbers::pi / 2.0;

inline std::optional<std::string> Finite(const std::string& command, const char* name, double value) {
  if (std::isfinite(value)) return std::nullopt;
  return command + ": " + name + " is not a finite number";
}

inline std::string Missing(const std::string& command) { return command + ": argument missing"; }

}  // namespace checks_detail

inline std::optional<std::string> CheckArgument(const std::string& command, const qeif::PresetArgs* a) {
  using checks_detail::Finite;
  using checks_detail::kHalfPi;
  if (a == nullptr) return checks_detail::Missing(command);
  if (auto e = Finite(command, "ra", a->getRa())) return e;
  if (auto e = Finite(command, "dec", a->getDec())) return e;
  // A declination beyond a pole names no place on the sky (the chain would
  // silently take it as another one).
  if (!(-kHalfPi <= a->getDec() && a->getDec() <= kHalfPi)) {
    return command + ": dec must lie within -pi/2 and pi/2";
  }
  if (auto e = Finite(command, "pmRa", a->getPmRa())) return e;
  if (auto e = Finite(command, "pmDec", a->getPmDec())) return e;
  if (auto e = Finite(command, "parallax", a->getParallax())) return e;
  if (auto e = Finite(command, "rv", a->getRv())) return e;
  return std::nullopt;
}

inline std::optional<std::string> CheckArgument(const std::string& command, const qeif::RaDec* a) {
  if (a == nullptr) return checks_detail::Missing(command);
  if (auto e = checks_detail::Finite(command, "ra", a->getRa())) return e;
  return checks_detail::Finite(command, "dec", a->getDec());
}

inline std::optional<std::string> CheckArgument(const std::string& command, const qeif::AltAz* a) {
  if (a == nullptr) return checks_detail::Missing(command);
  if (auto e = checks_detail::Finite(command, "alt", a->getAlt())) return e;
  return checks_detail::Finite(command, "az", a->getAz());
}

inline std::optional<std::string> CheckArgument(const std::string& command, const qeif::XY* a) {
  if (a == nullptr) return checks_detail::Missing(command);
  if (auto e = checks_detail::Finite(command, "x", a->getX())) return e;
  return checks_detail::Finite(command, "y", a->getY());
}

// The observing wavelength, metres: finite and greater than 0.
inline std::optional<std::string> CheckWavelength(const std::string& command, double metres) {
  if (std::isfinite(metres) && metres > 0.0) return std::nullopt;
  return command + ": wavelength must be a finite number of metres greater than 0";
}

}  // namespace qe::trackctr
