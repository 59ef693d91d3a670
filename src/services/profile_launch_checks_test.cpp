#include "services/profile_launch_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sha256.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

using namespace std::chrono_literals;
using Clock = base::Context::Clock;

// Opened once; a waiter also gives up when its context ends.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait(const base::Context::Ptr& ctx = nullptr) {
    std::unique_lock lock(mu_);
    while (!open_ && !(ctx && ctx->Done())) cv_.wait_for(lock, 2ms);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The stages, snapshot and digest as a test scripts them. The snapshot's
// `Runtime` text stands for everything a launch depends on.
class ScriptedSource final : public LaunchCheckSource {
 public:
  ScriptedSource() {
    for (std::size_t i = 0; i < kLaunchCheckStageCount; ++i) {
      bodies[i] = [](const base::Context::Ptr&, LaunchCheckRun&) { return LaunchCheckStatus{"passed", "通过"}; };
    }
    bodies[0] = [this](const base::Context::Ptr&, LaunchCheckRun& run) {
      auto snapshot = Snapshot(run.profile_id);
      if (!snapshot.has_value()) return LaunchCheckStatus{"error", snapshot.error().message()};
      run.snapshot = std::make_shared<ProfileLaunchSnapshot>(std::move(*snapshot));
      return LaunchCheckStatus{"passed", "环境与数据目录正常"};
    };
    bodies[3] = [](const base::Context::Ptr&, LaunchCheckRun& run) {
      if (run.blocked) return LaunchCheckStatus{"skipped", "请先修复前面的异常"};
      run.geo = db::ProxyGeo{.IP = "203.0.113.7", .CountryCode = "US"};
      return LaunchCheckStatus{"passed", "网络正常"};
    };
  }

  std::array<LaunchCheckStageBody, kLaunchCheckStageCount> Stages() override {
    std::lock_guard lock(mu_);
    return bodies;
  }
  base::Result<ProfileLaunchSnapshot> Snapshot(std::string_view profile_id) override {
    std::function<void()> hook;
    ProfileLaunchSnapshot snapshot;
    {
      std::lock_guard lock(mu_);
      hook = on_snapshot;
      snapshot = base;
    }
    if (hook) hook();
    snapshot.Profile.id = profile_id;
    snapshot.Runtime = version.load() == 0 ? "v0" : "v" + std::to_string(version.load());
    return snapshot;
  }
  base::Result<LaunchSnapshotDigest> Digest(const ProfileLaunchSnapshot& snapshot) override {
    if (fail_digest) return base::Fail(base::Error::New("encode"));
    const std::string hex = base::Sha256Hex(snapshot.Profile.id + "|" + snapshot.Runtime);
    LaunchSnapshotDigest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(hex[i]);
    return digest;
  }
  LaunchRestoreOffer RestoreAvailability(const ProfileLaunchSnapshot&, const std::optional<db::ProxyGeo>&) override {
    return {true, "可以恢复上次的指纹"};
  }
  base::Error RestoreFingerprint(const ProfileLaunchSnapshot&, const std::optional<db::ProxyGeo>&) override {
    return {};
  }

  void SetBody(std::size_t index, LaunchCheckStageBody body) {
    std::lock_guard lock(mu_);
    bodies[index] = std::move(body);
  }
  void SetSnapshotHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_snapshot = std::move(hook);
  }
  void SetBase(ProfileLaunchSnapshot snapshot) {
    std::lock_guard lock(mu_);
    base = std::move(snapshot);
  }

  std::atomic<int> version{0};
  std::atomic<bool> fail_digest{false};

 private:
  std::mutex mu_;
  std::array<LaunchCheckStageBody, kLaunchCheckStageCount> bodies;
  std::function<void()> on_snapshot;
  ProfileLaunchSnapshot base;
};

struct LaunchCall {
  std::string profile_id;
  std::optional<db::ProxyGeo> location;
  std::vector<std::string> camera_paths;
};

class RecordingLauncher final : public ProfileLauncher {
 public:
  base::Error LaunchLocked(const db::Profile&) override { return base::Error::New("unchecked launch"); }
  base::Error LaunchCheckedLocked(const db::Profile& profile, const std::optional<db::ProxyGeo>& location,
                                  std::span<const std::string> camera_paths) override {
    std::shared_ptr<Latch> hold;
    base::Error result;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({profile.id, location, {camera_paths.begin(), camera_paths.end()}});
      hold = hold_;
      result = result_;
      cv_.notify_all();
    }
    if (hold) hold->Wait();
    return result;
  }
  std::vector<LaunchCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }
  void Hold(std::shared_ptr<Latch> latch) {
    std::lock_guard lock(mu_);
    hold_ = std::move(latch);
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    result_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LaunchCall> calls_;
  std::shared_ptr<Latch> hold_;
  base::Error result_;
};

