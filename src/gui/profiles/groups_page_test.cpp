// The groups page against the real group and profile services: loads under
// the epoch, the grid's geometry and paging, the form and the delete.
#include "gui/profiles/groups_page.h"

#include <gtest/gtest.h>

#include "gui/profiles/testing/page_fixture.h"

namespace wrenmoor::gui::profiles {
namespace {

using testing::PageFixture;

class GroupsPageTest : public PageFixture {
 protected:
  void SetUp() override { groups_page_ = std::make_unique<GroupsPage>(Env()); }
  void TearDown() override {
    groups_page_.reset();
    loop_.JoinAll();
  }
  void Loaded() {
    groups_page_->Frame();
    ASSERT_TRUE(loop_.RunUntil([&] { return groups_page_->loaded; }));
  }
  std::unique_ptr<GroupsPage> groups_page_;
};

TEST_F(GroupsPageTest, SwatchesPutAForeignColourFirst) {
  EXPECT_EQ(GroupSwatches("#6366f1").size(), 15u);
  EXPECT_EQ(GroupSwatches("#6366f1").front(), "#6366F1");
  const auto swatches = GroupSwatches("#123456");
  ASSERT_EQ(swatches.size(), 16u);
  EXPECT_EQ(swatches.front(), "#123456");
  groups_page_->OpenNew();
  EXPECT_EQ(groups_page_->form->group.Color, "#6366F1");
  EXPECT_EQ(groups_page_->form->group.Icon, "folder");
  groups_page_->OpenEdit(db::Group{.ID = "g", .Name = "n", .Color = "", .Icon = "", .CreatedAt = {}});
  EXPECT_EQ(groups_page_->form->group.Color, "#6366F1");
  EXPECT_EQ(groups_page_->form->group.Icon, "folder");
}

TEST_F(GroupsPageTest, LoadsCountsAndDropsStaleReads) {
  const db::Group g = Group("team");
  Create("a", [&](db::Profile& p) { p.group_id = g.ID; });
  Create("b", [&](db::Profile& p) { p.group_id = g.ID; });
  Create("c");
  Loaded();
  EXPECT_EQ(groups_page_->counts[g.ID], 2);
  EXPECT_FALSE(groups_page_->groups.empty());

  // A read that was overtaken by an invalidation is dropped.
  loop_.manual = true;
  groups_page_->Invalidate();
  groups_page_->Frame();
  ASSERT_TRUE(groups_page_->loading);
  Group("later");
  auto stale = loop_.RunKept();
  groups_page_->Invalidate();
  stale();
  EXPECT_FALSE(groups_page_->loaded);
  groups_page_->Frame();
  loop_.RunAllKept();
  EXPECT_TRUE(groups_page_->loaded);
  EXPECT_TRUE(std::any_of(groups_page_->groups.begin(), groups_page_->groups.end(),
                          [](const db::Group& x) { return x.Name == "later"; }));
}

TEST_F(GroupsPageTest, GridGeometryAndPaging) {
  for (int i = 0; i < 20; ++i)
    groups_page_->groups.push_back(db::Group{.ID = std::to_string(i), .Name = "g" + std::to_string(i)});
  GroupsGrid grid = groups_page_->Layout(560, 260);
  EXPECT_EQ(grid.columns, 2);
  EXPECT_EQ(grid.rows, 3);
  EXPECT_TRUE(grid.again);
  EXPECT_EQ(groups_page_->Layout(259, 260).columns, 1);
  EXPECT_TRUE(groups_page_->Layout(0, 0).again);

  // 3 × 4 on page 2 shows the 13th group first; at 2 × 3 it is on page 3.
  grid = groups_page_->Layout(3 * 272 - 12, 4 * 86 - 12);
  ASSERT_EQ(grid.columns * grid.rows, 12);
  groups_page_->page = 2;
  grid = groups_page_->Layout(3 * 272 - 12, 4 * 86 - 12);
  EXPECT_EQ(grid.first, 12u);
  EXPECT_FALSE(grid.again);
  grid = groups_page_->Layout(560, 260);
  EXPECT_EQ(grid.page, 3);
  EXPECT_LE(grid.first, 12u);
  EXPECT_GT(grid.end, 12u);
  EXPECT_EQ(groups_page_->RangeText(), "13–18 / 20");

  groups_page_->SetQuery("g1");
  EXPECT_EQ(groups_page_->page, 1);
  EXPECT_EQ(groups_page_->Filtered().size(), 11u);  // g1 and g10 … g19
  groups_page_->SetQuery("nothing");
  EXPECT_EQ(groups_page_->RangeText(), "0–0 / 0");
}

TEST_F(GroupsPageTest, SaveTrimsAndShowsTheGroupAtOnce) {
  Loaded();
  const std::size_t before = groups_page_->groups.size();
  groups_page_->OpenNew();
  groups_page_->form->group.Name = "   ";
  groups_page_->Save();
  EXPECT_EQ(groups_page_->form->err, "Name is required");
  EXPECT_FALSE(groups_page_->form->saving);

  groups_page_->form->group.Name = "  Shops  ";
  groups_page_->form->picker_processing = true;
  groups_page_->Save();
  EXPECT_FALSE(groups_page_->form->saving);  // an image is still being prepared
  groups_page_->form->picker_processing = false;
  groups_page_->Save();
  EXPECT_TRUE(groups_page_->form->saving);
  ASSERT_TRUE(loop_.RunUntil([&] { return !groups_page_->form->saving; }));
  EXPECT_FALSE(groups_page_->form->open);
  ASSERT_EQ(groups_page_->groups.size(), before + 1);
  const db::Group made = groups_page_->groups.back();
  EXPECT_EQ(made.Name, "Shops");

  // A refused update keeps the form open with the service's message.
  groups_page_->OpenEdit(made);
  groups_page_->form->group.Color = "red";
  groups_page_->Save();
  ASSERT_TRUE(loop_.RunUntil([&] { return !groups_page_->form->saving; }));
  EXPECT_TRUE(groups_page_->form->open);
  EXPECT_FALSE(groups_page_->form->err.empty());

  groups_page_->AskDelete(made);
  groups_page_->Remove();
  EXPECT_TRUE(groups_page_->deleting);
  ASSERT_TRUE(loop_.RunUntil([&] { return !groups_page_->deleting; }));
  EXPECT_FALSE(groups_page_->delete_open);
  EXPECT_EQ(groups_page_->groups.size(), before);
  EXPECT_TRUE(groups_page_->err.empty());
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
