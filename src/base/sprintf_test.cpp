#include "base/sprintf.h"

#include <gtest/gtest.h>

#include <limits>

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

// Each expected text is what Go 1.19's fmt.Sprintf gives for the same
// format and arguments ([]byte for Bytes, errors.New for ErrBase).
TEST(SprintfTest, GoReferenceOutputs) {
  using Bytes = std::vector<std::uint8_t>;
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got, want;
  } cases[] =
      {
          {Sprintf("%v", kInf), "+Inf"},
          {Sprintf("%f", kInf), "+Inf"},
          {Sprintf("%.2f", kInf), "+Inf"},
          {Sprintf("%g", kInf), "+Inf"},
          {Sprintf("%e", kInf), "+Inf"},
          {Sprintf("%7g", kInf), "   +Inf"},
          {Sprintf("%-6f|", kInf), "+Inf  |"},
          {Sprintf("%07.2f", kInf), "   +Inf"},
          {Sprintf("%+v", kInf), "+Inf"},
          {Sprintf("% v", kInf), " Inf"},
          {Sprintf("%v", -kInf), "-Inf"},
          {Sprintf("%08f", -kInf), "    -Inf"},
          {Sprintf("%v", kNaN), "NaN"},
          {Sprintf("%+v", kNaN), "NaN"},
          {Sprintf("% f", kNaN), " NaN"},
          {Sprintf("%+f", kNaN), "+NaN"},
          {Sprintf("%6.1f", kNaN), "   NaN"},
          {Sprintf("%+v %+v %+v", 5, -5, 1.5), "5 -5 1.5"},
          {Sprintf("%+d %+.1f %+g", 5, 1.5, 2.0), "+5 +1.5 +2"},
          {Sprintf("%#g", 1.0), "1.00000"},
          {Sprintf("%#.0f", 1.0), "1."},
          {Sprintf("%#.0e", 1.0), "1.e+00"},
          {Sprintf("%#e", 1.0), "1.000000e+00"},
          {Sprintf("%#f", 1.0), "1.000000"},
          {Sprintf("%#g", 123456789.0), "1.23456789e+08"},
          {Sprintf("%#g", 0.0), "0.00000"},
          {Sprintf("%#.3g", 1.0), "1.00"},
          {Sprintf("%#.4g", 0.0001), "0.0001000"},
          {Sprintf("%#v", 1.0), "1"},
          {Sprintf("%#g", 1e-7), "1.00000e-07"},
          {Sprintf("%#.0g", 5.0), "5."},
          {Sprintf("%+.0d", 0), ""},
          {Sprintf("%5.0d|", 0), "     |"},
          {Sprintf("%05.0d|", 0), "     |"},
          {Sprintf("%#.0x|%#.0o|%#.0b", 0, 0, 0), "||"},
          {Sprintf("%.0d", 7), "7"},
          {Sprintf("%#.x|", Bytes{0}), "|"},
          {Sprintf("%#x", Bytes{0, 255}), "0x00ff"},
          {Sprintf("% x|% #X", Bytes{1, 171}, Bytes{1, 171}), "01 ab|0X01 0XAB"},
          {Sprintf("%v %d %s %q", Bytes{104, 105}, Bytes{104, 105}, Bytes{104, 105}, Bytes{104, 105}),
           "[104 105] [104 105] hi \"hi\""},
          {Sprintf("%6x|%-6x|%06x", Bytes{1}, Bytes{1}, Bytes{1}), "    01|01    |000001"},
          {Sprintf("%x", Bytes{}), ""},
          {Sprintf("%+q", "ÿ中\n"), "\"\\u00ff\\u4e2d\\n\""},
          {Sprintf("%#q", "a\"b"), "`a\"b`"},
          {Sprintf("%#q", "a`b"), "\"a`b\""},
          {Sprintf("%#q", "tab\there"), "`tab\011here`"},
          {Sprintf("%#q", "nl\n"), "\"nl\\n\""},
          {Sprintf("%#+q", "ÿ"), "`ÿ`"},
          {Sprintf("%+q", 255), "'\\u00ff'"},
          {Sprintf("%q %+q %#q", 'x', 0x4E2D, 0x4E2D), "'x' '\\u4e2d' '中'"},
          {Sprintf("%q", -1), "'�'"},
          {Sprintf("%c|%c", -1, 0x110000), "�|�"},
          {Sprintf("%U %#U %#U", 0x1F600, 'x', 0x7), "U+1F600 U+0078 'x' U+0007"},
          {Sprintf("%U", -1), "U+FFFFFFFFFFFFFFFF"},
          {Sprintf("%.6U|%8U|%-8U|%08U", 0x41, 0x41, 0x41, 0x41), "U+000041|  U+0041|U+0041  |  U+0041"},
          {Sprintf("%#v %#v %#v %#v", 255u, 255, "s", true), "0xff 255 \"s\" true"},
          {Sprintf("%#x %#X %#o %#b %O", 255, 255, 8, 5, 8), "0xff 0XFF 010 0b101 0o10"},
          {Sprintf("%#08x|%08.3d|%-08d|%+08d|% 08d", 255, 7, 7, 7, 7),
           "0x000000ff|     007|7       |+0000007| 0000007"},
          {Sprintf("%x %X", -255, -255), "-ff -FF"},
          {Sprintf("%.600f", 1e10),
           "10000000000.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
          {Sprintf("%.30e", 1.0 / 3), "3.333333333333333148296162562474e-01"},
          {Sprintf("%.20g", 0.1), "0.10000000000000000555"},
          {Sprintf("%.3g|%.10g|%g|%G", 100.0, 123456.0, 1e-5, 1e-5), "100|123456|1e-05|1E-05"},
          {Sprintf("%.0g|%.1g|%.2g", 0.5, 0.05, 1e6), "0.5|0.05|1e+06"},
          {Sprintf("%E|%.3E|%F", 1234.5, 0.00012, 2.5), "1.234500E+03|1.200E-04|2.500000"},
          {Sprintf("%010.3f|%-10.3f|%+010.3f|% .3f", -3.14159, 3.14159, 3.14159, 3.14159),
           "-00003.142|3.142     |+00003.142| 3.142"},
          {Sprintf("%v %v", 0.1f, 16777216.0f), "0.1 1.6777216e+07"},
          {Sprintf("%x", 1.5), "0x1.8p+00"},
          {Sprintf("%b", 1.5), "6755399441055744p-52"},
          {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
          {Sprintf("%s", 1.5), "%!s(float64=1.5)"},
          {Sprintf("%5t|%-6v|", true, false), " true|false |"},
          {Sprintf("%d", true), "%!d(bool=true)"},
          {Sprintf("%5t", 1), "%!t(int=    1)"},
          {Sprintf("%z", "x"), "%!z(string=x)"},
          {Sprintf("%ä", 3), "%!ä(int=3)"},
          {Sprintf("%!", 3), "%!!(int=3)"},
          {Sprintf("%d", ErrBase), "&{%!d(string=base failure)}"},
          {Sprintf("%x|%X|%q|%10v|", ErrBase, ErrBase, ErrBase, ErrBase),
           "62617365206661696c757265|62617365206661696C757265|\"base failure\"|base failure|"},
          {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
          {Sprintf("%t", std::vector<int>{1, -2}), "[%!t(int=1) %!t(int=-2)]"},
          {Sprintf("%5d|", std::vector<int>{1, -2}), "[    1    -2]|"},
          {Sprintf("%x", std::vector<std::string>{"ab", "c"}), "[6162 63]"},
          {Sprintf("%d", 1, "x", std::vector<int>{3}), "1%!(EXTRA string=x, []int=[3])"},
          {Sprintf("%d %d", std::int64_t{1}, std::uint8_t{2}, std::int16_t{3}, U'x', std::uint64_t{4}),
           "1 2%!(EXTRA int16=3, int32=120, uint64=4)"},
          {Sprintf("%s", std::int64_t{1}), "%!s(int64=1)"},
          {Sprintf("%s", std::uint32_t{1}), "%!s(uint32=1)"},
          {Sprintf("%.2s|%.0s|%5.1s|", "abc", "abc", "中文"), "ab||    中|"},
          {Sprintf("%.1q|%.1x", "中文", "中文"), "\"中\"|e4"},
          {Sprintf("%08s|%-08s|%08q", "ab", "ab", "ab"), "000000ab|ab      |0000\"ab\""},
          {Sprintf("%-010d|%0-10d", 5, 5), "5         |5         "},
          {Sprintf("%5.", 3), "%!.(int=    3)"},
          {Sprintf("%.", 3), "%!.(int=3)"},
          {Sprintf("%.d", 0), ""},
          {Sprintf("%12345678901d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
          {Sprintf("%-*d|%.*f|%*d", -4, 1, 2, 3.14159, "x", 5), "1   |3.14|%!(BADWIDTH)5"},
          {Sprintf("%[2]d %[1]d|%[3]d|%[0]d|%[x]d|%[1]2d", 1, 2),
           "2 1|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
          {Sprintf("%T %T %T %T %T", 1, "s", 1.5, std::vector<std::string>{}, ErrBase),
           "int string float64 []string *errors.errorString"},
          {Sprintf("%#v|%#v|%#v", std::vector<std::string>{"a"}, Bytes{1, 2}, ErrBase),
           "[]string{\"a\"}|[]byte{0x1, 0x2}|&errors.errorString{s:\"base failure\"}"},
          {Sprintf("%o|%c", Bytes{8, 65}, Bytes{65}), "[10 101]|[A]"},
          {Sprintf("%x|%.3x|%X", 1.0, 1.0 / 3, -0.5), "0x1p+00|0x1.555p-02|-0X1P-01"},
          {Sprintf("%x|%b", 5e-324, 5e-324), "0x1p-1074|1p-1074"},
          {Sprintf("%#x|%#.0x", 1.0, 1.5), "0x1.0000p+00|0x1.p+01"},
          {Sprintf("%[1]d", 1), "1"},
          {Sprintf("%*d", 5, 1), "    1"},
          {Sprintf("%w", ErrBase), "%!w(*errors.errorString=&{base failure})"},
          {Sprintf("%!s(BADWIDTH)"), "%!!(MISSING)s(BADWIDTH)"},
          {Sprintf("%v %s", "", ""), " "},
          {Sprintf("%c", "s"), "%!c(string=s)"},
          {Sprintf("%6.2v|%.3v|%#.3v", 3.14159, 1234.5678, 1234.5678), "   3.1|1.23e+03|1.23e+03"},
          {Sprintf("%g %g", 1e20, 1e21), "1e+20 1e+21"},
          {Sprintf("%v %v", 0.0, -0.0), "0 -0"},
          {Sprintf("%e", 0.0), "0.000000e+00"},
          {Sprintf("%.1000e", 5e-324), "4.9406564584124654417656879286822137236505980261432476442558568250067550727020875186529983636163599237979656469544571773092665671035593979639877479601078187812630071319031140452784581716784898210368871863605699873072305000638740915356498438731247339727316961514003171538539807412623856559117102665855668676818703956031062493194527159149245532930545654440112748012970999954193198940908041656332452475714786901472678015935523861155013480352649347201937902681071074917033322268447533357208324319360923828934583680601060115061698097530783422773183292479049825247307763759272478746560847782037344696995336470179726777175851256605511991315048911014510378627381672509558373897335989936648099411642057026370902792427675445652290875386825064197182655334472656250000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000e-324"},
      };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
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
