#include "gui/editor/font_editor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "gui/editor/fpdata.h"

namespace wrenmoor::gui::editor {
namespace {

const FontChoice* Row(const std::vector<FontChoice>& rows, std::string_view name) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const FontChoice& r) { return r.name == name; });
  return it == rows.end() ? nullptr : &*it;
}

TEST(FontEditorTest, BaseFontsTickedAndKeptThroughClicks) {
  const auto& catalog = EmbeddedFontCatalog();
  const std::string& base = catalog.at("win32").front();
  // A catalog font that no family has as a base font.
  std::string extra;
  for (const std::string& name : catalog.at("all")) {
    bool in_base = false;
    for (const char* key : {"win32", "darwin", "linux", "mobile"}) {
      const auto& list = catalog.at(key);
      in_base = in_base || std::find(list.begin(), list.end(), name) != list.end();
    }
    if (!in_base) {
      extra = name;
      break;
    }
  }
  ASSERT_FALSE(extra.empty());

  c::Fingerprint fp;
  fp.fonts.allowed = c::Texts{};
  auto rows = FontEditorRows(fp, "windows", "");
  EXPECT_EQ(rows.size(), catalog.at("all").size());
  ASSERT_NE(Row(rows, base), nullptr);
  EXPECT_TRUE(Row(rows, base)->checked);
  EXPECT_TRUE(Row(rows, base)->base);
  ASSERT_NE(Row(rows, extra), nullptr);
  EXPECT_FALSE(Row(rows, extra)->checked);

  // Ticking a font stores the base fonts with it, after it.
  fp.fonts.allowed = ToggleFont(fp, "windows", extra);
  ASSERT_FALSE(fp.fonts.allowed->empty());
  EXPECT_EQ(fp.fonts.allowed->front(), base);
  EXPECT_EQ(fp.fonts.allowed->back(), extra);
  EXPECT_EQ(fp.fonts.allowed->size(), catalog.at("win32").size() + 1);
  EXPECT_TRUE(Row(FontEditorRows(fp, "windows", ""), extra)->checked);
  // Unticking removes it; a base font cannot leave the list.
  fp.fonts.allowed = ToggleFont(fp, "windows", extra);
  EXPECT_EQ(std::count(fp.fonts.allowed->begin(), fp.fonts.allowed->end(), extra), 0);
  fp.fonts.allowed = ToggleFont(fp, "windows", base);
  EXPECT_TRUE(Row(FontEditorRows(fp, "windows", ""), base)->checked);
}

TEST(FontEditorTest, SearchIgnoresCase) {
  c::Fingerprint fp;
  const auto lower = FontEditorRows(fp, "linux", "sans");
  const auto upper = FontEditorRows(fp, "linux", "SANS");
  ASSERT_FALSE(lower.empty());
  EXPECT_EQ(lower.size(), upper.size());
  for (const FontChoice& r : upper) {
    std::string name = r.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(name.find("sans"), std::string::npos) << r.name;
  }
  EXPECT_TRUE(FontEditorRows(fp, "linux", "no such font at all").empty());
}

}  // namespace
}  // namespace wrenmoor::gui::editor
