#include "gui/editor/fp_select.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui::editor {
namespace {

using locales::FpPreset;

std::vector<FpPreset> Resolutions() {
  std::vector<FpPreset> out;
  for (int i = 0; i < 12; ++i) {
    const std::string v = std::to_string(1000 + i) + "x800";
    out.push_back({.Value = v, .Label = std::to_string(1000 + i) + " × 800"});
  }
  return out;
}

TEST(FpSelectTest, UnknownCurrentValueIsKeptFirst) {
  const auto options = Resolutions();
  const FpSelectList unknown = FpSelectOptions("777x555", options, "Pick");
  ASSERT_EQ(unknown.rows.size(), options.size() + 1);
  EXPECT_EQ(unknown.rows.front().Value, "777x555");
  EXPECT_EQ(unknown.display, "777x555");
  EXPECT_EQ(unknown.current, 0);
  const FpSelectList known = FpSelectOptions("1007x800", options, "Pick");
  EXPECT_EQ(known.rows.size(), options.size());
  EXPECT_EQ(known.current, 7);
  EXPECT_EQ(known.display, "1007 × 800");
  const FpSelectList empty = FpSelectOptions("", options, "Pick");
  EXPECT_TRUE(empty.placeholder);
  EXPECT_EQ(empty.display, "Pick");
}

TEST(FpSelectTest, OpensWithTheCurrentRowFourthFromTheTop) {
  struct Case {
    int active, offset;
  };
  for (const Case& c : {Case{0, 0}, Case{3, 0}, Case{4, 34}, Case{7, 4 * 34}, Case{10, 7 * 34}}) {
    EXPECT_EQ(FpSelectScroll(c.active), c.offset) << c.active;
  }
}

TEST(FpSelectTest, SearchMatchesLabelValueOrSecondaryInAnyCase) {
  std::vector<FpPreset> rows{{.Value = "Asia/Tokyo", .Label = "(UTC+09:00) Tokyo"},
                             {.Value = "fr", .Label = "French", .Secondary = "FR-code"}};
  EXPECT_EQ(FpSelectFilter(rows, "  TOKYO ").size(), 1u);
  EXPECT_EQ(FpSelectFilter(rows, "fr-CODE").front().Value, "fr");
  EXPECT_EQ(FpSelectFilter(rows, "").size(), 2u);
  EXPECT_TRUE(FpSelectFilter(rows, "zzz").empty());
}

}  // namespace
}  // namespace wrenmoor::gui::editor
