#include "gui/editor/fp_values.h"

#include <gtest/gtest.h>

#include <cmath>

namespace wrenmoor::gui::editor {
namespace {

TEST(ValuesTest, StrOfEveryKind) {
  EXPECT_EQ(Str(c::Opt<std::string>{}), "");
  EXPECT_EQ(Str(c::Opt<std::string>{""}), "");
  EXPECT_EQ(Str(std::string("abc")), "abc");
  EXPECT_EQ(Str(std::int64_t{-42}), "-42");
  EXPECT_EQ(Str(c::Opt<std::int64_t>{0}), "0");
  EXPECT_EQ(Str(true), "true");
  EXPECT_EQ(Str(c::Opt<bool>{false}), "false");
  EXPECT_EQ(Str(2.75), "2.75");
  EXPECT_EQ(Str(1e21), "1000000000000000000000");  // never in exponent form
  EXPECT_EQ(Str(0.000001), "0.000001");
  EXPECT_EQ(Str(c::Texts{"a", "b"}), "a,b");
  EXPECT_EQ(Str(c::Dimensions{1920, 1080}), "1920x1080");
  EXPECT_EQ(Str(c::Coordinates{45.1, -7.25, 1000}), "45.1,-7.25,1000");
  EXPECT_EQ(Str(c::TextMap{{"b", ""}, {"a", "1"}}), "a=1\nb");
}

TEST(ValuesTest, NumTruthyAndPositive) {
  EXPECT_TRUE(std::isnan(Num(c::Opt<std::int64_t>{})));
  EXPECT_EQ(Num(std::string()), 0);
  EXPECT_TRUE(std::isnan(Num(std::string("abc"))));
  EXPECT_EQ(Num(std::string(" 2.5 ")), 2.5);
  EXPECT_EQ(Num(true), 1);
  EXPECT_EQ(Num(c::Opt<std::int64_t>{7}), 7);

  const struct {
    bool got, want;
  } truthy[] = {
      {Truthy(std::int64_t{1}), true},
      {Truthy(true), true},
      {Truthy(1.0), true},
      {Truthy(std::string("1")), true},
      {Truthy(std::string("true")), true},
      {Truthy(std::string("TRUE")), false},
      {Truthy(std::int64_t{2}), false},
      {Truthy(c::Opt<bool>{}), false},
      {Truthy(c::Texts{"true"}), false},
      {Truthy(std::string("yes")), false},
  };
  for (std::size_t i = 0; i < std::size(truthy); ++i) EXPECT_EQ(truthy[i].got, truthy[i].want) << i;

  EXPECT_EQ(Positive(std::string("-3")), 0);
  EXPECT_EQ(Positive(c::Opt<double>{}), 0);
  EXPECT_EQ(Positive(std::string("3")), 3);
}

TEST(ValuesTest, StrsSplitsTextAndCopiesLists) {
  EXPECT_EQ(Strs(std::string_view("a,b")), (c::Texts{"a", "b"}));
  EXPECT_FALSE(Strs(std::string_view("")).has_value());
  EXPECT_EQ(Strs(c::Opt<c::Texts>{c::Texts{}}), c::Texts{});
  EXPECT_FALSE(Strs(c::Opt<c::Texts>{}).has_value());
}

TEST(ValuesTest, ParsesTypedSizesAndCoordinates) {
  EXPECT_EQ(DimensionsPointer(" 390 × 844 "), (c::Dimensions{390, 844}));
  EXPECT_EQ(DimensionsPointer("1920X1080"), (c::Dimensions{1920, 1080}));
  EXPECT_EQ(DimensionsPointer("1920_1080"), (c::Dimensions{1920, 1080}));
  EXPECT_FALSE(DimensionsPointer("1920 by 1080").has_value());
  EXPECT_FALSE(DimensionsPointer("99999999999999999999x1").has_value());

  // A value the decimal check accepts (it trims) is stored as typed.
  EXPECT_EQ(CoordinatesPointer(" 45.1, -7.25 ,1000 "), (c::Coordinates{45.1, -7.25, 1000}));
  EXPECT_EQ(CoordinatesPointer("abc,1,2"), (c::Coordinates{0, 1, 2}));
  EXPECT_FALSE(CoordinatesPointer("1,2").has_value());
  EXPECT_FALSE(CoordinatesPointer("1,2,3,4").has_value());
}

TEST(ValuesTest, LaunchArgumentsAccumulateListSwitches) {
  const auto args = LaunchArgsPointer("--enable-features=A,B\n  \n--enable-features=B,C\nfoo\n--lang=de\nlang=fr");
  EXPECT_EQ(args, (c::TextMap{{"enable-features", "A,B,C"}, {"foo", ""}, {"lang", "fr"}}));
  EXPECT_TRUE(LaunchArgsPointer("").empty());
  EXPECT_EQ(LaunchArgsPointer("----x=1"), (c::TextMap{{"--x", "1"}}));
}

}  // namespace
}  // namespace wrenmoor::gui::editor
