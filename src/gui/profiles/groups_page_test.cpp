// The groups page against the real group and profile services: loads under
// the epoch, the grid's geometry and paging, the form and the delete.
#include "gui/profiles/groups_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "gui/profiles/testing/page_fixture.h"
#include "imagecheck/testing/test_images.h"

namespace wrenmoor::gui::profiles {
namespace {

using testing::PageFixture;

class GroupsPageTest : public PageFixture {
 protected:
  void SetUp() override { groups_page_ = std::make_unique<GroupsPage>(Env()); }
  // The page is destroyed before the jobs are joined, so work still running at the end of a test
  // finishes with no page to report to.
  void TearDown() override {
    groups_page_.reset();
    loop_.JoinAll();
  }
  // Frame starts the read and the loop runs until it has been applied. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void Loaded() {
    groups_page_->Frame();
    ASSERT_TRUE(loop_.RunUntil([&] { return groups_page_->loaded; }));
  }
  std::unique_ptr<GroupsPage> groups_page_;
};

TEST_F(GroupsPageTest, SwatchesPutAForeignColourFirst) {
  EXPECT_EQ(GroupSwatches("#6366f1").size(), 15u);
  // The lower-case colour matches a fixed swatch, so nothing is added and the front keeps the
  // table's own spelling.
  EXPECT_EQ(GroupSwatches("#6366f1").front(), "#6366F1");
  const auto swatches = GroupSwatches("#123456");
  ASSERT_EQ(swatches.size(), 16u);
  EXPECT_EQ(swatches.front(), "#123456");
  groups_page_->OpenNew();
  EXPECT_EQ(groups_page_->form->group.Color, "#6366F1");
  EXPECT_EQ(groups_page_->form->group.Icon, "folder");
  // A stored group without colour or icon opens with the same defaults as a new one.
  groups_page_->OpenEdit(db::Group{.ID = "g", .Name = "n", .Color = "", .Icon = "", .CreatedAt = {}});
  EXPECT_EQ(groups_page_->form->group.Color, "#6366F1");
  EXPECT_EQ(groups_page_->form->group.Icon, "folder");
}

TEST_F(GroupsPageTest, LoadsCountsAndDropsStaleReads) {
  const db::Group g = Group("team");
  Create("a", [&](db::Profile& p) { p.group_id = g.ID; });
  Create("b", [&](db::Profile& p) { p.group_id = g.ID; });
  // Has no group, so it must not add to any count.
  Create("c");
  Loaded();
  EXPECT_EQ(groups_page_->counts[g.ID], 2);
  EXPECT_FALSE(groups_page_->groups.empty());

  // A read that was overtaken by an invalidation is dropped.
  loop_.manual = true;
  groups_page_->Invalidate();
  // Starts a second read, because Invalidate has cleared both loaded and loading.
  groups_page_->Frame();
  ASSERT_TRUE(groups_page_->loading);
  Group("later");
  // The result is kept back and handed over by stale() only after the next Invalidate has raised
  // the epoch, so ApplyData must return before it sets loaded.
  auto stale = loop_.RunKept();
  groups_page_->Invalidate();
  stale();
  EXPECT_FALSE(groups_page_->loaded);
  // The dropped read left both flags clear, so this frame reads again, and now "later" must be in
  // the list.
  groups_page_->Frame();
  loop_.RunAllKept();
  EXPECT_TRUE(groups_page_->loaded);
  EXPECT_TRUE(std::any_of(groups_page_->groups.begin(), groups_page_->groups.end(),
                          [](const db::Group& x) { return x.Name == "later"; }));
}

TEST_F(GroupsPageTest, GridGeometryAndPaging) {
  // The groups are put in directly, without a load, so the figures below rest on exactly 20
  // entries.
  for (int i = 0; i < 20; ++i)
    groups_page_->groups.push_back(db::Group{.ID = std::to_string(i), .Name = "g" + std::to_string(i)});
  // (560 + 12) / 272 gives 2 columns and (260 + 12) / 86 gives 3 rows. The geometry differs from
  // the initial 1 × 1, so another frame is asked for.
  GroupsGrid grid = groups_page_->Layout(560, 260);
  EXPECT_EQ(grid.columns, 2);
  EXPECT_EQ(grid.rows, 3);
  EXPECT_TRUE(grid.again);
  // One unit short of a full column: 259 + 12 = 271 gives 0, which is raised to 1.
  EXPECT_EQ(groups_page_->Layout(259, 260).columns, 1);
  EXPECT_TRUE(groups_page_->Layout(0, 0).again);

  // 3 × 4 on page 2 shows the 13th group first; at 2 × 3 it is on page 3.
  grid = groups_page_->Layout(3 * 272 - 12, 4 * 86 - 12);
  ASSERT_EQ(grid.columns * grid.rows, 12);
  groups_page_->page = 2;
  // The same size again, so the geometry is unchanged: page 2 is kept, and no further frame is
  // asked for.
  grid = groups_page_->Layout(3 * 272 - 12, 4 * 86 - 12);
  EXPECT_EQ(grid.first, 12u);
  EXPECT_FALSE(grid.again);
  // The 13th group has index 12, and 12 / 6 + 1 puts it on page 3, which covers the indexes 12 to
  // 17.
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
  // Sizes are compared with this count and not with fixed numbers, so groups already in the store
  // do not matter.
  const std::size_t before = groups_page_->groups.size();
  groups_page_->OpenNew();
  groups_page_->form->group.Name = "   ";
  groups_page_->Save();
  EXPECT_EQ(groups_page_->form->err, "Name is required");
  // A blank name is refused before any job starts, so there is nothing to wait for.
  EXPECT_FALSE(groups_page_->form->saving);

  groups_page_->form->group.Name = "  Shops  ";
  groups_page_->form->picker.processing = true;
  groups_page_->Save();
  EXPECT_FALSE(groups_page_->form->saving);  // an image is still being prepared
  groups_page_->form->picker.processing = false;
  groups_page_->Save();
  EXPECT_TRUE(groups_page_->form->saving);
  ASSERT_TRUE(loop_.RunUntil([&] { return !groups_page_->form->saving; }));
  EXPECT_FALSE(groups_page_->form->open);
  ASSERT_EQ(groups_page_->groups.size(), before + 1);
  // Copied, because a reference into groups would not outlast the changes made to the list below.
  const db::Group made = groups_page_->groups.back();
  EXPECT_EQ(made.Name, "Shops");

  // A refused update keeps the form open with the service's message.
  groups_page_->OpenEdit(made);
  // The page does not check the colour itself; the refusal comes from the service through the
  // save's result.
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
  // No Frame runs after the delete, so the shorter list comes from Remove's own callback and not
  // from a reload.
  EXPECT_EQ(groups_page_->groups.size(), before);
  EXPECT_TRUE(groups_page_->err.empty());
}

TEST_F(GroupsPageTest, TheIconPickerTakesATileOrAnUploadedImage) {
  // The dialog's answer of each upload, given on the event loop.
  std::vector<base::Result<std::string>> answers;
  std::vector<std::string> titles;
  PageEnv env = Env();
  // Gives the next queued answer at once, inside the call, so a cancelled upload is already
  // finished when UploadIcon returns. Each upload needs one answer in the queue beforehand.
  env.open_image = [&](std::string_view title, std::function<void(base::Result<std::string>)> done) {
    titles.emplace_back(title);
    auto answer = std::move(answers.front());
    answers.erase(answers.begin());
    done(std::move(answer));
  };
  groups_page_ = std::make_unique<GroupsPage>(std::move(env));
  Loaded();
  groups_page_->OpenNew();
  // Refers to the value inside the page's optional form; the test opens no other form, so it stays
  // the one that the uploads and the save work on.
  GroupsForm& form = *groups_page_->form;
  form.picker.open = true;
  groups_page_->ChooseIcon("github");
  EXPECT_EQ(form.group.Icon, "github");
  EXPECT_FALSE(form.picker.open);

  base::testing::TempDir dir;
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (std::filesystem::path(dir.path()) / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  const auto upload = [&](base::Result<std::string> answer) {
    // Opened anew each time, since a chosen tile or a successful upload closes the picker and its
    // state is checked after each answer.
    form.picker.open = true;
    answers.push_back(std::move(answer));
    groups_page_->UploadIcon();
    ASSERT_TRUE(loop_.RunUntil([&] { return !form.picker.processing; }));
  };
  // PNG bytes under a .jpg name are refused, and the tile chosen earlier remains the icon.
  upload(write("fake.jpg", imagecheck::testing::EncodePng(8, 8)));
  EXPECT_EQ(form.picker.err, "Choose a PNG, JPG or WebP image. SVG is not supported.");
  EXPECT_EQ(form.group.Icon, "github");
  // A cancelled dialog clears the error and leaves the popover open.
  upload(std::string());
  EXPECT_TRUE(form.picker.err.empty());
  EXPECT_TRUE(form.picker.open);
  EXPECT_EQ(form.group.Icon, "github");
  // An image that is not square is accepted, and the icon becomes the picture itself as a data URL
  // instead of a tile's key.
  upload(write("wide.png", imagecheck::testing::EncodePng(1024, 512)));
  EXPECT_TRUE(form.picker.err.empty());
  EXPECT_FALSE(form.picker.open);
  EXPECT_TRUE(form.group.Icon.starts_with("data:image/png;base64,"));
  EXPECT_EQ(titles, std::vector<std::string>(3, "Upload image"));

  // The group service stores the uploaded icon as it is.
  form.group.Name = "Pictures";
  groups_page_->Save();
  ASSERT_TRUE(loop_.RunUntil([&] { return !groups_page_->form->saving; }));
  EXPECT_TRUE(groups_page_->form->err.empty()) << groups_page_->form->err;
  EXPECT_EQ(groups_page_->groups.back().Icon, groups_page_->form->group.Icon);
}

TEST_F(GroupsPageTest, ThePickerFitsOneToEightTilesARow) {
  struct Case {
    double width;
    int columns;
  } cases[] = {{100, 1}, {480, 8}, {200, 3}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(GroupPickerColumns(c.width), c.columns) << c.width;
  std::size_t presets = 0;
  for (const auto& section : GroupPickerSections()) presets += section.presets.size();
  // 11 + 10 + 11 + 5 over the four sections.
  EXPECT_EQ(presets, 37u);
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
