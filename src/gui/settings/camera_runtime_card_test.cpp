#include "gui/settings/camera_runtime_card.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/settings/testing/fake_loop.h"

namespace wrenmoor::gui::settings {
namespace {

using ::testing::ElementsAre;
using Job = services::FFmpegRuntimeInstallJob;
using Status = services::FFmpegRuntimeStatus;
using std::chrono::milliseconds;

class CameraRuntimeCardTest : public ::testing::Test {
 protected:
  CameraRuntimeCardTest() {
    env_.loop = &loop_;
    ops_.check = [this]() -> base::Result<Status> {
      if (check_error_) return base::Fail(check_error_);
      return status_;
    };
    ops_.refresh = ops_.check;
    ops_.uninstall = [this]() -> base::Result<Status> {
      Status after = status_;
      after.Installed = after.ManagedInstalled = after.CanUninstall = false;
      return after;
    };
    ops_.begin = [this]() -> base::Result<Job> { return Next(); };
    ops_.poll = [this](const std::string& id) -> base::Result<Job> {
      polled_.push_back(id);
      return Next();
    };
  }
  base::Result<Job> Next() {
    if (jobs_.empty()) return base::Fail(base::Error::New("job lost"));
    base::Result<Job> next = jobs_.front();
    jobs_.pop_front();
    return next;
  }
  CameraRuntimeCard& Ready() {
    card_ = std::make_unique<CameraRuntimeCard>(env_, nullptr, ops_);
    card_->Load();
    loop_.RunPending();
    return *card_;
  }

