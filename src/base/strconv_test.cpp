#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wrenmoor::base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space is not printable
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark (format char)
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag (format char)
      {"\xff\xfeok", R"("\xff\xfeok")"},        // invalid UTF-8 byte by byte
      {"\xE4\xB8", R"("\xe4\xb8")"},            // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune(0x2028), R"('\u2028')");
}

TEST(FormatFloatTest, ShortestAndPrecision) {
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string want;
  } cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {0.1, 'g', -1, "0.1"},
      {443.0, 'g', -1, "443"},
      {100000, 'g', -1, "100000"},
      {1e6, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1e100, 'g', -1, "1e+100"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {0.30000000000000004, 'g', -1, "0.30000000000000004"},
      {1234.5678, 'f', 2, "1234.57"},
      {1234.5678, 'f', -1, "1234.5678"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1.5, 'e', 3, "1.500e+00"},
      {123456, 'e', -1, "1.23456e+05"},
      {2.5, 'f', 0, "2"},
      {std::nan(""), 'g', -1, "NaN"},
      {std::numeric_limits<double>::infinity(), 'g', -1, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', 2, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.want;
}

TEST(FormatJSONNumberTest, PlainBetweenOneMillionthAndTenToTheTwentyOne) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {443.0, "443"},
      {-12.5, "-12.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJSONNumber(c.v), c.want) << c.want;
}

TEST(ParseIntTest, SyntaxAndRange) {
  struct Case {
    std::string in;
    int base, bits;
    std::int64_t want;
    const Error* err;
    std::string text;  // error text when err is set
  } cases[] = {
      {"0", 10, 64, 0, nullptr, ""},
      {"-42", 10, 64, -42, nullptr, ""},
      {"+7", 10, 64, 7, nullptr, ""},
      {"9223372036854775807", 10, 64, 9223372036854775807LL, nullptr, ""},
      {"-9223372036854775808", 10, 64, std::numeric_limits<std::int64_t>::min(), nullptr, ""},
      {"9223372036854775808", 10, 64, 0, &ErrRange,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"128", 10, 8, 0, &ErrRange, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 10, 8, -128, nullptr, ""},
      {"", 10, 64, 0, &ErrSyntax, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"12a", 10, 64, 0, &ErrSyntax, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {" 1", 10, 64, 0, &ErrSyntax, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1_000", 10, 64, 0, &ErrSyntax, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"1_000", 0, 64, 1000, nullptr, ""},
      {"0x_1F", 0, 64, 31, nullptr, ""},
      {"_1", 0, 64, 0, &ErrSyntax, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"0x", 0, 64, 0, &ErrSyntax, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"017", 0, 64, 15, nullptr, ""},
      {"0b101", 0, 64, 5, nullptr, ""},
      {"ff", 16, 64, 255, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    if (!c.err) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.in;
    EXPECT_EQ(r.error().message(), c.text);
    ASSERT_NE(r.error().As<NumError>(), nullptr);
    EXPECT_EQ(r.error().As<NumError>()->num, c.in);
  }
}

TEST(ParseIntTest, AtoiAndUintNameThemselves) {
  auto a = Atoi("99999999999999999999");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), R"(strconv.Atoi: parsing "99999999999999999999": value out of range)");
  auto u = ParseUint("-1");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(ParseUint("18446744073709551616").error().Is(ErrRange));
  EXPECT_EQ(*ParseUint("4294967295", 10, 32), 4294967295u);
  EXPECT_TRUE(ParseUint("4294967296", 10, 32).error().Is(ErrRange));
}

// Bit sizes below 6 have digits larger than the largest value; bases and
// bit sizes outside the parsers' range fail with the input's NumError.
TEST(ParseIntTest, SmallBitSizesAndInvalidArguments) {
  EXPECT_TRUE(ParseUint("2", 10, 1).error().Is(ErrRange));
  EXPECT_TRUE(ParseUint("z", 36, 5).error().Is(ErrRange));
  EXPECT_TRUE(ParseUint("mmm", 36, 8).error().Is(ErrRange));
  EXPECT_EQ(*ParseUint("1", 10, 1), 1u);
  EXPECT_EQ(*ParseUint("v", 36, 5), 31u);
  EXPECT_TRUE(ParseInt("2", 10, 2).error().Is(ErrRange));
  EXPECT_EQ(*ParseInt("-2", 10, 2), -2);

  struct Case {
    std::string in;
    int base, bits;
    std::string text;
  } cases[] = {
      {"1", 1, 64, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"1", 10, 65, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
      {"1", 10, -1, R"(strconv.ParseInt: parsing "1": invalid bit size -1)"},
      {"", 1, 64, R"(strconv.ParseInt: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    ASSERT_NE(r.error().As<NumError>(), nullptr) << c.text;
    EXPECT_EQ(r.error().As<NumError>()->func, "ParseInt");
    EXPECT_EQ(r.error().As<NumError>()->num, c.in);
  }
  auto u = ParseUint("7", 10, 65);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), R"(strconv.ParseUint: parsing "7": invalid bit size 65)");
}

TEST(ParseFloatTest, Forms) {
  struct Case {
    std::string in;
    double want;
    const Error* err;
  } cases[] = {
      {"1.5", 1.5, nullptr},
      {"-2e3", -2000, nullptr},
      {"+.5", 0.5, nullptr},
      {"1e-400", 0, nullptr},  // underflow is zero, not an error
      {"1e400", 0, &ErrRange},
      {"-1e400", 0, &ErrRange},
      {"Inf", std::numeric_limits<double>::infinity(), nullptr},
      {"-infinity", -std::numeric_limits<double>::infinity(), nullptr},
      {"0x1p-2", 0.25, nullptr},
      {"0x1", 0, &ErrSyntax},
      {"", 0, &ErrSyntax},
      {"1.5x", 0, &ErrSyntax},
      {"--1", 0, &ErrSyntax},
      {" 1", 0, &ErrSyntax},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.in << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_EQ(ParseFloat("x").error().message(), R"(strconv.ParseFloat: parsing "x": invalid syntax)");
}

TEST(ParseBoolTest, GoSpellings) {
  for (auto s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (auto s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  for (auto s : {"", "yes", "tRUE", " true"}) EXPECT_TRUE(ParseBool(s).error().Is(ErrSyntax)) << s;
}

}  // namespace
}  // namespace wrenmoor::base
