// The pre-launch check queue on a scripted browser service: what launches
// without a click, what waits for the user, cancels, restores, launch
// errors and decisions that arrive twice or late.
#include "gui/profiles/launch_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "gui/profiles/testing/page_fixture.h"

namespace wrenmoor::gui::profiles {
namespace {

using namespace std::chrono_literals;
using services::ProfileLaunchCheck;

ProfileLaunchCheck View(std::string status, int warnings = 0, int errors = 0) {
  ProfileLaunchCheck v;
  v.status = std::move(status);
  v.warning_count = warnings;
  v.error_count = errors;
  v.total = 6;
  return v;
}

// Each check of a profile answers "checking" and then, at its first poll,
// the next scripted outcome of that profile (the last one repeats).
class ScriptedBackend : public LaunchBackend {
 public:
  base::Result<ProfileLaunchCheck> Begin(const std::string& profile) override {
    std::lock_guard lock(mu_);
    log_.push_back("begin " + profile);
    if (begin_error) return base::Fail(begin_error);
    ProfileLaunchCheck v = View("checking");
    v.id = "job" + std::to_string(++jobs_);
    v.profile_id = profile;
    auto& outcomes = outcomes_[profile];
    ProfileLaunchCheck next = outcomes.empty() ? View("ready") : outcomes.front();
    if (outcomes.size() > 1) outcomes.pop_front();
    next.id = v.id;
    next.profile_id = profile;
    finals_[v.id] = next;
    return v;
  }
  base::Result<ProfileLaunchCheck> Get(const std::string& job) override {
    std::lock_guard lock(mu_);
    log_.push_back("get " + job);
    return finals_.at(job);
  }
  void Cancel(const std::string& job) override {
    std::lock_guard lock(mu_);
    log_.push_back("cancel " + job);
  }
  base::Error Launch(const std::string& job, bool confirm) override {
    std::unique_lock lock(mu_);
    log_.push_back("launch " + job + (confirm ? " confirmed" : ""));
    hold_.wait(lock, [&] { return !hold_launch; });
    if (launch_errors_.empty()) return {};
    base::Error e = launch_errors_.front();
    launch_errors_.pop_front();
    return e;
  }
  base::Error Restore(const std::string& job) override {
    std::lock_guard lock(mu_);
    log_.push_back("restore " + job);
    return restore_error;
  }
  bool IsRunning(const std::string& profile) override {
    std::lock_guard lock(mu_);
    return running.contains(profile);
  }

  void Outcomes(const std::string& profile, std::vector<ProfileLaunchCheck> views) {
    std::lock_guard lock(mu_);
    outcomes_[profile] = {views.begin(), views.end()};
  }
  void LaunchFails(base::Error e) {
    std::lock_guard lock(mu_);
    launch_errors_.push_back(std::move(e));
  }
  void HoldLaunch(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_launch = hold;
    }
    hold_.notify_all();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool Logged(const std::string& entry) {
    auto log = Log();
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  base::Error begin_error;
  base::Error restore_error;
  std::set<std::string> running;
  bool hold_launch = false;

 private:
  std::mutex mu_;
  std::condition_variable hold_;
  int jobs_ = 0;
  std::map<std::string, std::deque<ProfileLaunchCheck>> outcomes_;
  std::map<std::string, ProfileLaunchCheck> finals_;
  std::deque<base::Error> launch_errors_;
  std::vector<std::string> log_;
};

class LaunchQueueTest : public ::testing::Test {
 protected:
  LaunchQueueTest() {
    LaunchCallbacks callbacks;
    callbacks.status = [this](const std::string& id, std::string_view status) {
      if (status.empty()) {
        rows_.erase(id);
      } else {
        rows_[id] = std::string(status);
      }
      statuses_.push_back(id + "=" + std::string(status));
    };
    callbacks.launched = [this](const std::string& id, const std::string& message) {
      launched_.push_back(id + ":" + message);
    };
    callbacks.restored = [this](const std::string& id) { restored_.push_back(id); };
    queue_ = std::make_unique<LaunchChecks>(LaunchQueueEnv{.backend = &backend_, .jobs = &loop_, .poll_interval = 1ms},
                                            std::move(callbacks));
  }
  ~LaunchQueueTest() override {
    backend_.HoldLaunch(false);
    queue_.reset();
    loop_.JoinAll();
  }

  static std::vector<db::Profile> Profiles(std::initializer_list<const char*> ids) {
    std::vector<db::Profile> out;
    for (const char* id : ids) out.push_back(db::Profile{.id = id, .name = id});
    return out;
  }
  bool Shows(std::string_view status) {
    return loop_.RunUntil([&] { return queue_->job && queue_->job->status == status; });
  }
  bool Ended() {
    return loop_.RunUntil([&] { return !queue_->Running(); });
  }

