#include "gui/editor/extensions_tab.h"

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui::editor {
namespace {

class ExtensionsTabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { locales::SetLocale("en"); }
};

db::Extension Ext(std::string id, std::string name, std::string author = "", std::string description = "") {
  db::Extension e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.author = std::move(author);
  e.description = std::move(description);
  e.version = "1.0";
  return e;
}

std::vector<std::string> Ids(const std::vector<const db::Extension*>& list) {
  std::vector<std::string> out;
  for (const db::Extension* e : list) out.push_back(e->id);
  return out;
}

const std::vector<db::Extension> kFive = {Ext("a", "Dev Tools"), Ext("b", "Reader", "toolsmith"), Ext("c", "Notes"),
                                          Ext("d", "Wallet"), Ext("e", "Clock")};

TEST_F(ExtensionsTabTest, SearchTrimsAndIgnoresCase) {
  EXPECT_EQ(Ids(VisibleExtensions(kFive, "  TOOL ")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(VisibleExtensions(kFive, " ").size(), 5u);
  EXPECT_TRUE(VisibleExtensions(kFive, "zzz").empty());
}

TEST_F(ExtensionsTabTest, SelectFilteredTogglesOnlyTheVisibleOnes) {
  const auto visible = VisibleExtensions(kFive, "tool");
  std::vector<std::string> ids = {"c", "b"};
  FilteredSelection s = FilteredSelectionOf(visible, ids);
  EXPECT_TRUE(s.mixed);
  EXPECT_FALSE(s.checked);
  EXPECT_TRUE(s.enabled);
  ToggleFiltered(ids, visible);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  s = FilteredSelectionOf(visible, ids);
  EXPECT_TRUE(s.checked);
  EXPECT_FALSE(s.mixed);
  ToggleFiltered(ids, visible);
  EXPECT_EQ(ids, (std::vector<std::string>{"c"}));
  // Nothing visible: unchecked and disabled.
  s = FilteredSelectionOf({}, ids);
  EXPECT_FALSE(s.checked || s.mixed || s.enabled);
}

TEST_F(ExtensionsTabTest, CardClickAppendsOrRemovesEveryEqualEntry) {
  std::vector<std::string> ids = {"a", "b", "a"};
  ToggleExtension(ids, "a");
  EXPECT_EQ(ids, (std::vector<std::string>{"b"}));
  ToggleExtension(ids, "c");
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
}

TEST_F(ExtensionsTabTest, GroupsMatchByNameOrByAMember) {
  db::ExtensionGroup work{.id = "g1", .name = "Work", .browser_type = "", .extensions = {}, .created_at = {}};
  db::ExtensionGroup misc{.id = "g2",
                          .name = "Misc",
                          .browser_type = "",
                          .extensions = {Ext("x", "Pad", "", "keeps shopping lists"), Ext("y", "Timer")},
                          .created_at = {}};
  const std::vector<db::ExtensionGroup> groups = {work, misc};
  auto shown = VisibleGroups(groups, "SHOPPING");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->id, "g2");
  EXPECT_EQ(VisibleGroups(groups, "wor").size(), 1u);
  EXPECT_EQ(VisibleGroups(groups, "").size(), 2u);
  EXPECT_EQ(GroupMembersText(misc), "Pad · Timer");
  EXPECT_EQ(GroupMembersText(work), "No extensions in this group");
}

TEST_F(ExtensionsTabTest, DescriptionCountsHiddenChoicesAndNamesTheGroup) {
  const std::vector<db::ExtensionGroup> groups = {
      {.id = "g1", .name = "Work", .browser_type = "", .extensions = {}, .created_at = {}}};
  EXPECT_EQ(ExtensionDescription("extensions", {"a", "gone"}, "g1", groups), "2 extensions selected");
  EXPECT_EQ(ExtensionDescription("groups", {"a"}, "g1", groups), "Selected group: Work");
  EXPECT_EQ(ExtensionDescription("groups", {}, "gone", groups), "Selected group: No extension group");
  EXPECT_EQ(ExtensionDescription("groups", {}, "", groups), "Selected group: No extension group");
}

}  // namespace
}  // namespace wrenmoor::gui::editor
