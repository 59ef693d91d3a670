#include "base/sprintf.h"

#include <gtest/gtest.h>

namespace wrenmoor::base {
namespace {

const Error ErrBase = Error::New("base failure");
const Error ErrOther = Error::New("other failure");

TEST(SprintfTest, VerbsMatchGo) {
  const std::vector<std::string> list{"a", "b c"};
  const std::vector<int> nums{1, -2};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "port", 9922), "port=9922"},
      {Sprintf("%v %v %v", std::string("x"), 3.5, true), "x 3.5 true"},
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), R"(["a" "b c"])"},
      {Sprintf("%d", nums), "[1 -2]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%x %X %x", 255, 255, "hi"), "ff FF 6869"},
      {Sprintf("%#x %o %b", 255, 8, 5), "0xff 10 101"},
      {Sprintf("%05d|%-5d|%5d", -42, 7, 7), "-0042|7    |    7"},
      {Sprintf("%+d %+d", 3, -3), "+3 -3"},
      {Sprintf("%.2f %8.3f %e", 3.14159, 2.0, 1234.5), "3.14    2.000 1.234500e+03"},
      {Sprintf("%v %v %v", 1e6, 1e21, 100000.0), "1e+06 1e+21 100000"},
      {Sprintf("%g", 0.000012), "1.2e-05"},
      {Sprintf("%6.2f|%-8s|%8s|", 1.5, "ab", "中文"), "  1.50|ab      |      中文|"},
      {Sprintf("%.3s", "中文字符"), "中文字"},
      {Sprintf("%c %q %U", 0x4E2D, 'x', 0x1F600), "中 'x' U+1F600"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %s", ErrBase, ErrBase), "base failure base failure"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s", Error()), "%!s(<nil>)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%t %v", false, std::uint64_t{18446744073709551615ULL}), "false 18446744073709551615"},
      {Sprintf("%d", std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Sprintf("%s", std::string_view("view")), "view"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorfTest, WrapVerbKeepsCauses) {
  Error one = Errorf("open %q: %w", "/tmp/x", ErrBase);
  EXPECT_EQ(one.message(), R"(open "/tmp/x": base failure)");
  EXPECT_TRUE(one.Is(ErrBase));

  Error two = Errorf("启动 %s 失败: %w", "proxy", one);
  EXPECT_EQ(two.message(), R"(启动 proxy 失败: open "/tmp/x": base failure)");
  EXPECT_TRUE(two.Is(ErrBase)) << "identity survives two levels";
  EXPECT_TRUE(two.Is(one));

  Error both = Errorf("%w; %w", ErrBase, ErrOther);
  EXPECT_EQ(both.message(), "base failure; other failure");
  EXPECT_TRUE(both.Is(ErrBase));
  EXPECT_TRUE(both.Is(ErrOther));

  Error text_only = Errorf("context: %v", ErrBase);
  EXPECT_EQ(text_only.message(), "context: base failure");
  EXPECT_FALSE(text_only.Is(ErrBase)) << "%v inserts only the text";

  Error nil_wrap = Errorf("x: %w", Error());
  EXPECT_EQ(nil_wrap.message(), "x: %!w(<nil>)");
  EXPECT_FALSE(nil_wrap.ok());
  EXPECT_EQ(Errorf("%w", "not an error").message(), "%!w(string=not an error)");
}

}  // namespace
}  // namespace wrenmoor::base
