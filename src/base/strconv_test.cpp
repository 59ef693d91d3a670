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

template <class T>
struct IntCase {
  std::string in;
  int base, bits;
  T want;
  const Error* err;  // nullptr: accepted; &kOther: neither syntax nor range
  std::string text;
};

// Each case has the input `in`, the value `want` or the cause `err` with the
// error text `text`.
template <class Case, std::size_t N, class ParseFn>
void ExpectGoResults(const Case (&cases)[N], ParseFn parse) {
  for (const auto& c : cases) {
    auto r = parse(c);
    if (!c.err) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.text);
    if (c.err == &ErrSyntax || c.err == &ErrRange) {
      EXPECT_TRUE(r.error().Is(*c.err)) << c.text;
    } else {
      EXPECT_FALSE(r.error().Is(ErrSyntax) || r.error().Is(ErrRange)) << c.text;
    }
  }
}

const Error kOther;

// Expected values and texts are Go 1.19 strconv's for the same input.
TEST(ParseIntTest, GoReferenceErrors) {
  const IntCase<std::int64_t> int_cases[] = {
      {"99999999999999999999x", 10, 64, 0, &ErrRange,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
      {"300x", 10, 8, 0, &ErrRange, "strconv.ParseInt: parsing \"300x\": value out of range"},
      {"-", 99, 64, 0, &ErrSyntax, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"x", 99, 64, 0, &kOther, "strconv.ParseInt: parsing \"x\": invalid base 99"},
      {"-1", 10, 65, 0, &kOther, "strconv.ParseInt: parsing \"-1\": invalid bit size 65"},
      {"-", 10, 64, 0, &ErrSyntax, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"0x_1f", 0, 64, 31, nullptr, ""},
      {"0x1f_", 0, 64, 0, &ErrSyntax, "strconv.ParseInt: parsing \"0x1f_\": invalid syntax"},
      {"0_7", 0, 64, 7, nullptr, ""},
      {"0b_101", 0, 64, 5, nullptr, ""},
      {"0o17", 0, 64, 15, nullptr, ""},
      {"99999999999999999999_", 0, 64, 0, &ErrRange,
       "strconv.ParseInt: parsing \"99999999999999999999_\": value out of range"},
      {"1__0", 0, 64, 0, &ErrSyntax, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"Z", 36, 64, 35, nullptr, ""},
      {"-9223372036854775809", 10, 64, 0, &ErrRange,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"-129", 10, 8, 0, &ErrRange, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"1x99999999999999999999", 10, 64, 0, &ErrSyntax,
       "strconv.ParseInt: parsing \"1x99999999999999999999\": invalid syntax"},
  };
  ExpectGoResults(int_cases, [](const auto& c) { return ParseInt(c.in, c.base, c.bits); });
  const IntCase<std::uint64_t> uint_cases[] = {
      {"99999999999999999999x", 10, 64, 0u, &ErrRange,
       "strconv.ParseUint: parsing \"99999999999999999999x\": value out of range"},
      {"300x", 10, 8, 0u, &ErrRange, "strconv.ParseUint: parsing \"300x\": value out of range"},
      {"-", 99, 64, 0u, &kOther, "strconv.ParseUint: parsing \"-\": invalid base 99"},
      {"x", 99, 64, 0u, &kOther, "strconv.ParseUint: parsing \"x\": invalid base 99"},
      {"-1", 10, 65, 0u, &kOther, "strconv.ParseUint: parsing \"-1\": invalid bit size 65"},
      {"-", 10, 64, 0u, &ErrSyntax, "strconv.ParseUint: parsing \"-\": invalid syntax"},
      {"0x_1f", 0, 64, 31u, nullptr, ""},
      {"0x1f_", 0, 64, 0u, &ErrSyntax, "strconv.ParseUint: parsing \"0x1f_\": invalid syntax"},
      {"0_7", 0, 64, 7u, nullptr, ""},
      {"0b_101", 0, 64, 5u, nullptr, ""},
      {"0o17", 0, 64, 15u, nullptr, ""},
      {"99999999999999999999_", 0, 64, 0u, &ErrRange,
       "strconv.ParseUint: parsing \"99999999999999999999_\": value out of range"},
      {"1__0", 0, 64, 0u, &ErrSyntax, "strconv.ParseUint: parsing \"1__0\": invalid syntax"},
      {"Z", 36, 64, 35u, nullptr, ""},
      {"-9223372036854775809", 10, 64, 0u, &ErrSyntax,
       "strconv.ParseUint: parsing \"-9223372036854775809\": invalid syntax"},
      {"-129", 10, 8, 0u, &ErrSyntax, "strconv.ParseUint: parsing \"-129\": invalid syntax"},
      {"1x99999999999999999999", 10, 64, 0u, &ErrSyntax,
       "strconv.ParseUint: parsing \"1x99999999999999999999\": invalid syntax"},
  };
  ExpectGoResults(uint_cases, [](const auto& c) { return ParseUint(c.in, c.base, c.bits); });
  struct AtoiCase {
    std::string in, text;
  } atoi_cases[] = {
      {"-", "strconv.Atoi: parsing \"-\": invalid syntax"},
      {"99999999999999999999x", "strconv.Atoi: parsing \"99999999999999999999x\": value out of range"},
      {"1x", "strconv.Atoi: parsing \"1x\": invalid syntax"},
      {"12345678901234567890", "strconv.Atoi: parsing \"12345678901234567890\": value out of range"},
      {"+5", ""},
      {"1_0", "strconv.Atoi: parsing \"1_0\": invalid syntax"},
  };
  for (const auto& c : atoi_cases) {
    auto r = Atoi(c.in);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.text) << c.in;
  }
}

