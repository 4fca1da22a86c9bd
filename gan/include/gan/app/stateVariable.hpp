#pragma once
// A daemon's main result: a time stamp, a validity flag, a display text and a
// fixed tuple of values, each value with a parameter name. A plain value: its
// holder guards it when several threads share it.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <tuple>

namespace gan::app {

template <typename... Ts>
class StateVariable {
 public:
  static constexpr std::size_t N = sizeof...(Ts);
  // Stem of the default parameter names "value_1" ... "value_N".
  static inline const std::string KEY_VALUE = "value";

  double timestamp = 0.0;  // owner's clock and unit
  bool quality = false;
  std::string displayValue;
  std::tuple<Ts...> values{};
  std::array<std::string, N> paramsNames;

  StateVariable() { SetDefaultParamsNames(); }
  StateVariable(const StateVariable&) = default;
  StateVariable& operator=(const StateVariable& other) {
    if (this != &other) {
      timestamp = other.timestamp;
      quality = other.quality;
      displayValue = other.displayValue;
      values = other.values;
      paramsNames = other.paramsNames;
    }
    return *this;
  }

  // Replaces all names; a list of another length changes nothing.
  void SetParamsNames(std::initializer_list<std::string> names) {
    if (names.size() != N) {
      throw std::runtime_error(
          "StateVariable::SetParamsNames, size of the initializer is different then number of "
          "params in sv");
    }
    std::size_t i = 0;
    for (const auto& name : names) paramsNames[i++] = name;
  }

  void SetDefaultParamsNames() {
    for (std::size_t i = 0; i < N; ++i) paramsNames[i] = KEY_VALUE + "_" + std::to_string(i + 1);
  }
};

}  // namespace gan::app
