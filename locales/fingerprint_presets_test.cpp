// The fingerprint presets document: its lists, and the catalog keys that
// name its languages.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "locales/lint.h"
#include "locales/messages.h"
#include "locales/presets.h"
#include "locales/presets_json.h"

namespace wrenmoor::locales {
namespace {

// The document as stored; an unreadable file gives null, which fails the
// checks below.
const nlohmann::json& Doc() {
  static const nlohmann::json doc = [] {
    std::ifstream in(std::string(WRENMOOR_TEST_SOURCE_DIR) + "/data/fingerprint-presets.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }();
  return doc;
}

std::vector<fpPreset> List(const char* name) {
  if (!Doc().is_object() || !Doc().contains(name)) return {};
  return Doc().at(name).get<std::vector<fpPreset>>();
}

TEST(FingerprintPresetsTest, HoldsTheFourLists) {
  ASSERT_TRUE(Doc().is_object()) << "fingerprint-presets.json is missing or not a JSON object";
  EXPECT_EQ(Doc().size(), 4u);
  const std::map<std::string, size_t> want = {
      {"timezones", 478}, {"uiLanguages", 84}, {"resolutions", 36}, {"languages", 162}};
  for (const auto& [name, count] : want) {
    ASSERT_TRUE(Doc().contains(name)) << name;
    EXPECT_EQ(List(name.c_str()).size(), count) << name;
  }
}

// Both language lists name their entries by preset keys, in the catalog
// order of those keys, and together use each preset key once.
TEST(FingerprintPresetsTest, LanguageEntriesUsePresetKeysInCatalogOrder) {
  std::map<std::string, size_t> position;
  std::set<std::string> preset_keys;
  size_t i = 0;
  for (std::string_view key : MessageKeys()) {
    position[std::string(key)] = i++;
    if (KeyFamily(key) == "preset") preset_keys.insert(std::string(key));
  }
  std::set<std::string> used;
  for (const char* list : {"languages", "uiLanguages"}) {
    size_t last = 0;
    bool first = true;
    std::set<std::string> values;
    for (const auto& p : List(list)) {
      EXPECT_FALSE(p.Value.empty()) << list;
      EXPECT_TRUE(values.insert(p.Value).second) << list << " repeats " << p.Value;
      EXPECT_TRUE(IsPresetKey(p.LabelKey)) << list << " " << p.Value << " names " << p.LabelKey;
      EXPECT_TRUE(used.insert(p.LabelKey).second) << p.LabelKey << " used twice";
      auto it = position.find(p.LabelKey);
      if (it == position.end()) continue;
      if (!first) EXPECT_GT(it->second, last) << list << " out of catalog order at " << p.LabelKey;
      last = it->second;
      first = false;
    }
  }
  EXPECT_EQ(used, preset_keys);
}

TEST(FingerprintPresetsTest, UILanguagesRepeatTheirValueAsSecondary) {
  for (const auto& p : List("uiLanguages")) {
    EXPECT_EQ(p.Secondary, p.Value) << p.LabelKey;
    EXPECT_TRUE(p.Label.empty()) << p.LabelKey;
  }
  for (const auto& p : List("languages")) EXPECT_TRUE(p.Secondary.empty()) << p.LabelKey;
}

TEST(FingerprintPresetsTest, ResolutionsAndTimezonesCarryLabels) {
  std::set<std::string> values;
  for (const auto& p : List("resolutions")) {
    auto x = p.Value.find('x');
    ASSERT_NE(x, std::string::npos) << p.Value;
    std::string w = p.Value.substr(0, x), h = p.Value.substr(x + 1);
    EXPECT_FALSE(w.empty() || h.empty() || w.find_first_not_of("0123456789") != std::string::npos ||
                 h.find_first_not_of("0123456789") != std::string::npos)
        << p.Value;
    EXPECT_EQ(p.Label, w + " × " + h);
    EXPECT_TRUE(p.LabelKey.empty()) << p.Value;
    EXPECT_TRUE(values.insert(p.Value).second) << "repeated " << p.Value;
  }
  values.clear();
  for (const auto& p : List("timezones")) {
    EXPECT_FALSE(p.Value.empty());
    EXPECT_FALSE(p.Label.empty()) << p.Value;
    EXPECT_TRUE(p.LabelKey.empty()) << p.Value;
    EXPECT_TRUE(values.insert(p.Value).second) << "repeated " << p.Value;
  }
}

}  // namespace
}  // namespace wrenmoor::locales
