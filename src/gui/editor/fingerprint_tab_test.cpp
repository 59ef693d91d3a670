#include "gui/editor/fingerprint_tab.h"

#include <gtest/gtest.h>

#include "gui/editor/fp_values.h"
#include "gui/editor/larkfp.h"

namespace wrenmoor::gui::editor {
namespace {

const std::vector<locales::FpPreset> kZones = {{.Value = "Asia/Shanghai"}, {.Value = "Europe/Berlin"}};
const std::vector<locales::FpPreset> kLanguages = {{.Value = "en-US"}, {.Value = "fr-FR"}};

TEST(FingerprintTabTest, TimezoneCustomStartsFromTheFirstPresetOnlyOverNoValue) {
  struct Case {
    std::optional<std::string> value;
    std::string mode;
    std::optional<std::string> written;
  };
  for (const Case& k : {Case{std::nullopt, "custom", "Asia/Shanghai"}, Case{"", "custom", "Asia/Shanghai"},
                        Case{"local", "custom", "Asia/Shanghai"}, Case{"Europe/Paris", "custom", std::nullopt},
                        Case{"local", "ip", std::nullopt}}) {
    c::Fingerprint copy;
    copy.timezone.value = k.value;
    const c::Fingerprint patch = TimezoneModePatch(copy, k.mode, kZones);
    EXPECT_EQ(patch.timezone.mode, k.mode);
    EXPECT_EQ(patch.timezone.value, k.written) << k.value.value_or("(absent)") << " " << k.mode;
  }
}

// A concrete language survives a trip through another mode.
TEST(FingerprintTabTest, UiLanguageKeepsTheConcreteLanguageForALaterCustom) {
  c::Fingerprint fp = NormalizeLarkFingerprint(NewProfileFingerprint("linux"));
  fp.locale.ui_language = "de-DE";
  EXPECT_EQ(UiLanguageMode(fp), "custom");
  EXPECT_EQ(UiLanguageCurrent(fp), "de-DE");

  fp = MergeFingerprint(fp, UiLanguageModePatch(fp, "langs", kLanguages));
  EXPECT_EQ(fp.locale.ui_language, "langs");
  EXPECT_EQ(fp.locale.ui_language_value, "de-DE");
  EXPECT_EQ(UiLanguageMode(fp), "langs");

  fp = MergeFingerprint(fp, UiLanguageModePatch(fp, "custom", kLanguages));
  EXPECT_EQ(fp.locale.ui_language, "de-DE");
  EXPECT_EQ(UiLanguageCurrent(fp), "de-DE");

  fp = MergeFingerprint(fp, UiLanguagePickPatch("fr-FR"));
  EXPECT_EQ(fp.locale.ui_language, "fr-FR");
  EXPECT_EQ(fp.locale.ui_language_value, "fr-FR");
}

TEST(FingerprintTabTest, UiLanguageModesShownAndWritten) {
  struct Case {
    std::optional<std::string> ui;
    std::optional<std::string> value;
    std::string shown;
    std::string current;
    std::string custom_writes;  // what choosing "custom" stores
  };
  for (const Case& k :
       {Case{std::nullopt, std::nullopt, "custom", "", "en-US"}, Case{"langs", "  ", "langs", "langs", "en-US"},
        Case{"real", "ja-JP", "real", "real", "ja-JP"}, Case{"custom", "it-IT", "custom", "it-IT", "it-IT"}}) {
    c::Fingerprint copy;
    copy.locale.ui_language = k.ui;
    copy.locale.ui_language_value = k.value;
    EXPECT_EQ(UiLanguageMode(copy), k.shown);
    EXPECT_EQ(UiLanguageCurrent(copy), k.current);
    const c::Fingerprint patch = UiLanguageModePatch(copy, "custom", kLanguages);
    EXPECT_EQ(patch.locale.ui_language, k.custom_writes) << k.ui.value_or("(absent)");
    // Neither a literal "custom" nor an absent language is kept as the
    // concrete one.
    if (!k.ui || k.ui == "custom") {
      EXPECT_FALSE(patch.locale.ui_language_value.has_value());
    }
  }
}

TEST(FingerprintTabTest, NoiseTurnedOnWithoutASeedAsksForAReRoll) {
  struct Case {
    std::optional<std::int64_t> seed;
    bool on;
    bool reroll;
  };
  for (const NoiseRow& row : NoiseRows()) {
    for (const Case& k : {Case{std::nullopt, true, true}, Case{0, true, true}, Case{42, true, false},
                          Case{std::nullopt, false, false}}) {
      c::Fingerprint fp;
      (fp.noise.*row.field).seed = k.seed;
      EXPECT_EQ(ToggleNoise(fp, row, k.on), k.reroll) << row.key;
      EXPECT_EQ((fp.noise.*row.field).enabled, k.on);
      EXPECT_EQ((fp.noise.*row.field).seed, k.seed);
    }
  }
  EXPECT_EQ(std::string(NoiseRows()[2].field_id), "audio_id");
}

TEST(FingerprintTabTest, StepperSteps) {
  struct Case {
    std::string text;
    int step;
    std::string want;
  };
  for (const Case& k : {Case{"abc", 1, "10"}, Case{"abc", -1, "10"}, Case{"", 1, "10"}, Case{"5000", 1, "5000"},
                        Case{"7.9", 1, "10"}, Case{" 70.9 ", 1, "71"}, Case{"70.9", -1, "69"}, Case{"-3", 1, "10"},
                        Case{"1e9", -1, "5000"}, Case{"inf", 1, "10"}}) {
    EXPECT_EQ(StepNumberText(k.text, k.step, 10, 5000), k.want) << k.text << " " << k.step;
  }
  EXPECT_EQ(StepNumberText("7.9", 1, 0, 9), "8");
  EXPECT_EQ(StepNumberText("7.9", -1, 0, 9), "6");
}

TEST(FingerprintTabTest, GeopositionTextFromTheDraftOrThePosition) {
  c::Fingerprint fp;
  EXPECT_EQ(GeopositionText(fp, std::nullopt), "");
  fp.geo.position = c::Coordinates{45.1, -7.25, 1000};
  EXPECT_EQ(GeopositionText(fp, std::nullopt), "45.1,-7.25,1000");
  EXPECT_EQ(GeopositionText(fp, std::string(" 45.1,x")), " 45.1,x");
  EXPECT_EQ(JoinGeoposition("1", "2", "1000"), "1,2,1000");
}

}  // namespace
}  // namespace wrenmoor::gui::editor
