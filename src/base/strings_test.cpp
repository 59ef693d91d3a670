#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace wrenmoor::base {
namespace {

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},            // no-break space
      {"\xE3\x80\x80中\xE3\x80\x80", "中"},  // ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},    // line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // zero width space is not white space
      {" \xff ", "\xff"},                    // invalid byte stops the trim
      {"\x80\xC2\xA0", "\x80"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(CaseTest, SimpleMappingAndFolding) {
  EXPECT_EQ(ToLower("HeLLo ÄÖÜ ΣΑΣ"), "hello äöü σασ");
  EXPECT_EQ(ToUpper("straße"), "STRAßE") << "simple mapping keeps ß";
  EXPECT_EQ(ToLower("A\xffZ"), "a\xEF\xBF\xBDz");
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"user_agent", "User_Agent", true},
      {"\xE2\x84\xAA", "k", true},  // Kelvin sign folds to k
      {"ſ", "S", true},             // long s
      {"straße", "STRASSE", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"é", "É", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SplitTest, GoEdgeCases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("ab", ""), (V{"a", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (V{"a", "b"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

TEST(Utf8Test, DecodeRejectsInvalidForms) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", utf8::kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", utf8::kRuneError, 1},      // overlong
      {"\xED\xA0\x80", utf8::kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", utf8::kRuneError, 1},  // above U+10FFFF
      {"\xE4\xB8", utf8::kRuneError, 1},          // truncated
      {"\x80", utf8::kRuneError, 1},
      {"\xEF\xBF\xBD", utf8::kRuneError, 3},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    auto d = utf8::DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  EXPECT_TRUE(utf8::Valid("中文\xEF\xBF\xBD"));
  EXPECT_FALSE(utf8::Valid("ok\xC3"));
  EXPECT_EQ(utf8::ToValid("a\xC3z"), "a\xEF\xBF\xBDz");
}

TEST(PercentEncodeTest, KeepsLettersDigitsAndTheGivenBytes) {
  struct Case {
    std::string in, keep, want;
  } cases[] = {
      {"", "", ""},
      {"aZ09", "", "aZ09"},
      {"a b?#%", "", "a%20b%3F%23%25"},
      {"/x/y.db", "/.", "/x/y.db"},
      {"/x/y.db", "", "%2Fx%2Fy%2Edb"},
      {"\xC3\xA9\x7F", "", "%C3%A9%7F"},
      {std::string("a\0b", 3), std::string("\0", 1), "a%00b"},  // NUL is never kept
  };
  for (const auto& c : cases) {
    std::string out = "pre:";
    AppendPercentEncoded(out, c.in, c.keep);
    EXPECT_EQ(out, "pre:" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace wrenmoor::base
