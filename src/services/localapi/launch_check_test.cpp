// The REST pre-launch check: a private job driven to its end within one
// call and never left in the service's table.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/errors.h"
#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/localapi/backend.h"
#include "services/profile_launch_check.h"
#include "services/profile_launch_checks.h"
#include "services/services_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

using namespace std::chrono_literals;

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Six stages that pass unless told otherwise; the second may wait for a gate.
class Source final : public LaunchCheckSource {
 public:
  std::array<LaunchCheckStageBody, kLaunchCheckStageCount> Stages() override {
    std::array<LaunchCheckStageBody, kLaunchCheckStageCount> bodies;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      bodies[i] = [this, i](const base::Context::Ptr&, LaunchCheckRun& run) {
        if (i == 0) {
          run.snapshot = std::make_shared<ProfileLaunchSnapshot>(*Snapshot(run.profile_id));
          ++checks;
        }
        if (i == 1 && gate) gate->Wait();
        if (i == 2 && !third.empty()) return LaunchCheckStatus{third, "第三项"};
        return LaunchCheckStatus{"passed", "通过"};
      };
    }
    return bodies;
  }
  base::Result<ProfileLaunchSnapshot> Snapshot(std::string_view profile_id) override {
    ProfileLaunchSnapshot snapshot;
    snapshot.Profile.id = profile_id;
    return snapshot;
  }
  base::Result<LaunchSnapshotDigest> Digest(const ProfileLaunchSnapshot&) override { return LaunchSnapshotDigest{}; }
  LaunchRestoreOffer RestoreAvailability(const ProfileLaunchSnapshot&, const std::optional<db::ProxyGeo>&) override {
    return {};
  }
  base::Error RestoreFingerprint(const ProfileLaunchSnapshot&, const std::optional<db::ProxyGeo>&) override {
    return {};
  }

  std::string third;  // the third stage's status, "passed" when empty
  std::shared_ptr<Gate> gate;
  std::atomic<int> checks{0};
};

class Launcher final : public ProfileLauncher {
 public:
  base::Error LaunchLocked(const db::Profile&) override { return base::Error::New("unchecked"); }
  base::Error LaunchCheckedLocked(const db::Profile& profile, const std::optional<db::ProxyGeo>&,
                                  std::span<const std::string>) override {
    launched.push_back(profile.id);
    return {};
  }
  std::vector<std::string> launched;
};

class LocalAPILaunchCheckTest : public ::testing::Test {
 protected:
  LocalAPILaunchCheckTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser_ = std::make_unique<BrowserService>(
        *db_, dir_.path(),
        BrowserService::Options{.runtime = runtime_, .launcher = launcher_, .launch_checks = source_});
    EXPECT_FALSE(browser_->ServiceStartup(nullptr));
    profile_ = db::Profile{.name = "one", .kernel_family = "larkspire"};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(profile_).ok());
  }
  ~LocalAPILaunchCheckTest() override {
    if (source_->gate) source_->gate->Open();
    (void)browser_->ServiceShutdown();
    browser_.reset();
    (void)db_->Close();
  }

  base::Result<api::ProfileLaunchCheck> Check(const base::Context::Ptr& ctx = base::Context::Background()) {
    return LocalAPICheckProfileLaunch(*browser_, wait_, ctx, profile_.id);
  }
  base::Error Launch(const base::Context::Ptr& ctx = base::Context::Background()) {
    return LocalAPILaunchCheckedProfile(*browser_, wait_, ctx, profile_.id);
  }
  // Waits until the service holds `n` jobs.
  void WaitForJobs(std::size_t n) {
    while (browser_->ProfileLaunchCheckJobs() != n) std::this_thread::sleep_for(1ms);
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<testing::FakeRuntime> runtime_ = std::make_shared<testing::FakeRuntime>();
  std::shared_ptr<Source> source_ = std::make_shared<Source>();
  std::shared_ptr<Launcher> launcher_ = std::make_shared<Launcher>();
  std::unique_ptr<BrowserService> browser_;
  LaunchCheckWaitOptions wait_;
  db::Profile profile_;
};

TEST_F(LocalAPILaunchCheckTest, AReportWhateverTheCheckFound) {
  struct Case {
    std::string third;
    std::string status;
    int warnings;
    int errors;
    bool can_launch;
  };
  const Case cases[] = {
      {"", "ready", 0, 0, true},
      {"warning", "ready", 1, 0, false},
      {"error", "blocked", 0, 1, false},
  };
  for (const auto& c : cases) {
    source_->third = c.third;
    auto report = Check();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->profile_id, profile_.id);
    EXPECT_EQ(report->status, c.status) << c.third;
    EXPECT_EQ(report->total, 6);
    ASSERT_EQ(report->checks.size(), 6u);
    EXPECT_EQ(report->checks[0].id, "profile");
    EXPECT_EQ(report->warning_count, c.warnings) << c.third;
    EXPECT_EQ(report->error_count, c.errors) << c.third;
    EXPECT_EQ(report->can_launch, c.can_launch) << c.third;
    EXPECT_EQ(browser_->ProfileLaunchCheckJobs(), 0u) << c.third;
  }
  EXPECT_TRUE(launcher_->launched.empty());
}

