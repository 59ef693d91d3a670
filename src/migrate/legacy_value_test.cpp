/*
 * Checks the legacy value rules with tables of small inputs, each row giving the expected result
 * or the expected failure. JSON rows outside the document test go through Parsed first, so they
 * depend on ParseValue before the rule under test is reached. Where an error text is given it is
 * compared byte for byte, which makes the wording part of the contract. The loops stream the input
 * into each assertion, so a failure names its row; an ASSERT ends the whole test there, while an
 * EXPECT lets the later rows run.
 */
#include "migrate/legacy_value.h"

#include <gtest/gtest.h>

#include <limits>

#include "jsonutil/record.h"

namespace wrenmoor::migrate {
namespace {

// A parse failure is recorded without stopping the test, since a fatal assertion cannot be used in
// a function that returns a value. The caller then gets a null Value, so a mistyped row may fail a
// second time further down.
Value Parsed(std::string_view text) {
  auto v = ParseValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value{};
}

TEST(LegacyValueTest, DocumentReading) {
  struct Case {
    std::string_view text;
    std::string_view encoded;  // empty when it fails
    std::string_view error;
  };
  // The second row shows both object rules at once: z is written first and twice, yet comes out
  // after a and with 3. Empty text is a syntax failure while null is an empty object. An array,
  // number or string is valid JSON, so it gets the decoder's type error instead.
  const Case cases[] = {
      {R"({"a":8,"b":8.0,"c":1e3,"d":-0})", R"({"a":8,"b":8.0,"c":1e3,"d":-0})", ""},
      {R"( {"z":1,"a":2,"z":3} )", R"({"a":2,"z":3})", ""},
      {"null", "{}", ""},
      {"", "", "无效 JSON"},
      {"{} {}", "", "无效 JSON"},
      {"{\"a\":}", "", "无效 JSON"},
      {"[1]", "", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"5", "", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {"\"x\"", "", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    auto got = ReadLegacyJSON(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      // Encoding the object back checks member order and number literals together; comparing
      // numbers by value would let 8.0 pass for 8.
      EXPECT_EQ(EncodeValue(Value::MakeObject(*got)), c.encoded) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(LegacyValueTest, TextFormsTypesAndEquivalence) {
  struct Case {
    std::string_view json;
    std::string_view scalar;
    std::string_view type;
  };
  // 8 and "8" share one text form and differ only by type name. Null is empty on its own but
  // prints as <nil> inside an array.
  const Case cases[] = {
      {"8", "8", "json.Number"},
      {"\"8\"", "8", "string"},
      {"8.0", "8.0", "json.Number"},
      {"1e3", "1e3", "json.Number"},
      {"true", "true", "bool"},
      {"null", "", "<nil>"},
      {R"(["a",1,null])", "[a 1 <nil>]", "[]interface {}"},
      {R"({"b":[true],"a":"x"})", "map[a:x b:[true]]", "map[string]interface {}"},
  };
  for (const auto& c : cases) {
    Value v = Parsed(c.json);
    EXPECT_EQ(Scalar(v), c.scalar) << c.json;
    EXPECT_EQ(GoTypeName(v), c.type) << c.json;
  }
  EXPECT_EQ(Scalar(nullptr), "");

  struct Pair {
    std::string_view a;
    std::string_view b;
    bool equivalent;
  };
  // Two values match through either path. 1 and 1.0 fail both, as literal and text differ, whereas
  // {"a":1} and {"a":"1"} are not deeply equal but both print as map[a:1].
  const Pair pairs[] = {
      {"1", "\"1\"", true},
      {"1", "1.0", false},
      {"true", "\"true\"", true},
      {"null", "\"\"", true},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":1}", "{\"a\":\"1\"}", true},
      {"{\"a\":1}", "{\"a\":2}", false},
  };
  for (const auto& p : pairs) {
    Value a = Parsed(p.a);
    Value b = Parsed(p.b);
    EXPECT_EQ(Equivalent(&a, &b), p.equivalent) << p.a << " ~ " << p.b;
  }
  // An absent value has the empty text form, so it cannot be told from an empty string here.
  Value empty = Value::String("");
  EXPECT_TRUE(Equivalent(&empty, nullptr));
  EXPECT_TRUE(Equivalent(nullptr, nullptr));
}

TEST(LegacyValueTest, BooleanReading) {
  struct Case {
    std::string_view json;
    int want;  // 0, 1, or -1 for the error
  };
  // The match is on the exact text form, case included: the number 1 reads as true, but 1.0 gives
  // the text "1.0" and is refused. Null has the empty text and so reads as false.
  const Case cases[] = {
      {"\"\"", 0},     {"\"0\"", 0},     {"\"off\"", 0},  {"\"false\"", 0}, {"false", 0},   {"0", 0},
      {"\"1\"", 1},    {"\"on\"", 1},    {"\"true\"", 1}, {"true", 1},      {"1", 1},       {"null", 0},
      {"\"yes\"", -1}, {"\"True\"", -1}, {"1.0", -1},     {"[true]", -1},   {"\"ON\"", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseBool(Parsed(c.json));
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value()) << c.json;
    } else {
      ASSERT_TRUE(got.has_value()) << c.json;
      EXPECT_EQ(*got, c.want == 1) << c.json;
    }
  }
  EXPECT_EQ(ParseBool(Value::String("yes")).error().message(), "expected boolean, got yes");
  EXPECT_EQ(ParseBool(Parsed("[true]")).error().message(), "expected boolean, got [true]");
}

TEST(LegacyValueTest, WholeNumbers) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Only the final quotient has to fit. 18446744073709551616/2 is 9223372036854775808, one above
  // kMax, so it fails, while its negative is exactly kMin and passes. A zero mantissa gives 0
  // however large the exponent. A sign is accepted on the numerator but not on the denominator, so
  // 6/-3 fails although its value is whole.
  const Case cases[] = {
      {"8", 8},
      {"8.0", 8},
      {"1e3", 1000},
      {"1.5e1", 15},
      {"-12", -12},
      {"+7", 7},
      {"-0", 0},
      {"0e999999999999", 0},
      {"80e-1", 8},
      {"6/3", 2},
      {"-6/3", -2},
      {"0/5", 0},
      {"7/2", std::nullopt},
      {"1/0", std::nullopt},
      {"6/-3", std::nullopt},
      {"8.5", std::nullopt},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1e19", std::nullopt},
      {"18446744073709551616/2", std::nullopt},
      {"-18446744073709551616/2", kMin},
      {"100000000000000000000000000000/100000000000000000000000000000", 1},
      {"", std::nullopt},
      {"true", std::nullopt},
      {"1e", std::nullopt},
      {".5", std::nullopt},
      {"5.", 5},
      {" 5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWholeText(c.text), c.want) << c.text;
  EXPECT_EQ(*ParseWhole(Value::String("8")), 8);
  EXPECT_EQ(ParseWhole(Value::Number("8.5")).error().message(), "expected integral number, got 8.5");
  // With an empty string the message ends in the space after "got".
  EXPECT_EQ(ParseWhole(Value::String("")).error().message(), "expected integral number, got ");
}

TEST(LegacyValueTest, FiniteNumbers) {
  EXPECT_EQ(*ParseFinite(Value::Number("1.5")), 1.5);
  EXPECT_EQ(*ParseFinite(Value::String("2")), 2.0);
  // 1e400 is well formed but beyond the range of a double, so it is refused like the non-numeric
  // texts.
  for (std::string_view bad : {"1e400", "NaN", "Inf", "abc", ""}) {
    auto got = ParseFinite(Value::String(std::string(bad)));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "expected finite number, got " + std::string(bad));
  }
}

TEST(LegacyValueTest, JSONValueConversion) {
  struct Case {
    std::string_view json;
    std::string_view want;  // the model's JSON, or the error
    bool ok;
  };
  // 9007199254740992 is 2^53; the next integer has no exact double and is refused rather than
  // rounded. 0.1 is inexact too but passes, because the exactness rule covers integers only.
  // Errors inside containers gain a prefix per level, outermost first, as in x and then y.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})",
       R"({"kind":"object","object":[{"name":"a","value":{"kind":"array","array":[{"kind":"bool","bool":true},{"kind":"null"}]}},{"name":"b","value":{"kind":"number","number":1}}]})",
       true},
      {"0.1", R"({"kind":"number","number":0.1})", true},
      {"9007199254740992", R"({"kind":"number","number":9007199254740992})", true},
      {"9007199254740993", "integer vendor JSON number cannot be represented exactly", false},
      {"1e400", "vendor JSON number is not a finite double", false},
      {"1e22", R"({"kind":"number","number":1e+22})", true},
      {"[1,9007199254740993]", "vendor array[1]: integer vendor JSON number cannot be represented exactly", false},
      {R"({"x":{"y":1e999}})", "vendor member x: vendor member y: vendor JSON number is not a finite double", false},
      {"\"s\"", R"({"kind":"string","string":"s"})", true},
  };
  for (const auto& c : cases) {
    auto got = JSONValueFromAny(Parsed(c.json));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
      EXPECT_EQ(jsonutil::Encode(*got), c.want) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message(), c.want) << c.json;
    }
  }
}

TEST(LegacyValueTest, StringMapsAndCommandLines) {
  struct Case {
    std::string_view json;
    std::map<std::string, std::string> want;
    std::string_view error;
  };
  // Command lines are trimmed, blank ones are skipped, and each is cut at its first equals sign,
  // so --d=e=f gives d the value e=f. A flag without a value maps to the empty string, and a
  // repeated flag keeps the last one. Numbers are taken as text in an object but refused as items
  // of an array.
  const Case cases[] = {
      {R"({"a":"b","n":8.0,"t":true})", {{"a", "b"}, {"n", "8.0"}, {"t", "true"}}, ""},
      {R"("--a=b\n\n  --c  \n--d=e=f")", {{"a", "b"}, {"c", ""}, {"d", "e=f"}}, ""},
      {R"(["--a=1","--a=2","--="])", {{"a", "2"}, {"", ""}}, ""},
      {R"("")", {}, ""},
      {R"("x=y")", {}, "expected --flag[=value]"},
      {R"(["--a",1])", {}, "expected string argument"},
      {"5", {}, "expected string map or command lines, got json.Number"},
      {"true", {}, "expected string map or command lines, got bool"},
  };
  for (const auto& c : cases) {
    auto got = ReadStringMap(Parsed(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message(), c.error) << c.json;
    }
  }
}

TEST(LegacyValueTest, Dimensions) {
  struct Case {
    std::string_view text;
    std::int64_t width;
    std::int64_t height;
  };
  // A run of separators counts as one cut, and those at either end add no empty piece, so
  // x1920_1080X still gives two numbers.
  const Case cases[] = {
      {"1920x1080", 1920, 1080}, {"1920×1080", 1920, 1080},  {"1920 x 1080", 1920, 1080},
      {"1920*1080", 1920, 1080}, {"1920,,1080", 1920, 1080}, {"x1920_1080X", 1920, 1080},
  };
  for (const auto& c : cases) {
    auto got = ParseDimensions(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
  }
  // 0x1080 is not read as hexadecimal: it is cut at the x into 0 and 1080, and a zero width is not
  // positive.
  for (std::string_view bad : {"1920", "none", "0x1080", "1920x1080x2", "axb", "", "1920x-5"}) {
    auto got = ParseDimensions(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // Adding plain quotes matches the %q form only because these inputs hold nothing that needs
    // escaping.
    EXPECT_EQ(got.error().message(), "invalid dimensions \"" + std::string(bad) + "\"");
  }
}

TEST(LegacyValueTest, StrictRedecodingAndPruning) {
  std::vector<std::string> list;
  EXPECT_TRUE(DecodeJSON(Parsed(R"(["a","b"])"), list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(DecodeJSON(Parsed(R"(["a",1])"), list).ok());
  EXPECT_TRUE(CheckObjectList(Parsed(R"([{},null])")).ok());
  EXPECT_FALSE(CheckObjectList(Parsed(R"([1])")).ok());
  EXPECT_FALSE(CheckObjectList(Parsed(R"({})")).ok());

  Value v = Parsed(R"({"keep":1,"b":2,"a":3})");
  // The object inside v is changed in place, which the encoding below confirms. Warnings follow
  // byte order, a before b, although the text has b first.
  auto warnings = PruneObject(v.object, "p.q", {"keep"});
  EXPECT_EQ(warnings, (std::vector<std::string>{"丢弃未知键: p.q.a", "丢弃未知键: p.q.b"}));
  EXPECT_EQ(EncodeValue(v), R"({"keep":1})");

  // Empty text gives an empty list, not a list with one empty item.
  EXPECT_TRUE(SplitCommas("").empty());
  EXPECT_EQ(SplitCommas("a, b"), (std::vector<std::string>{"a", " b"}));
}

}  // namespace
}  // namespace wrenmoor::migrate
