/*
 * Tests how the browser service reports, installs and uninstalls the camera runtime, and how the
 * version probe treats the output and processes of an executable. The fixture opens a database in
 * a temporary directory and builds the service over it, either with the real manager and a hosted
 * catalog or with a fake runtime shared with the test. Install jobs run on another thread, so
 * tests poll them to their end or step through them with a shared counter. Probe tests skip the
 * service and run small shell scripts directly. Each test must make its service before using a
 * helper that saves settings.
 */
#include "services/ffmpeg_runtime_service.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/https_server.h"
#include "db/profiles.h"
#include "ffmpegruntime/testing/hosting.h"
#include "services/browser_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Steps two threads count through together.
class Steps {
 public:
  // Keeps the highest step seen, so a late Mark(1) after Mark(3) does not take the count back.
  void Mark(int step) {
    std::lock_guard lock(mu_);
    reached_ = std::max(reached_, step);
    changed_.notify_all();
  }
  void Await(int step) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a step marked earlier lets the caller through
    // at once. There is no timeout: a step that is not marked hangs the test.
    changed_.wait(lock, [&] { return reached_ >= step; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int reached_ = 0;
};

// A managed runtime the test drives.
class FakeFFmpeg final : public FFmpegRuntime {
 public:
  ffmpegruntime::StatusResult Install(const base::CancelToken&,
                                      const ffmpegruntime::ProgressFunc& progress) const override {
    // The hook runs on the caller's thread and may block, which is how a test holds an install job
    // in the middle of its work.
    if (on_install) on_install(progress);
    return {status, install_error};
  }
  base::Result<fs::path> Resolve() const override { return fs::path(status.path); }
  ffmpegruntime::StatusResult Status() const override { return {status, {}}; }
  ffmpegruntime::StatusResult Uninstall(const base::CancelToken&,
                                        const std::vector<std::string>& protected_paths) const override {
    // The lock and the list are mutable because the interface methods are const. The call is
    // recorded even when an error is returned, so tests can tell a refusal by the service from a
    // refusal by the runtime.
    std::lock_guard lock(mu);
    uninstalls.push_back(protected_paths);
    return {status, uninstall_error};
  }

  // Starts as a runtime with nothing installed. Apart from the uninstall list, these fields have
  // no lock, so a test changes them while no job is running.
  ffmpegruntime::Status status{.platform = "linux-amd64", .source = "none"};
  std::function<void(const ffmpegruntime::ProgressFunc&)> on_install;
  base::Error install_error, uninstall_error;
  mutable std::mutex mu;
  mutable std::vector<std::vector<std::string>> uninstalls;
};

class FFmpegServiceTest : public ::testing::Test {
 protected:
  // The root is made canonical so that paths built from it contain no symbolic links and can be
  // compared as plain strings.
  FFmpegServiceTest() : root_(fs::canonical(tmp_.path())), data_(root_ / "data") {
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
  }
  ~FFmpegServiceTest() override {
    // The service holds a reference to the database, so it has to go before the database is
    // closed. Leaving it to member destruction would be too late, since that happens after this
    // body.
    service_.reset();
    (void)db_->Close();
  }

  void MakeService(BrowserService::Options options) {
    // The same fake browser runtime goes into each service, so a test can start and stop profiles
    // that the service then sees as running.
    options.runtime = runtime_;
    // Debian's ffmpeg loads its libraries for seconds on a busy machine.
    options.ffmpeg_probe_timeout = std::chrono::minutes(2);
    service_ = std::make_unique<BrowserService>(*db_, data_.string(), std::move(options));
  }
  void MakeFakeService() {
    MakeService(
        {.ffmpeg_factory = [this](ffmpegruntime::ManagerOptions) -> base::Result<std::shared_ptr<FFmpegRuntime>> {
          // The factory hands out the same fake each time, so what a test sets on it also reaches
          // a service that asks for the runtime again.
          return std::shared_ptr<FFmpegRuntime>(fake_);
        }});
  }
  // A copy of Debian's ffmpeg saved as the custom executable.
  fs::path SaveDebianFFmpeg() {
    const fs::path custom = root_ / "custom" / "ffmpeg";
    fs::create_directories(custom.parent_path());
    // Tests change the mode, time and size of this file, so they work on a copy and leave the
    // system's executable alone.
    fs::copy_file("/usr/bin/ffmpeg", custom, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(service_->SaveCameraRuntimeSettings({custom.string()}));
    return custom;
  }
  fs::path Script(const std::string& name, const std::string& body) {
    const fs::path path = root_ / "scripts" / name;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. The script is therefore
    // complete, and not open for writing, when it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Polls up to 6000 times with 10 ms pauses, about a minute. A failed lookup or a timeout records
  // a test failure and gives a blank job, whose empty State then fails the caller's check as well.
  FFmpegRuntimeInstallJob Finished(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      auto job = service_->GetFFmpegRuntimeInstall(id);
      EXPECT_TRUE(job) << job.error().message();
      if (!job || job->Finished()) return job ? *job : FFmpegRuntimeInstallJob{};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the install job did not finish";
    return {};
  }

  base::testing::TempDir tmp_;
  fs::path root_, data_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<testing::FakeRuntime> runtime_ = std::make_shared<testing::FakeRuntime>();
  std::shared_ptr<FakeFFmpeg> fake_ = std::make_shared<FakeFFmpeg>();
  std::unique_ptr<BrowserService> service_;
};

// The real manager with a catalog signed by the test's key: installed by a
// job, shown beside a custom executable that cannot run.
TEST_F(FFmpegServiceTest, ManagedRuntimeBesideAnUnusableCustomPath) {
  ffmpegruntime::testing::FFmpegHosting hosting(root_ / "hosting");
  const std::string catalog =
      hosting.CatalogText({hosting.GzipArtifact("6.0", browser::testing::Gzip(hosting.binary))});
  // No factory is given here, so the service has to build the runtime from these manager options.
  MakeService({.ffmpeg = hosting.Options({}, catalog)});

  // Nothing installed yet: the uninstall removes nothing.
  auto nothing = service_->UninstallFFmpegRuntime();
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_FALSE(nothing->ManagedInstalled);

  auto begun = service_->BeginInstallFFmpegRuntime();
  ASSERT_TRUE(begun) << begun.error().message();
  EXPECT_EQ(begun->State, "queued");
  const FFmpegRuntimeInstallJob job = Finished(begun->ID);
  EXPECT_EQ(job.State, "complete") << job.Error;
  EXPECT_EQ(job.Progress, 100);
  ASSERT_TRUE(job.Status);
  EXPECT_TRUE(job.Status->ManagedInstalled);
  EXPECT_EQ(job.Status->Source, "managed");
  // The catalog service is not there: remembered, and no failure.
  EXPECT_THAT(job.Status->CatalogError, HasSubstr("404"));

  const fs::path custom = SaveDebianFFmpeg();
  // Taking away the execute bit makes the saved path unusable while the file itself stays in
  // place.
  fs::permissions(custom, fs::perms::owner_read | fs::perms::owner_write);
  auto status = service_->CheckFFmpegRuntimeUpdates();
  ASSERT_TRUE(status) << status.error().message();
  // Installed speaks of the custom executable that is configured, not of the managed runtime,
  // which is still reported through its own fields below. The broken custom path does not fall
  // back to the managed one.
  EXPECT_FALSE(status->Installed);
  EXPECT_TRUE(status->CustomPath);
  EXPECT_EQ(status->Source, "custom");
  EXPECT_EQ(status->Path, custom.string());
  EXPECT_EQ(status->Version, "");
  EXPECT_THAT(status->Error, StartsWith("已配置的自定义 FFmpeg 不可用："));
  EXPECT_THAT(status->Error, HasSubstr("不可执行"));
  EXPECT_TRUE(status->ManagedInstalled);
  EXPECT_EQ(status->ManagedVersion, "6.0");
  EXPECT_THAT(status->ManagedPath, StartsWith(data_.string()));
  EXPECT_EQ(status->Platform, "linux-amd64");
  EXPECT_EQ(status->DataSourceURL, kFFmpegDataSourceURL);
  EXPECT_FALSE(status->CatalogError.empty());
  // An unusable custom path is not probed.
  auto refreshed = service_->RefreshFFmpegRuntimeStatus();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->Error, status->Error);
}

TEST_F(FFmpegServiceTest, ProbedVersionHoldsWhileTheFileKeepsSizeTimeAndMode) {
  MakeFakeService();
  const fs::path custom = SaveDebianFFmpeg();
  auto unprobed = service_->GetFFmpegRuntimeStatus();
  ASSERT_TRUE(unprobed) << unprobed.error().message();
  // Reading the status does not run the executable: it counts as installed with an empty version
  // and no error until a refresh probes it.
  EXPECT_TRUE(unprobed->Installed);
  EXPECT_EQ(unprobed->Version, "");
  EXPECT_EQ(unprobed->Error, "");

  auto probed = service_->RefreshFFmpegRuntimeStatus();
  ASSERT_TRUE(probed) << probed.error().message();
  const std::string version = probed->Version;
  EXPECT_THAT(version, ::testing::MatchesRegex("[0-9].*")) << probed->Error;
  EXPECT_EQ(probed->Error, "");
  EXPECT_EQ(service_->GetFFmpegRuntimeStatus()->Version, version);

  // One change for each part of the cache key. Appending a byte moves the modification time as
  // well as the size, and the executable still runs afterwards.
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"modification time",
       [&] { fs::last_write_time(custom, fs::last_write_time(custom) + std::chrono::seconds(1)); }},
      {"mode", [&] { fs::permissions(custom, fs::perms::owner_all | fs::perms::group_exec); }},
      {"size", [&] { std::ofstream(custom, std::ios::app | std::ios::binary) << '\0'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Probes again before each change, so the cache is filled for the file as it now is and the
    // miss below comes from this case alone.
    ASSERT_EQ(service_->RefreshFFmpegRuntimeStatus()->Version, version);
    c.change();
    auto changed = service_->GetFFmpegRuntimeStatus();
    ASSERT_TRUE(changed);
    // A stale entry is dropped quietly: the version becomes unknown, and the earlier one is not
    // shown for a file that may have been replaced.
    EXPECT_EQ(changed->Version, "");
    EXPECT_EQ(changed->Error, "");
  }
  EXPECT_EQ(service_->RefreshFFmpegRuntimeStatus()->Version, version);
}

TEST_F(FFmpegServiceTest, VersionProbe) {
  // One digit and 127 letters make 128 characters, the longest version accepted. One letter more
  // and the version is refused, not cut short.
  const std::string token128 = "1" + std::string(127, 'a');
  const std::string token129 = "1" + std::string(128, 'a');
  // An empty error means the probe must succeed. The banner goes to standard error to show that
  // both streams are read, the doubled space must not match, and a version line does not help a
  // run that exits with 3. In the last case 71680 bytes exceed the 65536 allowed while the script
  // is still sleeping.
  const struct {
    const char* name;
    std::string script;
    std::string version;
    std::string error;
  } cases[] = {
      {"banner", "echo 'ffmpeg version 6.1.1-static Copyright (c) 2000-2023' >&2", "6.1.1-static", ""},
      {"later line", "echo 'built with gcc'; echo 'ffmpeg version n7.1'", "n7.1", ""},
      {"128 characters", "echo 'ffmpeg version " + token128 + " Copyright'", token128, ""},
      {"129 characters", "echo 'ffmpeg version " + token129 + " Copyright'", "", "未识别到 FFmpeg 版本信息"},
      {"no version line", "echo 'ffmpeg  version 6.0'; echo 'version 6.0'", "", "未识别到 FFmpeg 版本信息"},
      {"failing run", "echo 'ffmpeg version 6.0'; exit 3", "", "exit status 3"},
      {"70 KB", "head -c 71680 /dev/zero | tr '\\0' a; sleep 30", "", "FFmpeg 版本输出超过 64 KiB 限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto version = ProbeFFmpegVersion(ctx, Script("probe", c.script).string());
    if (c.error.empty()) {
      ASSERT_TRUE(version) << version.error().message();
      EXPECT_EQ(*version, c.version);
    } else {
      ASSERT_FALSE(version);
      EXPECT_EQ(version.error().message(), c.error);
    }
  }
}

// The whole process group goes at the output cap and at the deadline.
TEST_F(FFmpegServiceTest, VersionProbeStopsItsProcessGroup) {
  const fs::path pid_file = root_ / "child.pid";
  // The first case ends by output, 71680 bytes against a cap of 65536. The second prints nothing
  // and waits for the 30 second sleep, so the 3 second deadline comes first.
  const struct {
    const char* name;
    std::string tail;
    std::chrono::milliseconds deadline;
    base::Error error;
  } cases[] = {
      {"output cap", "head -c 71680 /dev/zero; wait", std::chrono::seconds(60), ErrFFmpegVersionOutputTooLarge},
      {"deadline", "wait", std::chrono::seconds(3), base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case could read the process id left by the first and pass without
    // checking its own child.
    fs::remove(pid_file);
    // The background sleep is a child of the shell, thus a grandchild of the test. Killing the
    // shell alone would leave it running.
    const fs::path script = Script("group", "sleep 30 & echo $! > " + pid_file.string() + "; " + c.tail);
    auto ctx = base::Context::WithTimeout(base::Context::Background(), c.deadline);
    auto version = ProbeFFmpegVersion(ctx, script.string());
    ASSERT_FALSE(version);
    EXPECT_TRUE(version.error().Is(c.error)) << version.error().message();
    auto pid = base::ReadFile(pid_file);
    ASSERT_TRUE(pid);
    const fs::path stat = "/proc/" + std::string(base::TrimSpace(*pid)) + "/stat";
    bool gone = false;
    // Waits at most about 5 seconds. With the 3 second deadline that is well short of the 30
    // second sleep, so the process cannot pass the check by ending on its own.
    for (int i = 0; i < 500 && !gone; ++i) {
      auto text = base::ReadFile(stat);
      // A killed process that has not been reaped yet keeps its entry in /proc with state Z, which
      // follows the command name in parentheses. That counts as gone too.
      gone = !text || text->find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the grandchild still runs";
  }
}

TEST_F(FFmpegServiceTest, ProbeFailureIsShownAsTheStatusError) {
  MakeFakeService();
  const fs::path script = Script("ffmpeg", "head -c 71680 /dev/zero");
  ASSERT_TRUE(service_->SaveCameraRuntimeSettings({script.string()}));
  auto status = service_->RefreshFFmpegRuntimeStatus();
  ASSERT_TRUE(status) << status.error().message();
  // A failed probe does not make the executable uninstalled; it leaves the version empty and puts
  // the reason in the error.
  EXPECT_TRUE(status->Installed);
  EXPECT_EQ(status->Version, "");
  EXPECT_EQ(status->Error, "无法读取自定义 FFmpeg 版本：FFmpeg 版本输出超过 64 KiB 限制");
}

TEST_F(FFmpegServiceTest, InstallJobProgress) {
  MakeFakeService();
  // The install hook marks the odd steps and the test marks the even ones. Each side waits for the
  // other, so every check in between sees the job in a known state.
  Steps steps;
  fake_->on_install = [&](const ffmpegruntime::ProgressFunc& progress) {
    progress({"downloading", 50, 200});
    steps.Mark(1);
    steps.Await(2);
    // With a total of 0 no percentage can be worked out, so the job keeps the 25 percent reached
    // by 50 of 200 bytes while the byte counts move on.
    progress({"installing", 60, 0});
    steps.Mark(3);
    steps.Await(4);
  };
  fake_->status.installed = true;
  fake_->status.version = "6.0";
  auto first = service_->BeginInstallFFmpegRuntime();
  ASSERT_TRUE(first) << first.error().message();
  steps.Await(1);
  auto second = service_->BeginInstallFFmpegRuntime();
  ASSERT_TRUE(second);
  // Beginning again while a job is running joins that job and starts no second download.
  EXPECT_EQ(second->ID, first->ID);
  auto job = service_->GetFFmpegRuntimeInstall(first->ID);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->State, "downloading");
  EXPECT_EQ(job->Progress, 25);
  EXPECT_EQ(service_->UninstallFFmpegRuntime().error().message(), "FFmpeg 正在安装或卸载，请稍后重试");
  steps.Mark(2);
  steps.Await(3);
  job = service_->GetFFmpegRuntimeInstall(first->ID);
  EXPECT_EQ(job->State, "installing");
  EXPECT_EQ(job->Downloaded, 60);
  EXPECT_EQ(job->Total, 0);
  EXPECT_EQ(job->Progress, 25);
  // The runtime status is attached when the job completes, so it is still missing here.
  EXPECT_FALSE(job->Status);
  steps.Mark(4);
  const FFmpegRuntimeInstallJob done = Finished(first->ID);
  EXPECT_EQ(done.State, "complete");
  EXPECT_EQ(done.Progress, 100);
  ASSERT_TRUE(done.Status);
  EXPECT_EQ(done.Status->ManagedVersion, "6.0");
  // The uninstall refused during the job did not reach the runtime.
  EXPECT_TRUE(fake_->uninstalls.empty());

  // The first job has finished, so the fake can be changed without racing its thread.
  fake_->on_install = nullptr;
  fake_->install_error = base::Error::New("archive digest mismatch");
  auto failed = service_->BeginInstallFFmpegRuntime();
  ASSERT_TRUE(failed);
  // A finished job is not joined: the next begin makes a new one with its own ID.
  EXPECT_NE(failed->ID, first->ID);
  const FFmpegRuntimeInstallJob error = Finished(failed->ID);
  EXPECT_EQ(error.State, "error");
  EXPECT_EQ(error.Error, "安装 FFmpeg 运行时失败，已保留原运行时：archive digest mismatch");
  EXPECT_EQ(service_->GetFFmpegRuntimeInstall("no-such-job").error().message(), "FFmpeg 安装任务不存在，请重新安装");
}

TEST_F(FFmpegServiceTest, EightFinishedJobsAreForgottenAtTheNextBegin) {
  MakeFakeService();
  std::vector<std::string> ids;
  // Each job is waited for before the next begins; otherwise the begin would return the running
  // job and the list would hold one ID several times.
  for (int i = 0; i < 8; ++i) {
    auto job = service_->BeginInstallFFmpegRuntime();
    ASSERT_TRUE(job);
    ids.push_back(job->ID);
    EXPECT_EQ(Finished(job->ID).State, "complete");
  }
  for (const auto& id : ids) EXPECT_TRUE(service_->GetFFmpegRuntimeInstall(id));
  auto ninth = service_->BeginInstallFFmpegRuntime();
  ASSERT_TRUE(ninth);
  // All eight go together when the ninth begins, not just the oldest. Until then their results
  // could still be read.
  for (const auto& id : ids) EXPECT_FALSE(service_->GetFFmpegRuntimeInstall(id));
  EXPECT_EQ(Finished(ninth->ID).State, "complete");
}

TEST_F(FFmpegServiceTest, UninstallNeedsEveryLarkspireProfileClosed) {
  MakeFakeService();
  // The family matters here: the refusal below concerns running profiles of this browser kernel.
  db::Profile running{.name = "running", .kernel_family = "larkspire"};
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(running).ok());
  const fs::path custom = SaveDebianFFmpeg();
  runtime_->Run(running.id);
  auto refused = service_->UninstallFFmpegRuntime();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "卸载 FFmpeg 运行时失败：请先关闭所有 Larkspire 浏览器，再卸载 FFmpeg 运行时");
  EXPECT_TRUE(refused.error().Is(ErrFFmpegProfilesRunning));
  // The check for running profiles comes before the runtime is asked, so nothing was removed.
  EXPECT_TRUE(fake_->uninstalls.empty());

  ASSERT_FALSE(runtime_->Stop(running.id));
  // The manager's own error has to come out as the service's message, behind the uninstall prefix.
  fake_->uninstall_error = ffmpegruntime::ErrUsedByCustomPath;
  auto in_use = service_->UninstallFFmpegRuntime();
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().message(), "卸载 FFmpeg 运行时失败：该组件正被已保存的自定义路径使用，无法卸载");
  ASSERT_EQ(fake_->uninstalls.size(), 1u);
  // The saved custom path is handed over as a protected path, which lets the runtime refuse to
  // remove files the user has chosen.
  EXPECT_EQ(fake_->uninstalls[0], (std::vector<std::string>{custom.string()}));

  fake_->uninstall_error = {};
  auto removed = service_->UninstallFFmpegRuntime();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(fake_->uninstalls.size(), 2u);
  // The uninstall flag is cleared on every way out.
  auto job = service_->BeginInstallFFmpegRuntime();
  ASSERT_TRUE(job) << job.error().message();
  Finished(job->ID);
}

TEST_F(FFmpegServiceTest, RuntimeThatCannotBeMade) {
  // An unsupported platform is an ordinary state: the status shows no error and there is nothing
  // to uninstall, though an install is refused. Any other failure appears in the status and makes
  // the uninstall fail too.
  const struct {
    const char* name;
    base::Error error;
    const char* status_error;
    const char* begin_error;
    bool uninstall_ok;
    int made;  // every use tries to make the runtime again
  } cases[] = {
      {"unsupported platform", ffmpegruntime::ErrUnsupportedPlatform, "", "当前平台没有可下载的 FFmpeg 兼容运行时",
       true, 4},
      {"broken cache", base::Error::New("catalog cache is damaged"),
       "FFmpeg 运行时不可用，请在设置中重新安装：catalog cache is damaged",
       "初始化 FFmpeg 运行时：catalog cache is damaged", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int made = 0;
    MakeService({.ffmpeg_factory = [&](ffmpegruntime::ManagerOptions) -> base::Result<std::shared_ptr<FFmpegRuntime>> {
      ++made;
      return base::Fail(c.error);
    }});
    auto status = service_->GetFFmpegRuntimeStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Error, c.status_error);
    // No runtime exists to name its platform, so the host's is reported.
    EXPECT_EQ(status->Platform, ffmpegruntime::HostPlatform());
    EXPECT_EQ(service_->BeginInstallFFmpegRuntime().error().message(), c.begin_error);
    auto uninstall = service_->UninstallFFmpegRuntime();
    EXPECT_EQ(uninstall.has_value(), c.uninstall_ok);
    // The failure is not remembered, so a cache repaired in the meantime would be picked up on the
    // next use. The count is 4 where the uninstall succeeds and 3 where it fails.
    EXPECT_EQ(made, c.made);
  }
}

}  // namespace
}  // namespace wrenmoor::services