class LaunchChecksTest : public ::testing::Test {
 public:
  LaunchChecksTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    MakeService(30s);
    profile_ = Created("one");
  }
  ~LaunchChecksTest() override {
    service_.reset();
    (void)db_->Close();
  }

  void MakeService(Clock::duration deadline) {
    service_.reset();
    service_ = std::make_unique<BrowserService>(
        *db_, dir_.path(),
        BrowserService::Options{.runtime = runtime_,
                                .launcher = launcher_,
                                .launch_checks = source_,
                                .launch_check_clock = [this] { return start_ + elapsed_ms_.load() * 1ms; },
                                .launch_check_deadline = deadline});
  }
  db::Profile Created(const std::string& name) {
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p;
  }
  void Advance(std::chrono::milliseconds by) { elapsed_ms_ += by.count(); }

  std::string Begin(const std::string& profile_id, bool shared = true) {
    auto view = service_->BeginProfileLaunchCheck(profile_id, shared);
    EXPECT_TRUE(view.has_value()) << view.error().message();
    return view.has_value() ? view->id : "";
  }
  ProfileLaunchCheck View(const std::string& id) {
    auto view = service_->GetProfileLaunchCheck(id);
    EXPECT_TRUE(view.has_value()) << view.error().message();
    return view.has_value() ? *view : ProfileLaunchCheck{};
  }
  // The view once the task no longer checks.
  ProfileLaunchCheck Finished(const std::string& id) {
    for (int i = 0; i < 20000; ++i) {
      ProfileLaunchCheck view = View(id);
      if (view.status != "checking") return view;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "job " << id << " still checking";
    return {};
  }
  void WaitForStage(const std::string& id, std::size_t index, const std::string& status) {
    for (int i = 0; i < 20000; ++i) {
      if (View(id).checks[index].status == status) return;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "stage " << index << " never " << status;
  }
  std::string Ready(const std::string& profile_id, bool shared = true) {
    const std::string id = Begin(profile_id, shared);
    EXPECT_EQ(Finished(id).status, "ready");
    return id;
  }
  std::vector<std::string> Statuses(const ProfileLaunchCheck& view) {
    std::vector<std::string> out;
    for (const auto& item : view.checks) out.push_back(item.status);
    return out;
  }
  // Keeps every new job checking in its second stage until opened.
  std::shared_ptr<Latch> HoldSecondStage() {
    auto latch = std::make_shared<Latch>();
    source_->SetBody(1, [latch](const base::Context::Ptr& ctx, LaunchCheckRun&) {
      latch->Wait(ctx);
      return LaunchCheckStatus{"passed", "通过"};
    });
    return latch;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<testing::FakeRuntime> runtime_ = std::make_shared<testing::FakeRuntime>();
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  const Clock::time_point start_ = Clock::now();
  std::atomic<std::int64_t> elapsed_ms_{0};
  std::unique_ptr<BrowserService> service_;
  db::Profile profile_;
};

TEST_F(LaunchChecksTest, AReadyCheckLaunchesOnceWithWhatItFound) {
  source_->SetBase(ProfileLaunchSnapshot{.ResolvedFFmpegPath = "/opt/ffmpeg"});
  const std::string id = Begin(profile_.id);
  const ProfileLaunchCheck view = Finished(id);
  EXPECT_EQ(view.status, "ready");
  EXPECT_EQ(view.profile_name, "one");
  EXPECT_EQ(view.display_id, profile_.display_id);
  EXPECT_EQ(view.total, 6);
  EXPECT_EQ(view.completed, 6);
  EXPECT_EQ(Statuses(view), std::vector<std::string>(6, "passed"));
  EXPECT_EQ(view.checks[4].id, "locale");
  EXPECT_EQ(view.checks[4].title, "地区与出口匹配");
  EXPECT_TRUE(view.can_restore_fingerprint);
  EXPECT_EQ(view.restore_fingerprint_reason, "可以恢复上次的指纹");
  ASSERT_TRUE(view.checks[0].message_i18n);
  EXPECT_EQ(view.checks[0].message_i18n->Text, "环境与数据目录正常");

  ASSERT_TRUE(service_->LaunchCheckedProfile(id, false).ok());
  const auto calls = launcher_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].profile_id, profile_.id);
  ASSERT_TRUE(calls[0].location);
  EXPECT_EQ(calls[0].location->IP, "203.0.113.7");
  EXPECT_EQ(calls[0].camera_paths, std::vector<std::string>{"/opt/ffmpeg"});
  EXPECT_EQ(View(id).status, "launched");

  auto again = service_->LaunchCheckedProfile(id, false);
  EXPECT_EQ(again.message(), "启动诊断尚未通过、已取消或已使用，请重新检测");
  EXPECT_TRUE(again.Is(ErrLaunchCheckChanged));
  EXPECT_EQ(launcher_->Calls().size(), 1u);

  auto unknown = service_->LaunchCheckedProfile("nope", false);
  EXPECT_EQ(unknown.message(), "启动诊断不存在，请重新检测");
  EXPECT_TRUE(unknown.Is(ErrLaunchCheckChanged));
  EXPECT_EQ(service_->GetProfileLaunchCheck("nope").error().message(), "启动诊断不存在，请重新检测");
}