  testing::TestLoop loop_;
  ScriptedBackend backend_;
  std::unique_ptr<LaunchChecks> queue_;
  std::map<std::string, std::string> rows_;
  std::vector<std::string> statuses_;
  std::vector<std::string> launched_;
  std::vector<std::string> restored_;
};

TEST_F(LaunchQueueTest, ACleanCheckLaunchesWithoutAClick) {
  queue_->Run(Profiles({"p", "p"}));
  EXPECT_TRUE(queue_->Running());
  EXPECT_EQ(statuses_, std::vector<std::string>{"p=queued"});
  queue_->Run(Profiles({"q"}));  // ignored while a run exists
  ASSERT_TRUE(Ended());
  EXPECT_EQ(launched_, std::vector<std::string>{"p:"});
  EXPECT_EQ(backend_.Log(), (std::vector<std::string>{"begin p", "get job1", "launch job1"}));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"p=queued", "p=checking", "p=launching", "p=", "p="}));
  EXPECT_FALSE(queue_->job);
  EXPECT_EQ(queue_->queue_label, "");
  queue_->Run({});
  EXPECT_FALSE(queue_->Running());
}

TEST_F(LaunchQueueTest, WarningsWaitForConfirmAndABatchIsLabelled) {
  backend_.Outcomes("a", {View("ready", 1)});
  backend_.Outcomes("b", {View("ready", 2)});
  queue_->Run(Profiles({"a", "b", "a"}));
  EXPECT_EQ(rows_, (std::map<std::string, std::string>{{"a", "queued"}, {"b", "queued"}}));
  ASSERT_TRUE(Shows("ready"));
  EXPECT_EQ(queue_->queue_label, "1 / 2");
  EXPECT_FALSE(backend_.Logged("launch job1"));
  queue_->Decide(kConfirm);
  // The second profile waits for its own confirmation.
  ASSERT_TRUE(
      loop_.RunUntil([&] { return queue_->queue_label == "2 / 2" && queue_->job && queue_->job->status == "ready"; }));
  EXPECT_TRUE(backend_.Logged("launch job1 confirmed"));
  EXPECT_FALSE(backend_.Logged("launch job2 confirmed"));
  queue_->Decide(kConfirm);
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(backend_.Logged("launch job2 confirmed"));
  EXPECT_EQ(launched_, (std::vector<std::string>{"a:", "b:"}));
  EXPECT_TRUE(rows_.empty());
}

TEST_F(LaunchQueueTest, ADoubleConfirmDoesNotAnswerTheNextProfile) {
  backend_.Outcomes("a", {View("ready", 1)});
  backend_.Outcomes("b", {View("ready", 1)});  // e.g. the real-IP WebRTC warning
  queue_->Run(Profiles({"a", "b"}));
  ASSERT_TRUE(Shows("ready"));
  backend_.HoldLaunch(true);
  queue_->Decide(kConfirm);
  ASSERT_TRUE(Shows("launching"));
  queue_->Decide(kConfirm);  // the second click of a double click
  backend_.HoldLaunch(false);
  ASSERT_TRUE(loop_.RunUntil([&] {
    return queue_->queue_label == "2 / 2" && queue_->job && queue_->job->status == "ready" && queue_->AwaitingWord();
  }));
  EXPECT_TRUE(backend_.Logged("launch job1 confirmed"));
  EXPECT_FALSE(backend_.Logged("launch job2 confirmed"));
  EXPECT_EQ(launched_, std::vector<std::string>{"a:"});
  queue_->Decide(kConfirm);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(launched_, (std::vector<std::string>{"a:", "b:"}));
}

TEST_F(LaunchQueueTest, NoLaunchWithoutAClickAfterARestore) {
  backend_.Outcomes("p", {View("ready", 1), View("ready")});
  queue_->Run(Profiles({"p"}));
  ASSERT_TRUE(Shows("ready"));
  queue_->Decide(kRestore);
  ASSERT_TRUE(loop_.RunUntil([&] {
    return restored_.size() == 1 && queue_->job && queue_->job->id == "job2" && queue_->job->status == "ready" &&
           queue_->AwaitingWord();
  }));
  EXPECT_TRUE(queue_->awaiting);
  EXPECT_FALSE(backend_.Logged("launch job2"));
  EXPECT_TRUE(backend_.Logged("restore job1"));
  EXPECT_TRUE(backend_.Logged("cancel job1"));
  queue_->Decide(kConfirm);
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(backend_.Logged("launch job2 confirmed"));
}