TEST_F(LocalAPILaunchCheckTest, ALaunchOnlyOfAReadyCheckWithoutWarnings) {
  struct Case {
    std::string third;
    int status;  // 0: launched
    std::string code;
    std::string report_status;
  };
  const Case cases[] = {
      {"warning", 409, "launch_check_warning", "ready"},
      {"error", 422, "launch_check_failed", "blocked"},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    source_->third = c.third;
    base::Error err = Launch();
    EXPECT_EQ(browser_->ProfileLaunchCheckJobs(), 0u) << c.third;
    if (c.status == 0) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    auto refused = api::FindProfileLaunchCheckError(err);
    ASSERT_TRUE(refused) << c.third << ": " << err.message();
    EXPECT_EQ(refused->Failure.Status, c.status);
    EXPECT_EQ(refused->Failure.Code, c.code);
    EXPECT_EQ(refused->Check.status, c.report_status);
    EXPECT_FALSE(refused->Check.can_launch);
  }
  EXPECT_EQ(launcher_->launched, std::vector<std::string>{profile_.id});

  // A running profile is launched already: no check starts.
  const int checks = source_->checks.load();
  runtime_->Run(profile_.id);
  EXPECT_FALSE(Launch());
  EXPECT_EQ(source_->checks.load(), checks);
  EXPECT_EQ(launcher_->launched.size(), 1u);
}

TEST_F(LocalAPILaunchCheckTest, RefusalsOfTheJobStartCarryNoReport) {
  EXPECT_TRUE(
      LocalAPICheckProfileLaunch(*browser_, wait_, base::Context::Background(), "nope").error().Is(db::ErrNotFound));
  source_->gate = std::make_shared<Gate>();
  std::vector<std::string> held;
  for (std::size_t i = 0; i < kLaunchCheckJobLimit; ++i) {
    auto job = browser_->BeginProfileLaunchCheck(profile_.id, false);
    ASSERT_TRUE(job) << job.error().message();
    held.push_back(job->id);
  }
  for (base::Error err : {Check().error(), Launch()}) {
    EXPECT_FALSE(api::FindProfileLaunchCheckError(err));
    auto failure = api::FindAPIError(err);
    ASSERT_TRUE(failure) << err.message();
    EXPECT_EQ(failure->Status, 429);
    EXPECT_EQ(failure->Code, "launch_check_limit");
  }
  source_->gate->Open();
  for (const auto& id : held) browser_->DiscardProfileLaunchCheck(id);
  EXPECT_EQ(browser_->ProfileLaunchCheckJobs(), 0u);
}

TEST_F(LocalAPILaunchCheckTest, AChecksStillRunningAfterThirtySecondsTimesOut) {
  source_->gate = std::make_shared<Gate>();
  std::atomic<int> reads{0};
  const auto start = std::chrono::steady_clock::now();
  wait_.now = [&] { return start + reads++ * 10s; };
  auto report = Check();
  ASSERT_FALSE(report);
  auto refused = api::FindProfileLaunchCheckError(report.error());
  ASSERT_TRUE(refused) << report.error().message();
  EXPECT_EQ(refused->Failure.Status, 504);
  EXPECT_EQ(refused->Failure.Code, "launch_check_timeout");
  EXPECT_EQ(refused->Check.status, "error");
  EXPECT_EQ(refused->Check.message, "Browser launch checks timed out; retry the checks");
  EXPECT_EQ(reads.load(), 4);  // the start, then three polls of 10 s
  EXPECT_EQ(browser_->ProfileLaunchCheckJobs(), 0u);
}

TEST_F(LocalAPILaunchCheckTest, TheCallerOrTheServiceEndingEndsTheWait) {
  source_->gate = std::make_shared<Gate>();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    WaitForJobs(1);
    ctx->Cancel();
  });
  base::Error err = Launch(ctx);
  canceller.join();
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.message();
  EXPECT_EQ(browser_->ProfileLaunchCheckJobs(), 0u);
  EXPECT_TRUE(Check(ctx).error().Is(base::ErrCanceled));

  std::thread shutdown([&] {
    WaitForJobs(1);
    (void)browser_->ServiceShutdown();
  });
  auto report = Check();
  shutdown.join();
  ASSERT_FALSE(report);
  auto failure = api::FindAPIError(report.error());
  ASSERT_TRUE(failure) << report.error().message();
  EXPECT_EQ(failure->Status, 503);
  EXPECT_EQ(failure->Message, "Browser services are shutting down");
  EXPECT_EQ(browser_->ProfileLaunchCheckJobs(), 0u);
}

TEST(LocalAPILaunchCheckErrors, MappedFailuresCarryTheReportWhenThereIsOne) {
  ProfileLaunchCheck view{.profile_id = "p", .status = "checking", .completed = 2, .total = 6};
  struct Case {
    base::Error err;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {ErrLaunchCheckChanged, 409, "launch_check_changed"},     {ErrLaunchCheckTimeout, 504, "launch_check_timeout"},
      {base::ErrDeadlineExceeded, 504, "launch_check_timeout"}, {ErrLaunchCheckBusy, 409, "launch_check_busy"},
      {ErrLaunchCheckLimit, 429, "launch_check_limit"},
  };
  for (const auto& c : cases) {
    const base::Error wrapped = base::Wrap(c.err, "check");
    base::Error plain = LocalAPILaunchCheckError(wrapped, nullptr);
    EXPECT_FALSE(api::FindProfileLaunchCheckError(plain));
    EXPECT_EQ(api::FindAPIError(plain)->Code, c.code);
    auto with = api::FindProfileLaunchCheckError(LocalAPILaunchCheckError(wrapped, &view));
    ASSERT_TRUE(with) << c.code;
    EXPECT_EQ(with->Failure.Status, c.status);
    EXPECT_EQ(with->Check.status, "error");
    EXPECT_EQ(with->Check.completed, 2);
    EXPECT_EQ(with->Check.message, with->Failure.Message);
  }
  const base::Error other = base::Error::New("launch failed");
  for (const base::Error& kept : {base::ErrCanceled, other}) {
    EXPECT_TRUE(LocalAPILaunchCheckError(kept, &view) == kept) << kept.message();
  }
}

}  // namespace
}  // namespace wrenmoor::services::localapi
