/*
 * Exercises the update state machine with a scripted updater and a fake loop, so that outcomes are
 * applied only when a test runs the loop. This lets a test look at the state between a request and
 * its answer. The cases cover a build without an updater, a full install with progress, a retried
 * install, and the different results of a check.
 */
#include "gui/settings/app_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/settings/testing/fake_loop.h"

namespace wrenmoor::gui::settings {
namespace {

using ::testing::ElementsAre;

// An updater the test drives: its answers are set before each call, and
// an install reports the progress steps it was given.
class FakeUpdater : public PageUpdater {
 public:
  base::Result<std::optional<AppUpdate>> Check() override {
    // Counted before any outcome is chosen, so an unchanged count proves that a request never
    // reached the updater.
    ++checks;
    if (check_error) return base::Fail(check_error);
    return found;
  }
  bool Enabled() override { return enabled; }
  base::Error Install(const AppUpdate&, const std::function<void(std::int64_t, std::int64_t)>& progress) override {
    // The steps are reported before the install returns, so their posted updates are queued ahead
    // of the final result.
    for (const auto& [d, t] : steps) progress(d, t);
    return install_error;
  }
  void Relaunch() override { ++relaunches; }

  bool enabled = true;
  int checks = 0;
  int relaunches = 0;
  base::Error check_error;
  std::optional<AppUpdate> found;
  std::vector<std::pair<std::int64_t, std::int64_t>> steps;
  base::Error install_error;
};

class AppUpdatesTest : public ::testing::Test {
 protected:
  AppUpdatesTest() { env_.loop = &loop_; }
  testing::FakeLoop loop_;
  Env env_;
  FakeUpdater updater_;
};

TEST_F(AppUpdatesTest, ThisBuildHasNoUpdaterAndShowsItsOwnNotes) {
  NativePageUpdater native;
  AppUpdates updates(env_, &native);
  updates.SetChangelog("## [v0.2.0] - 2026-01-01\n\n- first <em>release</em>\n", "v0.2.0");
  updates.Initialize();
  updates.Check();  // refused while asking
  loop_.RunPending();
  EXPECT_EQ(updates.state(), "disabled");
  EXPECT_EQ(updates.Label(), "Updates unavailable");
  EXPECT_FALSE(updates.CheckEnabled());
  EXPECT_TRUE(updates.ShowsNotes());
  // The version heading is dropped and the em tags are removed, but the text between them stays.
  EXPECT_EQ(updates.current_notes(), "- first release");
  // The loop is idle by now, so it is the "disabled" state that refuses this check, not busy_.
  updates.Check();
  EXPECT_EQ(updates.state(), "disabled");
  // The updater's own refusal also lands in "disabled", without a message.
  updates.Fail(ErrUpdatesNotEnabled);
  EXPECT_EQ(updates.message(), "");
}

TEST_F(AppUpdatesTest, CheckFindsAnUpdateAndInstallsItWithProgress) {
  updater_.found = AppUpdate{.version = "0.3.0", .notes = "## New\n\n<script>x</script>\n\n- faster\n"};
  AppUpdates updates(env_, &updater_);
  updates.Check();
  EXPECT_EQ(updates.Label(), "Checking…");
  EXPECT_FALSE(updates.CheckEnabled());
  loop_.RunPending();
  EXPECT_EQ(updates.state(), "available");
  // Unlike the em tags in the test above, the script element disappears together with its content.
  EXPECT_EQ(updates.notes(), "## New\n\n\n- faster\n");
  EXPECT_EQ(updates.InstallLabel(), "Download and install");

  // The first two steps carry negative numbers to show the clamping: -5 becomes a total of 0,
  // which gives 0 percent, and -3 becomes 0 bytes done.
  updater_.steps = {{10, -5}, {-3, 100}, {40, 100}, {100, 100}};
  updates.Install();
  std::vector<std::string> seen;
  // Running one item at a time samples the state after each, giving five entries: four progress
  // reports and the install's result.
  while (loop_.RunOne()) {
    seen.push_back(updates.state() + " " + std::to_string(updates.downloaded()) + "/" +
                   std::to_string(updates.total()) + " " + std::to_string(updates.percent()));
  }
  EXPECT_THAT(seen, ElementsAre("downloading 10/0 0", "downloading 0/100 0", "downloading 40/100 40",
                                "verifying/installing 100/100 100", "ready 100/100 100"));
  EXPECT_EQ(updates.InstallLabel(), "Restart to update");
  updates.Check();
  // The count is still 1 because "ready" refuses a new check, which would otherwise discard the
  // installed update.
  EXPECT_EQ(updater_.checks, 1);
  updates.Restart();
  loop_.RunPending();
  EXPECT_EQ(updater_.relaunches, 1);
}

TEST_F(AppUpdatesTest, FailedInstallKeepsTheUpdateForAnotherTry) {
  updater_.found = AppUpdate{.version = "0.3.0"};
  updater_.install_error = base::Error::New("signature mismatch");
  AppUpdates updates(env_, &updater_);
  updates.Check();
  loop_.RunPending();
  updates.Install();
  loop_.RunPending();
  EXPECT_EQ(updates.state(), "error");
  EXPECT_EQ(updates.Label(), "Request failed");
  EXPECT_EQ(updates.message(), "signature mismatch");
  ASSERT_TRUE(updates.update());
  updater_.install_error = {};
  // No new check is needed: the state is "error" and the update is still held, which Install()
  // accepts.
  updates.Install();
  loop_.RunPending();
  EXPECT_EQ(updates.state(), "ready");
}

TEST_F(AppUpdatesTest, CheckOutcomes) {
  AppUpdates updates(env_, &updater_);
  updates.Check();
  loop_.RunPending();
  EXPECT_EQ(updates.state(), "up-to-date");
  EXPECT_TRUE(updates.ShowsNotes());
  updater_.check_error = base::Error::New("feed unreachable");
  updates.Check();
  loop_.RunPending();
  EXPECT_EQ(updates.state(), "error");
  // Starting the second check dropped the earlier outcome, and its failure left no update to show
  // notes for.
  EXPECT_FALSE(updates.ShowsNotes());
  EXPECT_EQ(updates.message(), "feed unreachable");
  // The check error is still set, but Check() asks Enabled() first, so the result is "disabled"
  // and not another "error".
  updater_.enabled = false;
  updates.Check();
  loop_.RunPending();
  EXPECT_EQ(updates.state(), "disabled");
}

}  // namespace
}  // namespace wrenmoor::gui::settings
