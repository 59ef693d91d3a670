#include "locales/presets.h"

#include <gtest/gtest.h>

#include "jsonutil/record.h"
#include "locales/current_locale.h"

namespace wrenmoor::locales {
namespace {

class PresetLabelTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLocale(""); }
};

TEST_F(PresetLabelTest, NamesComeFromThePresetFamily) {
  struct Case {
    const char* locale;
    FpPreset preset;
    const char* want;
  };
  const Case cases[] = {
      {"en", {"tw", "", "presetLanguageTW", ""}, "Akan"},
      {"en", {"en-GB-oxendict", "", "presetUILanguageEnGBOxendict", "en-GB-oxendict"}, "British English"},
      {"zh-Hans", {"de", "", "presetUILanguageDe", "de"}, "Deutsch"},
      {"zh-Hans", {"de", "", "presetLanguageDe", ""}, "德语"},
      {"en", {"Asia/Shanghai", "Asia/Shanghai (UTC+08:00)", "", ""}, "Asia/Shanghai (UTC+08:00)"},
      {"en", {"tw", "", "presetLanguageTw", ""}, ""},         // the plain rule names no key
      {"en", {"x", "fallback", "appTitle", ""}, "fallback"},  // a key of another family
  };
  for (const auto& c : cases) {
    SetLocale(c.locale);
    EXPECT_EQ(c.preset.DisplayLabel(), c.want) << c.preset.LabelKey;
  }
}

TEST(PresetJsonTest, LeavesOutEmptyFields) {
  auto decoded = jsonutil::Decode<FpPreset>(R"({"value": "de", "labelKey": "presetUILanguageDe", "secondary": "de"})");
  ASSERT_TRUE(decoded.has_value());
  const FpPreset& p = *decoded;
  EXPECT_EQ(p.Value, "de");
  EXPECT_EQ(p.LabelKey, "presetUILanguageDe");
  EXPECT_EQ(p.Secondary, "de");
  EXPECT_EQ(jsonutil::Encode(p), R"({"value":"de","labelKey":"presetUILanguageDe","secondary":"de"})");
  EXPECT_EQ(jsonutil::Encode(FpPreset{"1920x1080", "1920 × 1080", "", ""}),
            R"({"value":"1920x1080","label":"1920 × 1080"})");
}

}  // namespace
}  // namespace wrenmoor::locales
