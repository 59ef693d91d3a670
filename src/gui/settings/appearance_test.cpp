#include "gui/settings/appearance.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui::settings {
namespace {

std::vector<std::string> Values(const std::vector<AppearanceOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.value + "=" + o.label);
  return out;
}

TEST(AppearanceTest, OptionsAndTheShownChoice) {
  EXPECT_EQ(Values(FontOptions("system", "en")),
            (std::vector<std::string>{"system=System", "mono=Monospace", "serif=Serif"}));
  EXPECT_EQ(Values(FontOptions("inter", "en")).back(), "inter=Inter");
  const auto languages = LanguageOptions({"en", "zh-Hans"}, "en");
  ASSERT_EQ(languages.size(), 3u);
  EXPECT_EQ(languages[0].label, "Follow system");
  EXPECT_EQ(languages[1].label, "English");
  EXPECT_EQ(languages[2].value, "zh-Hans");
  EXPECT_NE(languages[2].label, "zh-Hans");
  EXPECT_EQ(ShownContrast("", true), "medium");
  EXPECT_EQ(ShownContrast("", false), "normal");
  EXPECT_EQ(ShownContrast("high", false), "high");
  const auto contrast = ContrastOptions("en");
  EXPECT_EQ(SegmentIndex(contrast, "medium"), 1);
  EXPECT_EQ(SegmentIndex(contrast, "bogus"), 0);
  EXPECT_EQ(SegmentIndex(ThemeOptions("en"), "dark"), 2);
}

}  // namespace
}  // namespace wrenmoor::gui::settings
