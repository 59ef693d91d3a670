#include "jsonutil/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wrenmoor::jsonutil {
namespace {

TEST(CompactTest, GoldenStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"trunc\xE4\xB8", R"("trunc\ufffd\ufffd")"},
      {"中文 😀 é", "\"中文 😀 é\""},
      {"\xC2\x85", "\"\xC2\x85\""},  // NEL is kept as it is
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(Json(c.in)), c.want) << c.want;
}

TEST(CompactTest, GoldenNumbers) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json(443.0), "443"},
      {Json(0.0), "0"},
      {Json(-0.0), "-0"},
      {Json(1e-6), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(0.1), "0.1"},
      {Json(2.5e-8), "2.5e-8"},
      {Json(-1.5e300), "-1.5e+300"},
      {Json(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.want;
}

TEST(CompactTest, ObjectsSortedByteOrderOrderedKeepOrder) {
  Json j = Json::parse(R"({"b":1,"a":{"z":[],"y":{}},"B":true,"é":null,"aa":[1,2.5,"x"]})");
  EXPECT_EQ(Compact(j), R"({"B":true,"a":{"y":{},"z":[]},"aa":[1,2.5,"x"],"b":1,"é":null})");
  OrderedJson o;
  o["name"] = "n";
  o["protocol"] = "socks5";
  o["host"] = "h";
  o["port"] = 1080.0;
  EXPECT_EQ(Compact(o), R"({"name":"n","protocol":"socks5","host":"h","port":1080})");
}

TEST(CompactTest, NonFiniteIsRefusedByMarshal) {
  Json j = {{"x", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(Compact(j), R"({"x":null})");
  auto r = Marshal(j);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnsupportedValue));
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
}

TEST(IndentTest, TwoBlanksAndTrailingLineFeed) {
  Json j = Json::parse(R"({"b":[1,{"c":"x:y,{"}],"a":{},"e":[],"s":"<"})");
  EXPECT_EQ(Indent(j),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"x:y,{\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"s\": \"\\u003c\"\n"
            "}\n");
  EXPECT_EQ(Indent(Json(5)), "5\n");
}

TEST(ParseTest, StrictAndBounded) {
  struct Case {
    std::string in;
    const base::Error* err;  // nullptr: accepted
  } cases[] = {
      {R"({"a":1})", nullptr},
      {"  [1, 2]\n", nullptr},
      {"", &ErrSyntax},
      {"{", &ErrSyntax},
      {R"({"a":1} x)", &ErrSyntax},
      {"[1,]", &ErrSyntax},
      {"{'a':1}", &ErrSyntax},
      {"NaN", &ErrSyntax},
      {"01", &ErrSyntax},
      {std::string(1001, '[') + std::string(1001, ']'), &ErrTooDeep},
      {std::string(1000, '[') + std::string(1000, ']'), nullptr},
      {"[\"" + std::string(1001, '[') + "\"]", nullptr},  // brackets inside a string do not nest
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    if (!c.err) {
      EXPECT_TRUE(r.has_value()) << c.in.substr(0, 40) << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.in.substr(0, 40);
      EXPECT_TRUE(r.error().Is(*c.err)) << c.in.substr(0, 40) << ": " << r.error().message();
    }
  }
  EXPECT_EQ(Parse("").error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(Parse(std::string(100, ' '), ParseLimits{.max_bytes = 99}).error().Is(ErrTooLarge));
}

TEST(ParseTest, LastDuplicateWinsAndInvalidUtf8IsReplaced) {
  auto j = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(j);
  EXPECT_EQ(Compact(*j), R"({"a":3,"b":2})");
  auto o = ParseOrdered(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(o);
  EXPECT_EQ(Compact(*o), R"({"z":3,"a":2})");
  auto bad = Parse("[\"a\xff\"]");
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_EQ((*bad)[0].get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(ParseTest, LeadingValueAndTheRest) {
  struct Case {
    std::string in;
    const base::Error* err;  // nullptr: accepted
    std::string value = {}, rest = {};
  } cases[] = {
      {R"({"a":1})", nullptr, R"({"a":1})", ""},
      {" {\"a\":1} \n", nullptr, R"({"a":1})", " \n"},
      {R"({"a":1}{"b":2})", nullptr, R"({"a":1})", R"({"b":2})"},
      {R"([1] tru)", nullptr, "[1]", " tru"},
      {"null", nullptr, "null", ""},
      {"[\"a\xff\"] x", nullptr, "[\"a\xEF\xBF\xBD\"]", " x"},
      {"", &ErrSyntax},
      {R"({"a":1)", &ErrSyntax},
      {"x {}", &ErrSyntax},
      {std::string(1001, '[') + std::string(1001, ']'), &ErrTooDeep},
      {"[] " + std::string(1001, '['), &ErrTooDeep},  // the limits count what follows too
  };
  for (const auto& c : cases) {
    auto r = ParseLeading(c.in);
    if (!c.err) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(Compact(r->value), c.value) << c.in;
      EXPECT_EQ(r->rest, c.rest) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in.substr(0, 40);
      EXPECT_TRUE(r.error().Is(*c.err)) << c.in.substr(0, 40) << ": " << r.error().message();
    }
  }
  EXPECT_TRUE(ParseLeading("[] ", ParseLimits{.max_bytes = 2}).error().Is(ErrTooLarge));
}

}  // namespace
}  // namespace wrenmoor::jsonutil
