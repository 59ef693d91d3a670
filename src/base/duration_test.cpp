#include "base/duration.h"

#include <gtest/gtest.h>

namespace wrenmoor::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDurationTest, Accepts) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"30s", seconds(30)},
      {"1m30s", seconds(90)},
      {"1.5h", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"+5ms", milliseconds(5)},
      {"300ms", milliseconds(300)},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},
      {"1\xCE\xBCs", microseconds(1)},
      {"2h45m", hours(2) + minutes(45)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(9223372036854775807LL)},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDurationTest, RefusesWithGoTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xFFs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(FormatDurationTest, GoForms) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {milliseconds(2200), "2.2s"},
      {microseconds(1500), "1.5ms"},
      {minutes(1) + milliseconds(500), "1m0.5s"},
      {hours(1), "1h0m0s"},
      {-seconds(90), "-1m30s"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace wrenmoor::base