TEST_F(LaunchChecksTest, TheViewEncodesWithItsTranslationsOnlyWhereThereIsText) {
  auto view = service_->BeginProfileLaunchCheck(profile_.id);
  ASSERT_TRUE(view.has_value());
  const std::string json = jsonutil::Encode(*view);
  EXPECT_NE(json.find(R"("checks":[{"id":"profile","title":"环境与数据目录","status":"pending","message":""})"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"error_i18n\""), std::string::npos);
  EXPECT_NE(json.find(R"("restore_fingerprint_reason_i18n":{"text":"请先完成启动诊断","translations":{"en":)"
                      R"("Complete the launch check first","zh-cn":"请先完成启动诊断"}})"),
            std::string::npos)
      << json;
}

TEST_F(LaunchChecksTest, SharedBeginsJoinAndReplaceSharedJobsOnly) {
  auto latch = HoldSecondStage();
  const std::string shared = Begin(profile_.id);
  EXPECT_EQ(Begin(profile_.id), shared);  // joined while checking
  const std::string private_job = Begin(profile_.id, false);
  EXPECT_NE(private_job, shared);
  EXPECT_NE(Begin(profile_.id, false), private_job);  // private jobs are never joined
  latch->Open();
  ASSERT_EQ(Finished(shared).status, "ready");
  ASSERT_EQ(Finished(private_job).status, "ready");

  const std::string replacement = Begin(profile_.id);  // cancels the ready shared job
  EXPECT_NE(replacement, shared);
  EXPECT_EQ(View(shared).status, "cancelled");
  EXPECT_EQ(Statuses(View(shared)), std::vector<std::string>(6, "passed"));
  EXPECT_EQ(View(private_job).status, "ready");
  ASSERT_EQ(Finished(replacement).status, "ready");

  Begin(profile_.id, false);  // a private begin leaves the shared job alone
  EXPECT_EQ(View(replacement).status, "ready");

  // Another profile's jobs are its own.
  const db::Profile other = Created("two");
  EXPECT_NE(Begin(other.id), replacement);
  EXPECT_EQ(View(replacement).status, "ready");
}

TEST_F(LaunchChecksTest, EveryBeginWaitsWhileTheProfileLaunches) {
  const std::string id = Ready(profile_.id);
  auto hold = std::make_shared<Latch>();
  launcher_->Hold(hold);
  std::thread gate([&] { EXPECT_TRUE(service_->LaunchCheckedProfile(id, false).ok()); });
  launcher_->WaitForCalls(1);
  EXPECT_EQ(View(id).status, "launching");
  EXPECT_EQ(service_->BeginProfileLaunchCheck(profile_.id).error(), ErrLaunchCheckBusy);
  EXPECT_EQ(service_->BeginProfileLaunchCheck(profile_.id, false).error(), ErrLaunchCheckBusy);
  EXPECT_EQ(service_->CancelProfileLaunchCheck(id).message(), "浏览器已经开始启动或正在恢复指纹，无法取消诊断");
  EXPECT_EQ(service_->LaunchCheckedProfile(id, false).message(), "启动诊断尚未通过、已取消或已使用，请重新检测");
  hold->Open();
  gate.join();
  EXPECT_EQ(View(id).status, "launched");
  EXPECT_EQ(service_->CancelProfileLaunchCheck(id).message(), "浏览器已经开始启动或正在恢复指纹，无法取消诊断");
  EXPECT_TRUE(service_->BeginProfileLaunchCheck(profile_.id).has_value());
}