TEST(ParseFloatTest, GoReferenceForms) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
    const Error* err;
    std::string text;
  } cases[] = {
      {"0x_1p0", 1, nullptr, ""},
      {"1_000", 1000, nullptr, ""},
      {"1_000.5", 1000.5, nullptr, ""},
      {"1_000e1_0", 1e+13, nullptr, ""},
      {"_1", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"_1\": invalid syntax"},
      {"1_", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"1_\": invalid syntax"},
      {"0x_1p_0", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"0x_1p_0\": invalid syntax"},
      {"1e_5", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"1e_5\": invalid syntax"},
      {"0_1", 1, nullptr, ""},
      {"0.1_2", 0.12, nullptr, ""},
      {"1__2", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"1__2\": invalid syntax"},
      {"+nan", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"-nan", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"-nan\": invalid syntax"},
      {"nan()", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"nan()\": invalid syntax"},
      {"nan(1)", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"nan(1)\": invalid syntax"},
      {"nanx", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"nanx\": invalid syntax"},
      {"infinit", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"infinit\": invalid syntax"},
      {"infx", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"infx\": invalid syntax"},
      {"+Inf", kInf, nullptr, ""},
      {"INFINITY", kInf, nullptr, ""},
      {"in", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"in\": invalid syntax"},
      {".", 0, &ErrSyntax, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"e1", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"e1\": invalid syntax"},
      {"1e", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"1e+", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"1e+\": invalid syntax"},
      {"5.", 5, nullptr, ""},
      {"0x1p2000", 0, &ErrRange, "strconv.ParseFloat: parsing \"0x1p2000\": value out of range"},
      {"0x1p-2000", 0, nullptr, ""},
      {"1.7976931348623159e308", 0, &ErrRange,
       "strconv.ParseFloat: parsing \"1.7976931348623159e308\": value out of range"},
      {"2.4e-324", 0, nullptr, ""},
      {"2.5e-324", 5e-324, nullptr, ""},
      {"0x.8p1", 1, nullptr, ""},
      {"0X1P+2", 4, nullptr, ""},
      {"0x1.fffffffffffff8p1023", 0, &ErrRange,
       "strconv.ParseFloat: parsing \"0x1.fffffffffffff8p1023\": value out of range"},
      {"9007199254740993", 9.007199254740992e+15, nullptr, ""},
      {"1,5", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
      {"1 ", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"1 \": invalid syntax"},
      {"0x", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"0x\": invalid syntax"},
      {"0xp1", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"0xp1\": invalid syntax"},
      {"0x1p", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"0x1p\": invalid syntax"},
      {"1e400x", 0, &ErrSyntax, "strconv.ParseFloat: parsing \"1e400x\": invalid syntax"},
  };
  ExpectGoResults(cases, [](const auto& c) { return ParseFloat(c.in); });
}

