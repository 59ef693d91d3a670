#include "base/hex.h"

#include <gtest/gtest.h>

namespace wrenmoor::base {
namespace {

TEST(HexDigitValue, DigitsOfEitherCaseAndNothingBesideThem) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},  {'F', 15}, {'/', -1}, {':', -1},
      {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'\0', -1}, {' ', -1}, {'x', -1}, {'\xff', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << int(c.c);
  static_assert(HexDigitValue('e') == 14);
}

}  // namespace
}  // namespace wrenmoor::base
