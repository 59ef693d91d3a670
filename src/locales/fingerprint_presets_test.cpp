// The fingerprint presets document embedded in the program: its lists, and
// the catalog keys that name its languages.
#include "locales/fingerprint_presets.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <set>
#include <string>

#include "locales/messages.h"

namespace wrenmoor::locales {
namespace {

// The preset key of a language code: prefix, then each "-" part with its
// first character in upper case.
std::string PresetKey(std::string prefix, std::string_view code) {
  if (prefix == "presetLanguage" && code == "tw") return "presetLanguageTW";
  std::size_t start = 0;
  while (start <= code.size()) {
    std::size_t end = code.find('-', start);
    if (end == std::string_view::npos) end = code.size();
    std::string part(code.substr(start, end - start));
    if (!part.empty()) part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    prefix += part;
    start = end + 1;
  }
  return prefix;
}

TEST(FingerprintPresetsTest, EmbeddedListsHoldTheirEntries) {
  auto doc = nlohmann::json::parse(FingerprintPresetsDocument(), nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 4u) << "members beyond the four lists";
  const FingerprintPresets& p = EmbeddedFingerprintPresets();
  EXPECT_EQ(p.Timezones.size(), 478u);
  EXPECT_EQ(p.UILanguages.size(), 84u);
  EXPECT_EQ(p.Resolutions.size(), 36u);
  EXPECT_EQ(p.Languages.size(), 162u);
}

TEST(FingerprintPresetsTest, LanguageEntriesNamePresetKeysInCatalogOrder) {
  std::map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < MessageKeys().size(); ++i) position[MessageKeys()[i]] = i;
  const FingerprintPresets& p = EmbeddedFingerprintPresets();
  std::set<std::string> used;
  struct List {
    const std::vector<FpPreset>& entries;
    const char* prefix;
    bool secondary;
  };
  for (const List& list : {List{p.Languages, "presetLanguage", false}, List{p.UILanguages, "presetUILanguage", true}}) {
    std::size_t last = 0;
    for (const FpPreset& e : list.entries) {
      SCOPED_TRACE(e.Value);
      EXPECT_EQ(e.LabelKey, PresetKey(list.prefix, e.Value));
      EXPECT_TRUE(IsPresetKey(e.LabelKey));
      ASSERT_TRUE(position.contains(e.LabelKey));
      EXPECT_GT(position[e.LabelKey] + 1, last) << "out of catalog order";
      last = position[e.LabelKey] + 1;
      EXPECT_TRUE(used.insert(e.LabelKey).second);
      EXPECT_EQ(e.Secondary, list.secondary ? e.Value : "");
      EXPECT_EQ(e.Label, "");
    }
  }
  // Together the two lists name every key of the preset family once.
  std::size_t family = 0;
  for (std::string_view k : MessageKeys()) family += IsPresetKey(k);
  EXPECT_EQ(used.size(), family);
}

TEST(FingerprintPresetsTest, TimeZonesAreKnownZoneIds) {
  std::set<std::string> seen;
  for (const FpPreset& e : EmbeddedFingerprintPresets().Timezones) {
    SCOPED_TRACE(e.Value);
    EXPECT_TRUE(seen.insert(e.Value).second);
    EXPECT_TRUE(e.LabelKey.empty());
    EXPECT_TRUE(e.Label.ends_with(" " + e.Value)) << e.Label;
    icu::UnicodeString id = icu::UnicodeString::fromUTF8(e.Value);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    icu::TimeZone::getCanonicalID(id, canonical, status);
    EXPECT_TRUE(U_SUCCESS(status));
  }
}

TEST(FingerprintPresetsTest, ResolutionsReadWidthTimesHeight) {
  std::set<std::string> seen;
  for (const FpPreset& e : EmbeddedFingerprintPresets().Resolutions) {
    SCOPED_TRACE(e.Value);
    EXPECT_TRUE(seen.insert(e.Value).second);
    std::size_t x = e.Value.find('x');
    ASSERT_NE(x, std::string::npos);
    std::string w = e.Value.substr(0, x), h = e.Value.substr(x + 1);
    for (const std::string& n : {w, h}) {
      EXPECT_FALSE(n.empty() || n[0] == '0');
      for (char c : n) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(e.Label, w + " × " + h);
  }
}

TEST(FingerprintPresetsTest, DecodingRefusesMalformedDocuments) {
  const char* bad[] = {
      "",
      "[]",
      R"({"timezones": {"value": "UTC"}})",
      R"({"languages": [{"value": 7}]})",
      R"({"resolutions": [{"value": "1x1", "label": "1 × 1"}],)",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeFingerprintPresets(text).has_value()) << text;

  auto ok = DecodeFingerprintPresets(R"({"languages": [{"value": "de", "labelKey": "presetLanguageDe", "x": 1}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(ok->Languages.size(), 1u);
  EXPECT_EQ(ok->Languages[0].LabelKey, "presetLanguageDe");
  EXPECT_TRUE(ok->Timezones.empty());
}

}  // namespace
}  // namespace wrenmoor::locales
