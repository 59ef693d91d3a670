#include "jsonutil/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenmoor::jsonutil {
namespace {

// Reads an array of objects the way the cookie readers do: member names,
// string values decoded, every other value as its source text.
std::string Walk(std::string_view text, const ParseLimits& limits = {}) {
  TokenReader r(text, limits);
  std::string out;
  if (auto err = r.BeginArray()) return "error: " + err.message();
  while (r.More()) {
    if (r.Peek() != TokenReader::Kind::kObject) {
      auto v = r.Value();
      if (!v) return "error: " + v.error().message();
      out += "value " + std::string(*v) + ";";
      continue;
    }
    if (auto err = r.BeginObject()) return "error: " + err.message();
    out += "{";
    while (r.More()) {
      auto key = r.Key();
      if (!key) return "error: " + key.error().message();
      out += *key + "=";
      if (r.Peek() == TokenReader::Kind::kString) {
        auto s = r.String();
        if (!s) return "error: " + s.error().message();
        out += "s:" + *s + ",";
      } else {
        auto v = r.Value();
        if (!v) return "error: " + v.error().message();
        out += std::string(*v) + ",";
      }
    }
    if (auto err = r.EndObject()) return "error: " + err.message();
    out += "}";
  }
  if (auto err = r.EndArray()) return "error: " + err.message();
  if (!r.AtEnd()) return "error: trailing data";
  return out;
}

TEST(TokenReaderTest, WalksArraysOfObjects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", ""},
      {" [ {} , { \"a\" : 1.50e+3 , \"a\" : \"x\" } ] ", "{}{a=1.50e+3,a=s:x,}"},
      {R"([{"n":null,"t":true,"o":{"k":[1,{"z":[]}]}},7,"s"])",
       R"({n=null,t=true,o={"k":[1,{"z":[]}]},}value 7;value "s";)"},
      {R"([{"e":"\u00e9\ud83d\ude00\n\"\\\/"}])", "{e=s:é😀\n\"\\/,}"},
      {R"([{"lone":"\ud800x\udc00"}])", "{lone=s:\xEF\xBF\xBDx\xEF\xBF\xBD,}"},
      {"[{\"bad\":\"a\xff\xfe\"}]", "{bad=s:a\xEF\xBF\xBD\xEF\xBF\xBD,}"},
      {R"([{"k\u0041":"v"}])", "{kA=s:v,}"},
      // Malformed input.
      {"", "error: unexpected end of JSON input"},
      {"{}", "error: invalid character '{' looking for beginning of an array"},
      {"[1 2]", "error: invalid character '2' after array element"},
      {"[1,]", "error: invalid character ']' looking for beginning of value"},
      {"[{},]", "error: invalid character ']' looking for beginning of value"},
      {R"([{"a":1,}])", "error: invalid character '}' looking for beginning of a string"},
      {R"([{"a" 1}])", "error: invalid character '1' after object key"},
      {R"([{"a":1 "b":2}])", "error: invalid character '\"' after object key:value pair"},
      {"[01]", "error: invalid character '1' after array element"},
      {"[1.]", "error: invalid character ']' after decimal point in numeric literal"},
      {"[-]", "error: invalid character ']' in numeric literal"},
      {"[1e]", "error: invalid character ']' in exponent of numeric literal"},
      {"[nul]", "error: invalid character ']' in literal"},
      {"[\"a\nb\"]", "error: invalid character '\\n' in string literal"},
      {R"(["\x"])", "error: invalid character 'x' in string escape code"},
      {R"(["\u12"])", "error: invalid character in \\u hexadecimal character escape"},
      {"[\"abc", "error: unexpected end of JSON input"},
      {"[{}", "error: unexpected end of JSON input"},
      {"[] x", "error: trailing data"},
      {"[[1,[2,]]]", "error: invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(c.in), c.want) << c.in;
}

TEST(TokenReaderTest, LimitsWithoutRecursion) {
  ParseLimits limits;
  limits.max_depth = 3;
  EXPECT_EQ(Walk("[{\"a\":[1]}]", limits), "{a=[1],}");
  EXPECT_EQ(Walk("[{\"a\":[[1]]}]", limits), "error: JSON nested too deeply: more than 3 levels");
  ParseLimits deep;
  std::string nested = "[" + std::string(200000, '[') + std::string(200000, ']') + "]";
  std::string got = Walk(nested, deep);
  EXPECT_EQ(got, "error: JSON nested too deeply: more than 1000 levels");

  ParseLimits small;
  small.max_bytes = 4;
  TokenReader r("[1,2]", small);
  auto err = r.BeginArray();
  EXPECT_TRUE(err.Is(ErrTooLarge)) << err.message();
  EXPECT_FALSE(r.More());
}

TEST(TokenReaderTest, ErrorsAreStickyAndSyntaxErrors) {
  TokenReader r("[1 2]");
  EXPECT_TRUE(r.BeginArray().ok());
  EXPECT_TRUE(r.Value().has_value());
  auto v = r.Value();
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrSyntax));
  EXPECT_FALSE(r.More());
  EXPECT_EQ(r.EndArray(), v.error());
  EXPECT_EQ(r.Peek(), TokenReader::Kind::kNone);
}

TEST(TokenReaderTest, TopLevelValueAndPeek) {
  TokenReader r(" \"x\" ");
  EXPECT_EQ(r.Peek(), TokenReader::Kind::kString);
  EXPECT_EQ(r.Value().value(), "\"x\"");
  EXPECT_TRUE(r.AtEnd());
  EXPECT_FALSE(r.Value().has_value());  // one top-level value only

  TokenReader n("null");
  EXPECT_EQ(n.Peek(), TokenReader::Kind::kNull);
  EXPECT_FALSE(n.BeginArray().ok());
}

TEST(CompactSourceTest, KeepsWhatIsWritten) {
  std::string out;
  AppendCompactSource(out, "{ \"b\" : 1.50 ,\n \"a\":[ 1e3 , \"x y<&>\\\" \xE2\x80\xA8\" ], \"b\" : { } }");
  EXPECT_EQ(out, "{\"b\":1.50,\"a\":[1e3,\"x y\\u003c\\u0026\\u003e\\\" \\u2028\"],\"b\":{}}");
}

}  // namespace
}  // namespace wrenmoor::jsonutil
