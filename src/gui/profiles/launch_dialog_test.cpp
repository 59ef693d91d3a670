// The check dialog's view of the queue's fields.
#include "gui/profiles/launch_dialog.h"

#include <gtest/gtest.h>

#include "gui/profiles/testing/page_fixture.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::profiles {
namespace {

using services::ProfileLaunchCheck;
using services::ProfileLaunchCheckItem;

ProfileLaunchCheckItem Item(std::string id, std::string status, std::string message = "") {
  return {.id = std::move(id),
          .title = "",
          .status = std::move(status),
          .message = std::move(message),
          .message_i18n = std::nullopt};
}

class LaunchDialogTest : public ::testing::Test {
 protected:
  LaunchDialogTest() : queue_(LaunchQueueEnv{.backend = nullptr, .jobs = &loop_}, LaunchCallbacks{}) {
    locales::SetLocale("en");
  }
  ~LaunchDialogTest() override { locales::SetLocale(""); }
  LaunchDialogView View() {
    return DeriveLaunchDialog(queue_, [](std::string_view t) { return "translated " + std::string(t); });
  }
  static ProfileLaunchCheck Job(std::string status, std::vector<ProfileLaunchCheckItem> items) {
    ProfileLaunchCheck job;
    job.status = std::move(status);
    job.checks = std::move(items);
    job.total = 6;
    job.completed = 6;
    job.display_id = 12;
    job.profile_name = "  ";
    return job;
  }

  testing::TestLoop loop_;
  LaunchChecks queue_;
};

TEST_F(LaunchDialogTest, HiddenWhileIdleAndStagesWhileStarting) {
  EXPECT_FALSE(View().visible);
  queue_.starting = true;
  const LaunchDialogView v = View();
  EXPECT_TRUE(v.placeholder);
  ASSERT_EQ(v.items.size(), 6u);
  EXPECT_EQ(v.items[0].status, "checking");
  EXPECT_EQ(v.items[5].status, "pending");
  EXPECT_EQ(v.completed, 0);
  EXPECT_EQ(v.total, 6);
  EXPECT_EQ(v.title, "Checking before launch…");
  EXPECT_EQ(v.profile_name, "Preparing profile checks…");
  EXPECT_EQ(v.close_label, "Cancel launch");
  EXPECT_TRUE(v.checking);
  EXPECT_FALSE(v.retry.shown);
}

TEST_F(LaunchDialogTest, ReadyStatesAndTheirButtons) {
  queue_.job = Job("ready", {Item("profile", "passed"), Item("network", "warning"), Item("kernel", "passed")});
  LaunchDialogView v = View();
  EXPECT_EQ(v.title, "1 items need confirmation");
  EXPECT_EQ(v.profile_number, "#12");
  EXPECT_EQ(v.profile_name, "Unnamed profile");
  ASSERT_EQ(v.issues.size(), 1u);
  EXPECT_EQ(v.passed, 2);
  EXPECT_TRUE(v.show_issues);
  EXPECT_EQ(v.confirm.label, "Confirm and launch");
  EXPECT_FALSE(v.confirm.disabled);
  EXPECT_TRUE(v.restore.shown);
  EXPECT_TRUE(v.restore.disabled);  // the job offers no restore
  queue_.job->can_restore_fingerprint = true;
  EXPECT_FALSE(View().restore.disabled);

  // A clean result launches by itself: the button spins.
  queue_.job = Job("ready", {Item("profile", "passed")});
  v = View();
  EXPECT_EQ(v.title, "Preparing to launch…");
  EXPECT_TRUE(v.confirm.spinning);
  EXPECT_TRUE(v.confirm.disabled);
  queue_.awaiting = true;
  v = View();
  EXPECT_EQ(v.title, "Checks passed. Confirm to launch");
  EXPECT_FALSE(v.confirm.disabled);
  queue_.job->status = "launching";
  v = View();
  EXPECT_EQ(v.title, "Launching…");
  EXPECT_TRUE(v.dismiss.disabled);
}

TEST_F(LaunchDialogTest, FailuresAndBlockedChecks) {
  queue_.err = "启动诊断任务过多，请稍后重试";
  LaunchDialogView v = View();
  EXPECT_EQ(v.title, "Launch check failed");
  EXPECT_EQ(v.failure, "启动诊断任务过多，请稍后重试");
  EXPECT_EQ(v.dismiss.label, "Close");
  EXPECT_TRUE(v.retry.shown);
  EXPECT_EQ(v.total, 0);

  queue_.err.clear();
  queue_.job = Job("blocked", {Item("kernel", "error"), Item("profile", "warning")});
  v = View();
  EXPECT_EQ(v.title, "Unable to launch");
  EXPECT_EQ(v.failure, "1 blocking issues found. Resolve them and run the checks again.");
  ASSERT_EQ(v.issues.size(), 2u);
  EXPECT_EQ(v.issues[0].id, "kernel");  // errors first
  queue_.job->error = "环境已在运行，不能重复启动";
  EXPECT_EQ(View().failure, "translated 环境已在运行，不能重复启动");

  // Passed checks and a browser that did not start: the kernel's reason
  // under a heading of its own.
  queue_.job = Job("error", {Item("kernel", "passed"), Item("profile", "passed")});
  queue_.err = "kernel exited with status 1";
  queue_.launch_failed = true;
  v = View();
  EXPECT_TRUE(v.launch_failed);
  EXPECT_EQ(v.title, "Launch failed");
  EXPECT_EQ(v.failure, "kernel exited with status 1");
  EXPECT_TRUE(v.retry.shown);
}

TEST_F(LaunchDialogTest, AFingerprintChangeIsAFingerprintIssue) {
  queue_.job = Job(
      "ready", {Item("fingerprint", "warning", "上次成功启动的指纹记录无效，无法确认是否变化；确认启动后重新记录")});
  EXPECT_FALSE(View().fingerprint_issue);
  queue_.job->checks[0].message = "指纹配置与上次成功启动不同：CPU；确认后使用新指纹";
  EXPECT_TRUE(View().fingerprint_issue);
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
