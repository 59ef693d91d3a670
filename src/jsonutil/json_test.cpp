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
      {"eight by<tes", R"("eight by\u003ctes")"},
      {"sixteen plain by&", R"("sixteen plain by\u0026")"},
      {std::string(300, 'x'), '"' + std::string(300, 'x') + '"'},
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
      {"[1,]" + std::string(1001, '['), &ErrTooDeep},  // the limits are reported before an earlier syntax error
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

// Go 1.19's json.Unmarshal into interface{} gives these errors (and, for
// the accepted texts, these values).
TEST(ParseTest, GoReferenceSyntax) {
  struct Case {
    std::string in;
    std::string want;  // compact value, or the error text
    bool ok = false;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {std::string("[1]\0", 4), R"(invalid character '\x00' after top-level value)"},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), R"(invalid character '\x00' after top-level value)"},
      {R"("\ud800")", "\"\xEF\xBF\xBD\"", true},
      {R"("\ud800\u0041")",
       "\"\xEF\xBF\xBD"
       "A\"",
       true},
      {R"("\udc00\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\"", true},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", true},
      {"\"a\xff"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\"",
       true},
      {R"("a\xffb")", "invalid character 'x' in string escape code"},
      {"", "unexpected end of JSON input"},
      {" ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a"})", "invalid character '}' after object key"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1 "b"})", R"(invalid character '"' after object key:value pair)"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"\"\x01\"", R"(invalid character '\x01' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"1e400 x", "invalid character 'x' after top-level value"},
      {"[1]x", "invalid character 'x' after top-level value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"-01", "invalid character '1' after top-level value"},
      {"\"abc", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"1\n", "1", true},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(Compact(*r), c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrSyntax));
  }
}

// Option documents read every number as a double, as Go's interface{}
// decoding does: the re-encoded texts are Go's.
TEST(ParseTest, NumbersAsDoubles) {
  const std::string text =
      R"({"a":9007199254740993,"b":12345678901234567890,"c":-0,"d":1.0,"e":[1e2,-0.0,123456789012345678901234567890]})";
  auto doubles = Parse(text, {}, Numbers::kDoubles);
  ASSERT_TRUE(doubles) << doubles.error().message();
  EXPECT_EQ(Compact(*doubles),
            R"({"a":9007199254740992,"b":12345678901234567000,"c":-0,"d":1,"e":[100,-0,1.2345678901234568e+29]})");
  EXPECT_TRUE((*doubles)["a"].is_number_float());
  auto ordered = ParseOrdered(R"({"z":9007199254740993,"a":1})", {}, Numbers::kDoubles);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(Compact(*ordered), R"({"z":9007199254740992,"a":1})");
  auto exact = Parse(text);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["a"].get<std::uint64_t>(), 9007199254740993u) << "integers stay exact by default";
  EXPECT_EQ(Compact((*exact)["b"]), "12345678901234567890");
}

TEST(ParseTest, DocumentKeepsRepeatedMembersInOrder) {
  auto doc = ParseDocument(R"({"b":1,"a":{"x":1,"x":2},"b":3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Compact(*doc), R"({"b":1,"a":{"x":1,"x":2},"b":3})");
  EXPECT_EQ(Compact(LastOccurrences(*doc)), R"({"b":3,"a":{"x":2}})");
  EXPECT_EQ(Compact(ToSorted(*doc)), R"({"a":{"x":2},"b":3})");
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