TEST_F(LaunchQueueTest, AFailedRestoreShowsItsErrorAndRetryChecksAgain) {
  backend_.Outcomes("p", {View("ready", 1)});
  backend_.restore_error = base::Error::New("恢复未完成，请重新检测后重试");
  queue_->Run(Profiles({"p"}));
  ASSERT_TRUE(Shows("ready"));
  queue_->Decide(kRestore);
  ASSERT_TRUE(Shows("error"));
  EXPECT_EQ(queue_->err, "恢复未完成，请重新检测后重试");
  queue_->Decide(kRetry);
  ASSERT_TRUE(loop_.RunUntil([&] { return queue_->job && queue_->job->id == "job2"; }));
  queue_->Cancel();
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(launched_.empty());
}

TEST_F(LaunchQueueTest, CancelWhileCheckingEndsTheRunAndWhileLaunchingDoesNothing) {
  backend_.Outcomes("a", {View("blocked", 0, 1)});
  queue_->Run(Profiles({"a", "b"}));
  ASSERT_TRUE(Shows("blocked"));
  queue_->Cancel();
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(backend_.Logged("cancel job1"));
  EXPECT_FALSE(backend_.Logged("begin b"));
  EXPECT_TRUE(rows_.empty());

  backend_.HoldLaunch(true);
  queue_->Run(Profiles({"c"}));
  ASSERT_TRUE(Shows("launching"));
  queue_->Cancel();
  backend_.HoldLaunch(false);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(launched_, std::vector<std::string>{"c:"});
}

TEST_F(LaunchQueueTest, ACancelRunAfterTheQueueIsGoneLeavesTheBackEndAlone) {
  loop_.manual = true;  // the cancel's background work waits for the test
  backend_.Outcomes("a", {View("blocked", 0, 1)});
  queue_->Run(Profiles({"a"}));
  ASSERT_TRUE(Shows("blocked"));
  queue_->Cancel();
  ASSERT_TRUE(Ended());
  ASSERT_EQ(loop_.Kept(), 1u);
  const auto cancels = [&] {
    const auto log = backend_.Log();
    return std::count(log.begin(), log.end(), "cancel job1");
  };
  EXPECT_EQ(cancels(), 1) << "the worker's own cancel";
  // The page and its back end go first; the queued cancel runs later.
  queue_.reset();
  loop_.RunKept()();
  EXPECT_EQ(cancels(), 1);
}

TEST_F(LaunchQueueTest, ALaunchErrorWithTheBrowserRunningSkipsTheRest) {
  backend_.LaunchFails(base::Error::New("relay slow"));
  backend_.running.insert("a");
  queue_->Run(Profiles({"a", "b"}));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(launched_, std::vector<std::string>{"a:relay slow"});
  EXPECT_FALSE(backend_.Logged("begin b"));
  EXPECT_TRUE(rows_.empty());
}

TEST_F(LaunchQueueTest, AnExpiredCheckFailsItsLaunchAndCheckAgainStartsAfresh) {
  backend_.Outcomes("p", {View("ready", 1)});
  backend_.LaunchFails(base::Error::New("启动诊断尚未通过、已取消或已使用，请重新检测"));
  queue_->Run(Profiles({"p"}));
  ASSERT_TRUE(Shows("ready"));
  queue_->Decide(kConfirm);
  ASSERT_TRUE(Shows("error"));
  EXPECT_EQ(queue_->err, "启动诊断尚未通过、已取消或已使用，请重新检测");
  EXPECT_TRUE(queue_->launch_failed);
  EXPECT_TRUE(launched_.empty());
  queue_->Decide(kRetry);
  ASSERT_TRUE(
      loop_.RunUntil([&] { return queue_->job && queue_->job->id == "job2" && queue_->job->status == "ready"; }));
  EXPECT_FALSE(queue_->launch_failed);
  queue_->Decide(kConfirm);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(launched_, std::vector<std::string>{"p:"});
}

TEST_F(LaunchQueueTest, BeginErrorsAndForeignCancels) {
  backend_.begin_error = base::Error::New("启动诊断任务过多，请稍后重试");
  queue_->Run(Profiles({"p"}));
  ASSERT_TRUE(loop_.RunUntil([&] { return !queue_->err.empty(); }));
  EXPECT_FALSE(queue_->job);
  EXPECT_EQ(queue_->err, "启动诊断任务过多，请稍后重试");
  EXPECT_FALSE(queue_->launch_failed);
  queue_->Decide(kCancel);
  ASSERT_TRUE(Ended());

  backend_.begin_error = {};
  backend_.Outcomes("q", {View("cancelled")});
  queue_->Run(Profiles({"q", "r"}));
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(backend_.Logged("begin r"));
  EXPECT_TRUE(launched_.empty());
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
