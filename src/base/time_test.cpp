#include "base/time.h"

#include <gtest/gtest.h>

namespace wrenmoor::base {
namespace {

TEST(TimeTest, ZeroAndCivilArithmetic) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  Time t = Time::Date(2024, 2, 29, 23, 59, 59, 500000000);
  EXPECT_EQ(FormatRFC3339Nano(t.Add(std::chrono::milliseconds(500))), "2024-03-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(0, -1).unix_nanos(), -1);
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(0, -1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Date(2026, 1, 1, 8, 0, 0, 0, 8 * 3600, "CST"), Time::Date(2026, 1, 1, 0, 0, 0));
  EXPECT_EQ(t.Add(std::chrono::seconds(2)).Sub(t), std::chrono::seconds(2));
}

// Go 1.19's Format of the same instants with RFC3339Nano and with
// "2006-01-02 15:04:05.999999999 -0700 MST".
TEST(TimeTest, FormatsYearsAndOffsetsAsGo) {
  struct Case {
    Time t;
    std::string rfc3339, sqlite;
  } cases[] = {
      {Time::Date(-1, 1, 1, 0, 0, 0), "-0001-01-01T00:00:00Z", "-0001-01-01 00:00:00 +0000 UTC"},
      {Time::Date(0, 12, 31, 23, 59, 59, 500000000), "0000-12-31T23:59:59.5Z", "0000-12-31 23:59:59.5 +0000 UTC"},
      {Time::Date(-12345, 3, 1, 0, 0, 0), "-12345-03-01T00:00:00Z", "-12345-03-01 00:00:00 +0000 UTC"},
      {Time::Date(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00Z", "10000-01-01 00:00:00 +0000 UTC"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 0, -30, ""), "2026-01-02T03:04:05+00:00", "2026-01-02 03:04:05 +0000 +0000"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 0, 30, ""), "2026-01-02T03:04:05+00:00", "2026-01-02 03:04:05 +0000 +0000"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 0, -90, ""), "2026-01-02T03:04:05-00:01", "2026-01-02 03:04:05 -0001 -0001"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 0, -19859, ""), "2026-01-02T03:04:05-05:30", "2026-01-02 03:04:05 -0530 -0530"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 0, -30, "X"), "2026-01-02T03:04:05+00:00", "2026-01-02 03:04:05 +0000 X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.rfc3339);
    EXPECT_EQ(FormatSQLite(c.t), c.sqlite);
  }
}

TEST(TimeTest, RFC3339NanoRoundTrip) {
  struct Case {
    std::string in, out;  // out empty: refused
  } cases[] = {
      {"2026-12-15T03:04:05Z", "2026-12-15T03:04:05Z"},
      {"2026-12-15T03:04:05.120000000Z", "2026-12-15T03:04:05.12Z"},
      {"2026-12-15T03:04:05.000000001+08:00", "2026-12-15T03:04:05.000000001+08:00"},
      {"2026-12-15T03:04:05-05:30", "2026-12-15T03:04:05-05:30"},
      {"2026-12-15T03:04:05+00:00", "2026-12-15T03:04:05Z"},
      {"2026-12-15T03:04:05.1234567891Z", "2026-12-15T03:04:05.123456789Z"},
      {"2026-12-15 03:04:05Z", ""},
      {"2026-12-15T03:04:05", ""},
      {"2026-02-30T00:00:00Z", ""},
      {"2026-12-15T24:00:00Z", ""},
      {"2026-12-15T03:04:05.Z", ""},
      {"2026-12-15T03:04:05+0800", ""},
      {"2026-12-15T03:04:05Z ", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().Is(ErrTimeFormat));
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*r), c.out);
  }
}

TEST(TimeTest, SQLiteBoundFormAndReadForms) {
  Time t = Time::Date(2026, 12, 15, 3, 4, 5, 120000000);
  EXPECT_EQ(FormatSQLite(t), "2026-12-15 03:04:05.12 +0000 UTC");
  EXPECT_EQ(FormatSQLite(Time::Date(2026, 1, 2, 3, 4, 5, 0, -7 * 3600, "MST")), "2026-01-02 03:04:05 -0700 MST");
  EXPECT_EQ(FormatSQLite(Time::Date(2026, 1, 2, 3, 4, 5).In(8 * 3600, "")), "2026-01-02 11:04:05 +0800 +0800");
  EXPECT_EQ(FormatSQLiteUTC(Time::Date(2026, 1, 2, 11, 4, 5, 9, 8 * 3600, "CST")), "2026-01-02 03:04:05");

  struct Case {
    std::string in, want;  // want as RFC 3339; empty: refused
  } cases[] = {
      {"2026-12-15 03:04:05.12 +0000 UTC", "2026-12-15T03:04:05.12Z"},
      {"  2026-12-15 11:04:05 +0800 CST m=+0.000123  ", "2026-12-15T11:04:05+08:00"},
      {"2026-12-15 03:04:05", "2026-12-15T03:04:05Z"},
      {"2026-12-15T03:04:05Z", "2026-12-15T03:04:05Z"},
      {"2026-12-15 03:04:05.5+08:00", "2026-12-15T03:04:05.5+08:00"},
      {"2026-12-15T03:04:05.999999999-07:00", "2026-12-15T03:04:05.999999999-07:00"},
      {"2026-12-15 03:04", "2026-12-15T03:04:00Z"},
      {"2026-12-15T03:04", "2026-12-15T03:04:00Z"},
      {"2026-12-15", "2026-12-15T00:00:00Z"},
      {"2026-12-15Z", "2026-12-15T00:00:00Z"},
      {"", ""},
      {"yesterday", ""},
      {"2026-13-01", ""},
      {"2026-12-15 03:04:05 +0800", ""},
      {"2026-12-15 3:04:05", ""},
      {"12/15/2026", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSQLite(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*r), c.want) << c.in;
  }
  auto back = ParseSQLite(FormatSQLite(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace wrenmoor::base
