#include "gui/settings/browser_icon.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/settings/testing/fake_loop.h"
#include "services/browser_service.h"

namespace wrenmoor::gui::settings {
namespace {

class BrowserIconTest : public ::testing::Test {
 protected:
  BrowserIconTest() {
    env_.loop = &loop_;
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    browser_ = std::make_unique<services::BrowserService>(*db_, dir_.path(), services::BrowserService::Options{});
  }
  ~BrowserIconTest() override {
    browser_.reset();
    (void)db_->Close();
  }
  std::string Stored() { return db_->GetSetting(services::kBrowserIconThemeKey).value_or("<error>"); }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::BrowserService> browser_;
  testing::FakeLoop loop_;
  Env env_;
};

TEST_F(BrowserIconTest, LoadsOnceThenSavesAClickedScheme) {
  ASSERT_FALSE(db_->SetSetting(services::kBrowserIconThemeKey, "bogus"));
  BrowserIconChoice choice(env_, browser_.get());
  choice.Shown();
  EXPECT_TRUE(choice.loading());
  EXPECT_FALSE(choice.TileEnabled());
  loop_.RunPending();
  EXPECT_TRUE(choice.Selected("teal"));
  choice.Shown();
  EXPECT_EQ(loop_.queued(), 0u) << "read once";
  choice.Persist("teal");
  EXPECT_FALSE(choice.saving()) << "the shown scheme is not saved again";
  choice.Persist("graphite-amber");
  EXPECT_TRUE(choice.saving());
  EXPECT_FALSE(choice.TileEnabled());
  EXPECT_FALSE(choice.Selected("graphite-amber"));
  loop_.RunPending();
  EXPECT_TRUE(choice.Selected("graphite-amber"));
  EXPECT_EQ(Stored(), "graphite-amber");
  choice.Persist("not-a-scheme");
  EXPECT_FALSE(choice.saving());
}

TEST_F(BrowserIconTest, FailedSaveKeepsTheOldTileAndRetrySavesTheClickedOne) {
  int fails = 1;
  BrowserIconChoice choice(env_, browser_.get(), {}, [&](const std::string& id) {
    if (fails-- > 0) return base::Error::New("database is locked");
    return browser_->SetBrowserIconTheme(id);
  });
  choice.Load();
  loop_.RunPending();
  choice.Persist("forest-mint");
  loop_.RunPending();
  EXPECT_TRUE(choice.Selected("teal"));
  EXPECT_EQ(choice.pending(), "forest-mint");
  EXPECT_EQ(choice.FailureLine(), "Could not save browser icon: database is locked");
  choice.Retry();
  loop_.RunPending();
  EXPECT_TRUE(choice.Selected("forest-mint"));
  EXPECT_EQ(choice.FailureLine(), "");
  EXPECT_EQ(Stored(), "forest-mint");
}

TEST_F(BrowserIconTest, FailedLoadLeavesTheTilesDisabledUntilRetry) {
  int fails = 1;
  BrowserIconChoice choice(env_, browser_.get(), [&]() -> base::Result<std::string> {
    if (fails-- > 0) return base::Fail(base::Error::New("no such table"));
    return std::string("coral-cream");
  });
  choice.Load();
  loop_.RunPending();
  EXPECT_FALSE(choice.TileEnabled());
  EXPECT_EQ(choice.FailureLine(), "Could not load browser icon: no such table");
  choice.Retry();
  loop_.RunPending();
  EXPECT_TRUE(choice.Selected("coral-cream"));
}

TEST(BrowserIconLabelTest, UnknownIdsReadAsTeal) {
  EXPECT_EQ(BrowserIconLabel("violet-silver", "en"), "Violet silver");
  EXPECT_EQ(BrowserIconLabel("bogus", "en"), "Deep teal (default)");
}

}  // namespace
}  // namespace wrenmoor::gui::settings