TEST_F(LaunchChecksTest, AReadyJobExpiresAfterTwoMinutes) {
  const std::string id = Ready(profile_.id);
  Advance(120s);
  EXPECT_EQ(View(id).status, "ready");
  Advance(1s);
  const ProfileLaunchCheck view = View(id);
  EXPECT_EQ(view.status, "error");
  EXPECT_EQ(view.error, "启动诊断已过期，请重新检测");
  ASSERT_TRUE(view.error_i18n);
  EXPECT_FALSE(view.can_restore_fingerprint);
  EXPECT_EQ(view.restore_fingerprint_reason, "启动诊断已过期，请重新检测后恢复");
  auto err = service_->LaunchCheckedProfile(id, false);
  EXPECT_EQ(err.message(), "启动诊断尚未通过、已取消或已使用，请重新检测");
  EXPECT_TRUE(err.Is(ErrLaunchCheckChanged));
  EXPECT_TRUE(launcher_->Calls().empty());
}

TEST_F(LaunchChecksTest, TheGateRefusesWhatChangedSinceTheCheck) {
  struct Case {
    std::string name;
    std::function<void(LaunchChecksTest&)> change;
    std::string message;
    base::Error cause;
  };
  const std::vector<Case> cases = {
      {"inputs changed", [](LaunchChecksTest& t) { t.source_->version = 1; }, ErrLaunchCheckChanged.message(),
       ErrLaunchCheckChanged},
      {"past two minutes while waiting for the kernel lock",
       [](LaunchChecksTest& t) { t.source_->SetSnapshotHook([&t] { t.Advance(121s); }); },
       ErrLaunchCheckChanged.message(), ErrLaunchCheckChanged},
      {"digest fails", [](LaunchChecksTest& t) { t.source_->fail_digest = true; }, "encode", {}},
      {"already running",
       [](LaunchChecksTest& t) { t.runtime_->Run(t.profile_.id); },
       "环境已在运行，不能重复启动",
       {}},
      {"service shut down", [](LaunchChecksTest& t) { (void)t.service_->ServiceShutdown(); },
       "应用正在关闭，无法启动浏览器", base::ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeService(30s);
    source_->version = 0;
    source_->fail_digest = false;
    source_->SetSnapshotHook(nullptr);
    (void)runtime_->Stop(profile_.id);
    const std::string id = Ready(profile_.id);
    c.change(*this);
    auto err = service_->LaunchCheckedProfile(id, false);
    EXPECT_EQ(err.message(), c.message);
    if (c.cause) {
      EXPECT_TRUE(err.Is(c.cause));
    }
    const ProfileLaunchCheck view = View(id);
    EXPECT_EQ(view.status, "error");
    EXPECT_EQ(view.error, c.message);
    EXPECT_TRUE(launcher_->Calls().empty());
  }
}

TEST_F(LaunchChecksTest, ACallerWhoseContextEndedLaunchesNothing) {
  const std::string id = Ready(profile_.id);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  EXPECT_EQ(service_->LaunchCheckedProfile(id, false, ctx), base::ErrCanceled);
  EXPECT_EQ(View(id).status, "ready");
  EXPECT_TRUE(launcher_->Calls().empty());
}

TEST_F(LaunchChecksTest, WarningsNeedConfirmation) {
  source_->SetBody(2, [](const base::Context::Ptr&, LaunchCheckRun&) {
    return LaunchCheckStatus{"warning", "指纹配置与上次成功启动不同：时区"};
  });
  const std::string id = Ready(profile_.id);
  const ProfileLaunchCheck view = View(id);
  EXPECT_EQ(view.warning_count, 1);
  EXPECT_EQ(view.error_count, 0);
  EXPECT_EQ(service_->LaunchCheckedProfile(id, false).message(), "诊断发现提醒项，请确认后再启动");
  EXPECT_EQ(View(id).status, "ready");
  EXPECT_TRUE(service_->LaunchCheckedProfile(id, true).ok());
  EXPECT_EQ(View(id).status, "launched");
}

TEST_F(LaunchChecksTest, AFailedLaunchKeepsItsCauseAndHidesCredentials) {
  source_->SetBase(ProfileLaunchSnapshot{.Proxy = db::Proxy{.Username = "alice", .Password = "s3cret-pw"}});
  const std::string id = Ready(profile_.id);
  const base::Error cause =
      base::Error::New("relay refused alice with s3cret-pw via socks5://alice:s3cret-pw@10.0.0.1");
  launcher_->Fail(cause);
  auto err = service_->LaunchCheckedProfile(id, false);
  const std::string shown = "relay refused [已隐藏] with [已隐藏] via [代理地址已隐藏]@10.0.0.1";
  EXPECT_EQ(err.message(), shown);
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(View(id).status, "error");
  EXPECT_EQ(View(id).error, shown);
}

TEST_F(LaunchChecksTest, AStageErrorBlocksTheJob) {
  source_->SetBody(0, [](const base::Context::Ptr&, LaunchCheckRun&) {
    return LaunchCheckStatus{"error", "关联代理不存在，请重新选择代理 http://bob:pw@proxy.example:8080"};
  });
  for (std::size_t i = 1; i < 3; ++i) {
    source_->SetBody(i, [](const base::Context::Ptr&, LaunchCheckRun& run) {
      return run.snapshot ? LaunchCheckStatus{"passed", "通过"} : LaunchCheckStatus{"skipped", "请先修复环境配置"};
    });
  }
  for (std::size_t i = 3; i < 6; ++i) {
    source_->SetBody(i, [](const base::Context::Ptr&, LaunchCheckRun& run) {
      return run.blocked ? LaunchCheckStatus{"skipped", "请先修复前面的异常"} : LaunchCheckStatus{"passed", "通过"};
    });
  }
  const ProfileLaunchCheck view = Finished(Begin(profile_.id));
  EXPECT_EQ(view.status, "blocked");
  EXPECT_EQ(view.error_count, 1);
  EXPECT_EQ(view.completed, 6);
  EXPECT_EQ(Statuses(view), (std::vector<std::string>{"error", "skipped", "skipped", "skipped", "skipped", "skipped"}));
  EXPECT_EQ(view.checks[0].message, "关联代理不存在，请重新选择代理 [代理地址已隐藏]@proxy.example:8080");
  EXPECT_EQ(view.checks[1].message, "请先修复环境配置");
  EXPECT_EQ(view.checks[5].message, "请先修复前面的异常");
  EXPECT_FALSE(view.can_restore_fingerprint);
  EXPECT_EQ(view.restore_fingerprint_reason, "请先修复阻止启动的异常并重新检测");
  EXPECT_TRUE(service_->LaunchCheckedProfile(view.id, true).Is(ErrLaunchCheckChanged));
}

TEST_F(LaunchChecksTest, ADigestThatCannotBeTakenEndsTheJobInError) {
  source_->fail_digest = true;
  const ProfileLaunchCheck view = Finished(Begin(profile_.id));
  EXPECT_EQ(view.status, "error");
  EXPECT_EQ(view.error, "无法核验环境配置，请重新检测");
}

TEST_F(LaunchChecksTest, CancellingSkipsOnlyUnfinishedStages) {
  auto latch = HoldSecondStage();
  const std::string id = Begin(profile_.id);
  WaitForStage(id, 1, "checking");
  EXPECT_EQ(service_->CancelProfileLaunchCheck("nope").message(), "启动诊断不存在");
  ASSERT_TRUE(service_->CancelProfileLaunchCheck(id).ok());
  const ProfileLaunchCheck view = View(id);
  EXPECT_EQ(view.status, "cancelled");
  EXPECT_EQ(Statuses(view),
            (std::vector<std::string>{"passed", "skipped", "skipped", "skipped", "skipped", "skipped"}));
  EXPECT_EQ(view.checks[0].message, "环境与数据目录正常");
  EXPECT_EQ(view.checks[1].message, "检测已取消");
  EXPECT_EQ(view.restore_fingerprint_reason, "请先完成启动诊断");
  latch->Open();
}

TEST_F(LaunchChecksTest, ADeadlineReachedMidStageSkipsThatStage) {
  // Long enough for the first stages to finish on a busy machine.
  MakeService(2s);
  source_->SetBody(3, [](const base::Context::Ptr& ctx, LaunchCheckRun&) {
    ctx->SleepUntil(Clock::time_point::max());  // a probe that waits for its context
    return LaunchCheckStatus{"warning", "未能验证网络出口，请检查连接后决定是否继续：context deadline exceeded"};
  });
  const ProfileLaunchCheck view = Finished(Begin(profile_.id));
  EXPECT_EQ(view.status, "error");
  EXPECT_EQ(view.error, "启动诊断超时，请检查网络后重试");
  EXPECT_EQ(Statuses(view), (std::vector<std::string>{"passed", "passed", "passed", "skipped", "skipped", "skipped"}));
  EXPECT_EQ(view.checks[3].message, "检测已取消");
  EXPECT_EQ(view.completed, 3);
  auto err = service_->LaunchCheckedProfile(view.id, true);
  EXPECT_TRUE(err.Is(ErrLaunchCheckTimeout));
}

TEST_F(LaunchChecksTest, ShuttingDownCancelsRunningJobs) {
  ASSERT_TRUE(service_->ServiceStartup(base::Context::Background()).ok());
  source_->SetBody(3, [](const base::Context::Ptr& ctx, LaunchCheckRun&) {
    ctx->SleepUntil(Clock::time_point::max());
    return LaunchCheckStatus{"passed", "通过"};
  });
  const std::string id = Begin(profile_.id);
  EXPECT_TRUE(service_->ServiceShutdown().ok());
  const ProfileLaunchCheck view = Finished(id);
  EXPECT_EQ(view.status, "cancelled");
  EXPECT_EQ(view.checks[3].status, "skipped");
}

TEST_F(LaunchChecksTest, BeginRefusals) {
  EXPECT_EQ(service_->BeginProfileLaunchCheck("missing").error(), db::ErrNotFound);
  db::Profile foreign{.name = "foreign", .kernel_family = "otherkernel"};
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(foreign).ok());
  EXPECT_TRUE(service_->BeginProfileLaunchCheck(foreign.id).error().Is(chromium::ErrUnknownKernel));
}

