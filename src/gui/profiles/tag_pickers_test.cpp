// The tag pickers' states: the editor's draft, search, create row and save,
// the filter's selection and label, the manager's guards, and how many
// chips the tags cell packs into two rows.
#include "gui/profiles/tag_pickers.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui::profiles {
namespace {

using Tags = std::vector<std::string>;

TEST(TagEditorTest, TypedTagsAreAddedOnceAndCreatedOnlyWhenNew) {
  TagEditor e;
  e.Open("p1", {"b", " b", "a"});
  EXPECT_EQ(e.draft, (Tags{"b", "a"}));
  const Tags all = {"vip", "other"};

  e.query = " vip ";
  EXPECT_FALSE(TagPickerOptions(all, e.draft, e.query, "en").create);
  e.AddTyped();
  e.query = "vip";
  e.AddTyped();
  EXPECT_EQ(e.draft, (Tags{"b", "a", "vip"}));
  EXPECT_EQ(e.query, "");

  // Another letter case is another tag.
  e.query = "Vip";
  const TagOptions offered = TagPickerOptions(all, e.draft, e.query, "en");
  EXPECT_TRUE(offered.create);
  EXPECT_EQ(offered.typed, "Vip");
  EXPECT_EQ(offered.visible, (Tags{"vip"}));
  e.AddTyped();
  EXPECT_EQ(e.draft, (Tags{"b", "a", "vip", "Vip"}));

  // Ticking and unticking keeps the others' order and clears the search.
  e.query = "o";
  e.Toggle("other");
  EXPECT_EQ(e.draft, (Tags{"b", "a", "vip", "Vip", "other"}));
  EXPECT_EQ(e.query, "");
  e.Toggle("a");
  EXPECT_EQ(e.draft, (Tags{"b", "vip", "Vip", "other"}));
  // The options hold the draft and the loaded tags, sorted.
  EXPECT_EQ(TagPickerOptions({"other", "zz"}, e.draft, "", "en").options, (Tags{"b", "other", "vip", "Vip", "zz"}));
}

TEST(TagEditorTest, SaveTakesTheTypedTagAndLocksTheEditor) {
  TagEditor e;
  e.Open("p1", {"a"});
  e.query = " new ";
  const auto stored = e.BeginSave();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (Tags{"a", "new"}));
  // While saving nothing changes and nothing closes it.
  EXPECT_FALSE(e.BeginSave().has_value());
  e.Toggle("a");
  e.AddTyped();
  EXPECT_FALSE(e.Close());
  EXPECT_TRUE(e.open);
  EXPECT_EQ(e.draft, (Tags{"a"}));

  // A failure keeps the draft, the search and the editor; a blank message
  // becomes the catalog's.
  e.Saved(base::Error::New("disk full"), "disk full");
  EXPECT_FALSE(e.saving);
  EXPECT_TRUE(e.open);
  EXPECT_EQ(e.err, "disk full");
  EXPECT_EQ(e.query, " new ");
  ASSERT_TRUE(e.BeginSave().has_value());
  EXPECT_EQ(e.err, "");
  e.Saved(base::Error::New(""), "  ");
  EXPECT_EQ(e.err, "Could not save tags. Please retry.");
  ASSERT_TRUE(e.BeginSave().has_value());
  e.Saved(base::Error(), "");
  EXPECT_FALSE(e.open);

  // An empty draft is stored as no tags.
  e.Open("p2", {"x"});
  e.Toggle("x");
  EXPECT_EQ(e.BeginSave(), std::optional<Tags>(Tags{}));
}

TEST(TagFilterTest, SelectionLabelAndSearch) {
  EXPECT_EQ(ToggleTag({"b", "a", "c"}, "a"), (Tags{"b", "c"}));
  EXPECT_EQ(ToggleTag({"b"}, "a"), (Tags{"b", "a"}));
  const TagFilterLabel three = FilterLabel({"b", "a", "c"});
  EXPECT_EQ(three.text, "b · a");
  EXPECT_EQ(three.more, 1u);
  EXPECT_EQ(FilterLabel({}).text, "Tags");
  EXPECT_EQ(FilterLabel({"a", " a"}).more, 0u);

  TagFilter f;
  f.query = "old";
  f.Click();
  EXPECT_TRUE(f.open);
  EXPECT_EQ(f.query, "");
  f.query = "typed";
  f.Click();
  EXPECT_FALSE(f.open);
  EXPECT_EQ(f.query, "typed");
  // A selected tag no profile carries any more is still offered.
  EXPECT_EQ(TagPickerOptions({"a"}, {"gone"}, "", "en").options, (Tags{"a", "gone"}));
}

TEST(TagManagerTest, ConfirmationAndDeletionGuardEveryWayOut) {
  TagManager m;
  m.query = "q";
  m.Open();
  EXPECT_EQ(m.query, "");
  m.Ask({"vip", 3});
  EXPECT_TRUE(m.Busy());
  EXPECT_FALSE(m.Close());
  ASSERT_EQ(m.BeginDelete(), std::optional<std::string>("vip"));
  EXPECT_FALSE(m.BeginDelete().has_value());
  EXPECT_FALSE(m.Cancel());
  EXPECT_FALSE(m.Close());

  m.Deleted(base::Error::New(" "), " ");
  EXPECT_EQ(m.err, "Could not delete the tag. Please retry.");
  ASSERT_TRUE(m.pending.has_value());
  ASSERT_TRUE(m.BeginDelete().has_value());
  EXPECT_EQ(m.err, "");
  m.Deleted(base::Error::New("locked"), "locked");
  EXPECT_EQ(m.err, "locked");
  EXPECT_TRUE(m.Cancel());
  EXPECT_FALSE(m.pending.has_value());
  EXPECT_TRUE(m.open);

  m.Ask({"vip", 3});
  ASSERT_TRUE(m.BeginDelete().has_value());
  m.Deleted(base::Error(), "");
  EXPECT_FALSE(m.Busy());
  EXPECT_TRUE(m.open);
  EXPECT_TRUE(m.Close());
  EXPECT_FALSE(m.open);

  const std::vector<TagUsage> usages = {{"Alpine", 1}, {"Zeta", 2}, {"alpha", 4}};
  EXPECT_EQ(FilterUsages(usages, " ALP "), (std::vector<TagUsage>{{"Alpine", 1}, {"alpha", 4}}));
  EXPECT_EQ(FilterUsages(usages, "").size(), 3u);
}

TEST(TagChipPackingTest, TwoRowsAndTheOverflowCount) {
  const std::vector<float> six(6, 50);  // chips of 62 in a row of 200: three a row
  const std::vector<float> seven(7, 50);
  struct Case {
    const char* what;
    std::vector<float> texts;
    float width;
    float overflow;
    std::size_t limit;
    std::size_t shown;
  } cases[] = {
      {"not laid out yet", six, 0, 20, 4, 4},
      {"all on two rows, no room for the count after the last", six, 208, 20, 4, 6},
      {"a third row would be needed", seven, 208, 20, 4, 5},
      {"the count pushes the second row's last chip out", {50, 50, 50, 50, 50, 50, 50}, 208, 80, 4, 4},
      {"a long tag is one chip", {400, 400, 400}, 208, 20, 4, 2},
      {"a narrow cell", {400}, 60, 20, 4, 1},
      {"no tags", {}, 208, 20, 4, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PackedTagChips(c.texts, c.width, c.overflow, c.limit), c.shown) << c.what;
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
