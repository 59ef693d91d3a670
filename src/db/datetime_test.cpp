#include "db/datetime.h"

#include <gtest/gtest.h>

namespace wrenmoor::db {
namespace {

using namespace std::chrono;

TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return TimePoint(sys_days(year(y) / mo / d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(FormatTime, LongForm) {
  struct Case {
    TimePoint t;
    std::string want;
  } cases[] = {
      {At(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05 +0000 UTC"},
      {At(2024, 1, 2, 3, 4, 5, 500000000), "2024-01-02 03:04:05.5 +0000 UTC"},
      {At(2024, 12, 31, 23, 59, 59, 123456789), "2024-12-31 23:59:59.123456789 +0000 UTC"},
      {At(1999, 2, 28, 0, 0, 0, 1000), "1999-02-28 00:00:00.000001 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.want);
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(ParseTime, AcceptedForms) {
  struct Case {
    std::string text;
    TimePoint want;
  } cases[] = {
      {"2024-01-02 03:04:05", At(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05Z", At(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05.25Z", At(2024, 1, 2, 3, 4, 5, 250000000)},
      {"2024-01-02 03:04:05+02:00", At(2024, 1, 2, 1, 4, 5)},
      {"2024-01-02T03:04:05.1-01:30", At(2024, 1, 2, 4, 34, 5, 100000000)},
      {"2024-01-02 03:04", At(2024, 1, 2, 3, 4, 0)},
      {"2024-01-02T03:04", At(2024, 1, 2, 3, 4, 0)},
      {"2024-01-02", At(2024, 1, 2, 0, 0, 0)},
      {"  2024-01-02 03:04:05.5 +0800 CST  ", At(2024, 1, 1, 19, 4, 5, 500000000)},
      {"2024-01-02 03:04:05.000000001 +0000 UTC m=+0.000123", At(2024, 1, 2, 3, 4, 5, 1)},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseTime, Refused) {
  for (std::string text : {"", "yesterday", "2024-13-01", "2024-02-30", "2024-01-02 24:00:00", "2024-01-02 03",
                           "2024-01-02 03:04:05.", "2024-01-02 03:04:05.1234567890", "2024-01-02 03:04:05 +0000",
                           "2024-01-02X03:04:05", "2024-01-02 03:04:05+0200", "1700000000"}) {
    auto got = ParseTime(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
}

}  // namespace
}  // namespace wrenmoor::db