// The table holds 64 jobs; a begin first drops finished jobs older than two
// minutes, then, when still full, the oldest finished one.
TEST_F(LaunchChecksTest, PruningAtTheLimit) {
  struct Case {
    std::string name;
    int ready, cancelled;  // the rest of the 64 stay checking
    std::chrono::seconds age;
    bool begins;
  };
  const std::vector<Case> cases = {
      {"all checking", 0, 0, 0s, false},
      {"checking and young ready", 40, 0, 0s, false},
      {"all ready, two minutes old", 64, 0, 120s, false},
      {"some finished, young", 30, 4, 10s, true},
      {"ready past two minutes expire and go", 64, 0, 122s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeService(30s);
    source_->SetBody(1, [](const base::Context::Ptr&, LaunchCheckRun&) { return LaunchCheckStatus{"passed", "通过"}; });
    std::vector<std::string> finished;
    const std::int64_t first = elapsed_ms_;
    for (int i = 0; i < c.ready + c.cancelled; ++i) {
      finished.push_back(Begin(profile_.id, false));
      Advance(1ms);
    }
    for (const auto& id : finished) ASSERT_EQ(Finished(id).status, "ready");
    for (int i = 0; i < c.cancelled; ++i) ASSERT_TRUE(service_->CancelProfileLaunchCheck(finished[i]).ok());
    auto latch = HoldSecondStage();
    for (int i = c.ready + c.cancelled; i < 64; ++i) Begin(profile_.id, false);
    elapsed_ms_ = first + std::chrono::milliseconds(c.age).count();  // the age of the oldest
    auto begun = service_->BeginProfileLaunchCheck(profile_.id, false);
    EXPECT_EQ(begun.has_value(), c.begins);
    if (!begun.has_value()) {
      EXPECT_EQ(begun.error(), ErrLaunchCheckLimit);
    }
    if (c.cancelled > 0) {
      // Only the oldest finished job left the table.
      EXPECT_FALSE(service_->GetProfileLaunchCheck(finished[0]).has_value());
      for (int i = 1; i < c.ready + c.cancelled; ++i)
        EXPECT_TRUE(service_->GetProfileLaunchCheck(finished[i]).has_value());
    }
    if (c.age > 120s) {
      for (const auto& id : finished) EXPECT_FALSE(service_->GetProfileLaunchCheck(id).has_value());
    }
    latch->Open();
  }
}

}  // namespace
}  // namespace wrenmoor::services
