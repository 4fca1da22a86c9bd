/*
 * Checks StateVariable with one string and four doubles as a plain value. A default one has time
 * stamp 0, false validity, empty texts and the names value_1 to value_5. SetParamsNames accepts
 * only exactly five names. Copy assignment carries every field, also onto itself.
 */
#include "gan/app/stateVariable.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using TrackStateVariable = gan::app::StateVariable<std::string, double, double, double, double>;

TEST(StateVariable, StartsEmptyWithDefaultNames) {
  TrackStateVariable sv;
  EXPECT_EQ(sv.timestamp, 0.0);
  EXPECT_FALSE(sv.quality);
  EXPECT_EQ(sv.displayValue, "");
  EXPECT_EQ(std::get<0>(sv.values), "");
  EXPECT_EQ(std::get<4>(sv.values), 0.0);
  EXPECT_EQ(sv.paramsNames[0], "value_1");
  EXPECT_EQ(sv.paramsNames[4], "value_5");
}

TEST(StateVariable, NamesOfAnotherCountAreRefusedAndKept) {
  TrackStateVariable sv;
  // Four and six names, one under and one over the five parameters; both must throw.
  for (auto bad : {std::initializer_list<std::string>{"a", "b", "c", "d"},
                   std::initializer_list<std::string>{"a", "b", "c", "d", "e", "f"}}) {
    try {
      sv.SetParamsNames(bad);
      FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "StateVariable::SetParamsNames, size of the initializer is different then "
                   "number of params in sv");
    }
    // SetParamsNames checks the count before writing, so a refused list leaves even the first
    // default name in place.
    EXPECT_EQ(sv.paramsNames[0], "value_1");
  }
  sv.SetParamsNames({"state", "target_alt", "target_az", "current_alt", "current_az"});
  EXPECT_EQ(sv.paramsNames[0], "state");
  EXPECT_EQ(sv.paramsNames[4], "current_az");
}

TEST(StateVariable, CopyAssignmentCopiesEveryField) {
  TrackStateVariable a;
  a.timestamp = 12.5;
  a.quality = true;
  a.displayValue = "Operational::Tracking";
  a.values = {"Operational::Tracking", 1.0, 2.0, 3.0, 4.0};
  a.SetParamsNames({"s", "a", "b", "c", "d"});
  TrackStateVariable b;
  b = a;
  EXPECT_EQ(b.timestamp, 12.5);
  EXPECT_TRUE(b.quality);
  EXPECT_EQ(b.displayValue, "Operational::Tracking");
  EXPECT_EQ(b.values, a.values);
  EXPECT_EQ(b.paramsNames, a.paramsNames);
  // Self-assignment takes the this == &other branch and must keep the copied names intact.
  b = b;
  EXPECT_EQ(b.paramsNames[1], "a");
}

}  // namespace