// Every digit at any precision, the binary and hexadecimal forms, and
// float32's shortest digits.
TEST(FormatFloatTest, GoReferenceLongAndBinaryForms) {
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string want;
  } cases[] = {
      {1e10, 'f', 600,
       "10000000000.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
      {5e-324, 'f', 885,
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000004940656458412465441765687928682213723650598026143247644255856825006755072702087518652998363616359923797965646954457177309266567103559397963987747960107818781263007131903114045278458171678489821036887186360569987307230500063874091535649843873124733972731696151400317153853980741262385655911710266585566867681870395603106249319452715914924553293054565444011274801297099995419319894090804165633245247571478690147267801593552386115501348035264934720193790268107107491703332226844753335720832431936092382893458368060106011506169809753078342277318329247904982524730776"},
      {1.0 / 3, 'e', 609,
       "3.333333333333333148296162562473909929394721984863281250000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000e-01"},
      {1e300, 'f', 20,
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.00000000000000000000"},
      {1.5, 'g', 400, "1.5"},
      {123.456, 'E', 30, "1.234560000000000030695446184836E+02"},
      {1.5, 'x', -1, "0x1.8p+00"},
      {1.5, 'b', -1, "6755399441055744p-52"},
      {1.5, 'z', -1, "%z"},
      {0.1, 'G', 25, "0.1000000000000000055511151"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.fmt << c.prec;
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
  EXPECT_EQ(FormatFloat(1e10f, 'e', -1, 32), "1e+10");
  EXPECT_EQ(FormatFloat(0.1f, 'x', -1, 32), "0x1.99999ap-04");
}

TEST(QuoteTest, ASCIIOnlyAndBackquoted) {
  struct Case {
    std::string in, ascii;
    bool backquote;
  } cases[] = {
      {"\303\277\344\270\255\012", "\"\\u00ff\\u4e2d\\n\"", false},
      {"\377\001", "\"\\xff\\x01\"", false},
      {"\360\237\230\200", "\"\\U0001f600\"", true},
      {"\342\200\250", "\"\\u2028\"", true},
      {"a\"b", "\"a\\\"b\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii);
    EXPECT_EQ(CanBackquote(c.in), c.backquote) << c.ascii;
  }
  struct RuneCase {
    char32_t r;
    std::string quoted, ascii;
  } rune_cases[] = {
      {0xFF, "'\303\277'", "'\\u00ff'"},
      {0x4E2D, "'\344\270\255'", "'\\u4e2d'"},
      {0x1F600, "'\360\237\230\200'", "'\\U0001f600'"},
      {0xD800, "'\357\277\275'", "'\\ufffd'"},
      {0x110000, "'\357\277\275'", "'\\ufffd'"},
      {0x27, "'\\''", "'\\''"},
      {0x7, "'\\a'", "'\\a'"},
  };
  for (const auto& c : rune_cases) {
    EXPECT_EQ(QuoteRune(c.r), c.quoted);
    EXPECT_EQ(QuoteRuneToASCII(c.r), c.ascii);
  }
  struct BackquoteCase {
    std::string in;
    bool want;
  } backquote_cases[] = {
      {"a`b", false},
      {"tab\011", true},
      {"nl\012", false},
      {"\357\273\277", false},
      {"\177", false},
      {"\377", false},
      {"\344\270\255\346\226\207", true},
      {"", true},
  };
  for (const auto& c : backquote_cases) EXPECT_EQ(CanBackquote(c.in), c.want) << c.in;
}

TEST(ParseBoolTest, GoSpellings) {
  for (auto s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (auto s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  for (auto s : {"", "yes", "tRUE", " true"}) EXPECT_TRUE(ParseBool(s).error().Is(ErrSyntax)) << s;
}

}  // namespace
}  // namespace wrenmoor::base
