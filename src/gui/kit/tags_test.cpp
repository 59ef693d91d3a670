/*
 * Pins down tag cleaning, hues, chip colours and label widths with exact values, so a change in
 * hashing or rounding shows up as a failure. Most width checks pass a made-up measure function and
 * so don't depend on fonts. The last test uses real font metrics, and therefore first requires the
 * GUI environment to be ready.
 */
#include "gui/kit/tags.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui {
namespace {

TEST(TagsTest, UniqueTagsTrimsAndKeepsTheFirstOfEachExactText) {
  EXPECT_EQ(UniqueTags({" a", "a ", "", "  ", "A", "b"}), (std::vector<std::string>{"a", "A", "b"}));
  // The ideographic space U+3000 is trimmed like ASCII blanks, and case keeps "VIP" and "vip"
  // apart.
  EXPECT_EQ(UniqueTags({"VIP", "vip", "\u3000vip\t"}), (std::vector<std::string>{"VIP", "vip"}));
  EXPECT_TRUE(UniqueTags({}).empty());
}

TEST(TagsTest, HuesAreStableAndCaseSensitive) {
  struct Case {
    const char* tag;
    double hue;
  };
  const Case cases[] = {
      {"a", 357.5},
      {"vip", 289.4},
      {"work", 18.4},
      {" work ", 18.4},
      {"Work", 348.4},
      {"", 202.3},
      // Without the fused multiply-subtract this one comes out as 125.6.
      {"t3416", 125.7},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(TagHue(c.tag), c.hue) << "'" << c.tag << "'";
  // Code points are hashed whole, so a non-ASCII tag is not the byte-wise
  // hash of its UTF-8 form; an invalid byte counts as U+FFFD.
  EXPECT_EQ(TagHue("\xff"), TagHue("\xef\xbf\xbd"));
  const double han = TagHue("工作");
  // Both ends are allowed, since rounding to tenths can reach 360.0.
  EXPECT_GE(han, 0.0);
  EXPECT_LE(han, 360.0);
}

TEST(TagsTest, HslAndChipColours) {
  EXPECT_EQ(Hsl(123, 0, 0.5f, 1), (Color{128, 128, 128, 255}));
  EXPECT_EQ(Hsl(360, 0.7f, 0.4f, 1), Hsl(0, 0.7f, 0.4f, 1));
  // fmod keeps the sign, so -120 becomes -1/3 of a turn; HueChannel's wrap brings it to the same
  // channels as 240.
  EXPECT_EQ(Hsl(-120, 1, 0.5f, 1), Hsl(240, 1, 0.5f, 1));
  EXPECT_EQ(Hsl(0, 1, 0.5f, 0).a, 0);
  EXPECT_EQ(Hsl(0, 1, 0.5f, 2).a, 255);

  const TagChipColors dark = TagChip("a", true);
  EXPECT_EQ(FormatHexColor(dark.text), "#ee9699");
  // The alpha of 0.14 gives 35.7 and so 36; the border's 0.26 gives 66.3 and so 66.
  EXPECT_EQ(dark.fill, (Color{0xe0, 0x3e, 0x45, 36}));
  EXPECT_EQ(dark.border, (Color{0xe2, 0x65, 0x6a, 66}));
  const TagChipColors light = TagChip("a", false);
  EXPECT_EQ(FormatHexColor(light.text), "#741b1f");
  EXPECT_EQ(light.fill, (Color{0xce, 0x27, 0x2e, 26}));
  EXPECT_EQ(light.border, (Color{0xb1, 0x25, 0x2b, 64}));
  EXPECT_EQ(light.remove_hover.a, 51);
  EXPECT_EQ(light.remove_hover, dark.remove_hover);
}

TEST(TagsTest, WideRunesAndTheWidthRule) {
  // U+3000 and U+FFEF are the outer ends of the two fixed ranges; U+FFF0 in the next list lies
  // just past the second.
  for (char32_t wide : {U'工', U'ひ', U'カ', U'한', U'\u3000', U'。', U'\uFF01', U'\uFFEF'}) {
    EXPECT_TRUE(WideRune(wide)) << static_cast<std::uint32_t>(wide);
  }
  for (char32_t narrow : {U'a', U'1', U' ', U'é', U'Ж', U'\U0001F600', U'\uFFF0'}) {
    EXPECT_FALSE(WideRune(narrow)) << static_cast<std::uint32_t>(narrow);
  }
  // A measure of 5 per byte: "ab工" is 5 bytes (25) against 2 * 5 + 14;
  // at size 20, 10 + 20 wins.
  auto per_byte = [](std::string_view s) { return 5.0 * static_cast<double>(s.size()); };
  EXPECT_EQ(TextMinWidth("ab工", 14, per_byte), 26);
  EXPECT_EQ(TextMinWidth("ab工", 20, per_byte), 31);
  // 10.2 rounds up to 11, and the extra 1 makes 12.
  EXPECT_EQ(TextMinWidth("abc", 14, [](std::string_view) { return 10.2; }), 12);
  EXPECT_EQ(TextMinWidth("", 14, [](std::string_view) { return 0.0; }), 1);
  // Wide characters measured narrower than the font size still count a
  // whole size each.
  EXPECT_EQ(TextMinWidth("工工", 12, [](std::string_view s) { return s.empty() ? 0.0 : 20.0; }), 25);
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(-12), "-12");
  // This is 2^53 + 1, which a double can't hold, so a detour through floating point would change
  // the last digit.
  EXPECT_EQ(Itoa(9007199254740993), "9007199254740993");
}

// Measured in the pinned Noto faces.
TEST(TagsFontTest, MixedLatinAndHanIsAtLeastTheLatinPlusOneSizePerHan) {
  auto& env = testing::GuiEnvironment::Get();
  // Stops here when the environment failed, as the metrics below would mean nothing.
  ASSERT_TRUE(env.ok()) << env.error();
  ThemeRecord theme;
  theme.font = "Noto Sans, Noto Sans CJK SC";
  QFont font(QStringLiteral("Noto Sans"));
  font.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(12);
  const QFontMetricsF metrics(font);
  // The trailing space belongs to the narrow part, so it has to be measured too.
  const double latin = metrics.horizontalAdvance(QStringLiteral("VIP "));
  const double mixed = TextMinWidth(theme, "VIP 客户", 400, 12);
  EXPECT_GE(mixed, latin + 2 * 12);
  EXPECT_EQ(mixed, std::ceil(std::max(metrics.horizontalAdvance(QStringLiteral("VIP 客户")), latin + 24)) + 1);
  EXPECT_EQ(TextMinWidth(theme, "Latin", 400, 12), std::ceil(metrics.horizontalAdvance(QStringLiteral("Latin"))) + 1);
  // Shows that the weight reaches the font: the bold text must come out wider.
  EXPECT_GT(TextMinWidth(theme, "Latin", 700, 12), TextMinWidth(theme, "Latin", 400, 12));
}

}  // namespace
}  // namespace wrenmoor::gui