  testing::FakeLoop loop_;
  Env env_;
  CameraRuntimeOps ops_;
  Status status_{.Available = true, .LatestVersion = "7.1", .CanUninstall = false};
  base::Error check_error_;
  std::deque<base::Result<Job>> jobs_;
  std::vector<std::string> polled_;
  std::unique_ptr<CameraRuntimeCard> card_;
};

TEST_F(CameraRuntimeCardTest, InstallIsPolledEvery350msUntilComplete) {
  CameraRuntimeCard& card = Ready();
  CameraRuntimeLook look = card.Look();
  EXPECT_EQ(look.pill, CameraRuntimeLook::Pill::kNotInstalled);
  EXPECT_EQ(look.install, CameraRuntimeLook::Install::kInstall);
  EXPECT_EQ(look.uninstall_tooltip, "Only FFmpeg installed by Wrenmoor can be uninstalled here.");
  Status installed = status_;
  installed.Installed = installed.ManagedInstalled = installed.CanUninstall = true;
  installed.Version = "7.1";
  jobs_ = {Job{.ID = "j1", .State = "queued"},
           Job{.ID = "j1", .State = "downloading", .Downloaded = 512, .Total = 0, .Progress = 0},
           Job{.ID = "j1", .State = "downloading", .Downloaded = 600, .Total = 1000, .Progress = 60},
           Job{.ID = "j1", .State = "complete", .Progress = 100, .Status = installed}};
  card.Install();
  loop_.RunPending();
  EXPECT_TRUE(card.installing());
  EXPECT_TRUE(card.Look().downloading_badge);
  EXPECT_TRUE(card.Look().progress);
  EXPECT_EQ(card.ProgressLook().label, "Preparing download");
  loop_.Advance(milliseconds(349));
  EXPECT_TRUE(polled_.empty());
  loop_.Advance(milliseconds(1));
  CameraProgressLook p = card.ProgressLook();
  EXPECT_EQ(p.label, "Downloading update…");
  EXPECT_DOUBLE_EQ(p.bar, 0.02);
  EXPECT_TRUE(p.bytes);
  EXPECT_EQ(p.total, 0);
  loop_.Advance(milliseconds(350));
  EXPECT_DOUBLE_EQ(card.ProgressLook().bar, 0.6);
  EXPECT_EQ(card.ProgressLook().total, 1000);
  loop_.Advance(milliseconds(350));
  EXPECT_THAT(polled_, ElementsAre("j1", "j1", "j1"));
  EXPECT_FALSE(card.installing());
  look = card.Look();
  EXPECT_EQ(look.pill, CameraRuntimeLook::Pill::kInstalled);
  EXPECT_EQ(look.done, CameraRuntimeLook::Done::kUpToDate);
  EXPECT_EQ(look.install, CameraRuntimeLook::Install::kNone);
  EXPECT_TRUE(look.uninstall_enabled);
  EXPECT_EQ(look.installed_version, "7.1");
  loop_.Advance(milliseconds(5000));
  EXPECT_EQ(polled_.size(), 3u);
}

TEST_F(CameraRuntimeCardTest, FailedJobKeepsTheOldRuntimeAndOffersTheInstallAgain) {
  status_.Installed = status_.ManagedInstalled = true;
  status_.Version = "6.0";
  status_.UpdateAvailable = true;
  CameraRuntimeCard& card = Ready();
  EXPECT_EQ(card.Look().install, CameraRuntimeLook::Install::kRecommended);
  jobs_ = {Job{.ID = "j2", .State = "downloading"}, Job{.ID = "j2", .State = "error", .Error = "checksum mismatch"}};
  card.Install();
  loop_.RunPending();
  loop_.Advance(milliseconds(350));
  const CameraRuntimeLook look = card.Look();
  EXPECT_EQ(look.install_failure, "checksum mismatch");
  EXPECT_EQ(look.installed_version, "6.0");
  EXPECT_EQ(look.install, CameraRuntimeLook::Install::kRecommended);
  EXPECT_TRUE(look.install_enabled);
}

TEST_F(CameraRuntimeCardTest, LostPollEndsTheInstallAndStaleAnswersAreDropped) {
  CameraRuntimeCard& card = Ready();
  jobs_ = {Job{.ID = "j3", .State = "downloading"}};
  card.Install();
  loop_.RunPending();
  loop_.Advance(milliseconds(350));
  EXPECT_FALSE(card.installing());
  EXPECT_EQ(card.Look().install_failure, "job lost");
  // A refresh forgets the job; a timer still pending from it changes nothing.
  card.Refresh();
  loop_.RunPending();
  EXPECT_FALSE(card.job());
  EXPECT_EQ(card.Look().install_failure, "");
}

TEST_F(CameraRuntimeCardTest, StatusTextsAndTooltips) {
  struct Case {
    const char* name;
    Status status;
    CameraRuntimeLook::Pill pill;
    bool unsupported;
    const char* tooltip;
  } cases[] = {
      {"no download for this platform", Status{.Available = false}, CameraRuntimeLook::Pill::kNotInstalled, true,
       "Only FFmpeg installed by Wrenmoor can be uninstalled here."},
      {"unavailable with an error", Status{.Available = false, .Error = "broken"},
       CameraRuntimeLook::Pill::kUnavailable, false, "Only FFmpeg installed by Wrenmoor can be uninstalled here."},
      {"managed in use", Status{.Installed = true, .Available = true, .ManagedInstalled = true},
       CameraRuntimeLook::Pill::kInstalled, false,
       "This managed runtime is currently in use and cannot be uninstalled."},
      {"managed", Status{.Installed = true, .Available = true, .ManagedInstalled = true, .CanUninstall = true},
       CameraRuntimeLook::Pill::kInstalled, false, "Uninstall managed FFmpeg"},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    const CameraRuntimeLook look = Ready().Look();
    EXPECT_EQ(look.pill, c.pill) << c.name;
    EXPECT_EQ(look.unsupported, c.unsupported) << c.name;
    EXPECT_EQ(look.uninstall_tooltip, c.tooltip) << c.name;
    if (c.unsupported) {
      EXPECT_EQ(look.install, CameraRuntimeLook::Install::kNone) << c.name;
    }
  }
  status_ = Status{.Installed = true, .Available = true, .CustomPath = true, .ManagedInstalled = true};
  const CameraRuntimeLook custom = Ready().Look();
  EXPECT_TRUE(custom.custom_badge);
  EXPECT_TRUE(custom.custom_source);
  EXPECT_EQ(custom.installed_version, "Not checked");
  EXPECT_EQ(custom.ready, CameraRuntimeLook::Done::kManagedReady);
  EXPECT_EQ(custom.data_source_url, "https://ffmpeg.org/download.html");
}

TEST_F(CameraRuntimeCardTest, SavedCustomExecutableMissingAfterAnInstallWarns) {
  status_.CustomPath = true;
  CameraRuntimeCard& card = Ready();
  Status after = status_;
  after.ManagedInstalled = true;
  after.Installed = false;
  jobs_ = {Job{.ID = "j4", .State = "complete", .Status = after}};
  card.Install();
  loop_.RunPending();
  EXPECT_EQ(card.Look().done, CameraRuntimeLook::Done::kCustomInvalid);
}

TEST_F(CameraRuntimeCardTest, LoadFailureOffersRetry) {
  check_error_ = base::Error::New("runtime manager unavailable");
  CameraRuntimeCard& card = Ready();
  CameraRuntimeLook look = card.Look();
  EXPECT_TRUE(look.retry);
  EXPECT_THAT(look.failures, ElementsAre("runtime manager unavailable"));
  EXPECT_EQ(look.pill, CameraRuntimeLook::Pill::kNone);
  check_error_ = {};
  card.Load();
  loop_.RunPending();
  EXPECT_TRUE(card.ready());
  EXPECT_FALSE(card.Look().retry);
}

TEST_F(CameraRuntimeCardTest, UninstallNeedsPermission) {
  CameraRuntimeCard& card = Ready();
  card.Uninstall();
  EXPECT_EQ(loop_.queued(), 0u);
  status_.Installed = status_.ManagedInstalled = status_.CanUninstall = true;
  card.Refresh();
  loop_.RunPending();
  card.Uninstall();
  loop_.RunPending();
  EXPECT_FALSE(card.runtime().Installed);
  EXPECT_EQ(card.Look().install, CameraRuntimeLook::Install::kInstall);
}

}  // namespace
}  // namespace wrenmoor::gui::settings
