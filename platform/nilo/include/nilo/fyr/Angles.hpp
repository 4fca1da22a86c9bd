#pragma once
// Angle value types of the coordinate toolkit.
//
// Radians and Arcsecs are distinct types, so an angle in one unit cannot be
// handed where the other is expected by accident: each is made from a bare
// double only explicitly, and there is no conversion between the two. Both
// read back as a double (implicitly, or with value()).
namespace nilo::fyr {

// An angle in radians.
class Radians {
 public:
  constexpr Radians() noexcept = default;
  constexpr explicit Radians(double radians) noexcept : m_value(radians) {}

  constexpr double value() const noexcept { return m_value; }
  constexpr operator double() const noexcept { return m_value; }

 private:
  double m_value = 0.0;
};

// An angle in arcseconds (1296000 to the full circle).
class Arcsecs {
 public:
  constexpr Arcsecs() noexcept = default;
  constexpr explicit Arcsecs(double arcseconds) noexcept : m_value(arcseconds) {}

  constexpr double value() const noexcept { return m_value; }
  constexpr operator double() const noexcept { return m_value; }

 private:
  double m_value = 0.0;
};

}  // namespace nilo::fyr
