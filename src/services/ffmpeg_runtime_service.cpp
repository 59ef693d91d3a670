// The camera runtime card: the combined status of the managed and the
// custom FFmpeg, the catalog refresh, the version probe of a custom
// executable with its cache, the install job and the uninstall that locks
// every larkspire profile.
#include "services/ffmpeg_runtime_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/profiles.h"
#include "services/browser_service.h"

// Handed to the probed process, which so runs with this process's environment.
extern char** environ;

namespace wrenmoor::services {

namespace fs = std::filesystem;

// Returned in both directions: an install is refused during an uninstall, and an uninstall while a
// job is unfinished.
const base::Error ErrFFmpegBusy = base::Error::New("FFmpeg 正在安装或卸载，请稍后重试");
const base::Error ErrFFmpegVersionOutputTooLarge = base::Error::New("FFmpeg 版本输出超过 64 KiB 限制");
const base::Error ErrFFmpegProfilesRunning = base::Error::New("请先关闭所有 Larkspire 浏览器，再卸载 FFmpeg 运行时");
const base::Error ErrFFmpegPathInUse = base::Error::New("该组件正被已保存的自定义路径使用，无法卸载");

namespace {

// One budget for the whole job: the catalog refresh and the installation share the same context.
constexpr auto kInstallDeadline = std::chrono::seconds(900);
// How long the probe goes on reading after a kill. It bounds the wait when something outside the
// killed group still holds the pipe open.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(250);
// Limit on remembered jobs; the job map is emptied when a new job finds this many.
constexpr std::size_t kMaxFFmpegJobs = 8;

// Adapts a manager held by value to the runtime interface and to the optional refresh interface,
// which RefreshFFmpegCatalog discovers with a cast.
class ManagedRuntime final : public FFmpegRuntime, public FFmpegCatalogRefresher {
 public:
  explicit ManagedRuntime(ffmpegruntime::Manager manager) : manager_(std::move(manager)) {}
  ffmpegruntime::StatusResult Install(const base::CancelToken& ctx,
                                      const ffmpegruntime::ProgressFunc& progress) const override {
    return manager_.Install(ctx, progress);
  }
  base::Result<fs::path> Resolve() const override { return manager_.Resolve(); }
  ffmpegruntime::StatusResult Status() const override { return manager_.GetStatus(); }
  ffmpegruntime::StatusResult Uninstall(const base::CancelToken& ctx,
                                        const std::vector<std::string>& protected_paths) const override {
    return manager_.Uninstall(ctx, protected_paths);
  }
  // Leaves this object as it is and wraps the refreshed manager in a new one, so a caller that
  // still holds the old runtime can finish with it.
  base::Result<std::shared_ptr<FFmpegRuntime>> RefreshCatalog(const base::CancelToken& ctx) const override {
    auto refreshed = manager_.RefreshCatalog(ctx);
    if (!refreshed.has_value()) return base::Fail(refreshed.error());
    return ManagedFFmpegRuntime(std::move(*refreshed));
  }

 private:
  ffmpegruntime::Manager manager_;
};

// The probe's output: both streams of the process, at most 64 KiB.
class FFmpegVersionOutput {
 public:
  // Takes what fits; a write that does not fit marks the overflow.
  base::Error Write(std::string_view data) {
    // Cannot wrap around, because the buffer never grows past the limit. With 65,000 of 65,536
    // bytes held, room is 536.
    const std::size_t room = kMaxFFmpegVersionOutput - buffer_.size();
    // An exact fit is still accepted; the overflow starts with the first byte beyond it.
    if (data.size() <= room) {
      buffer_.append(data);
      return {};
    }
    // Keeps the part that fits, so a write of 1,000 bytes into a room of 536 stores 536 and is
    // reported as too large.
    buffer_.append(data.substr(0, room));
    overflow_ = true;
    return ErrFFmpegVersionOutputTooLarge;
  }
  bool overflow() const { return overflow_; }
  const std::string& text() const { return buffer_; }

 private:
  std::string buffer_;
  bool overflow_ = false;
};

// "exit status 1", "signal: killed": how a finished run failed.
base::Error RunError(int wstatus) {
  // Exit code 0 becomes the empty error, which callers read as success.
  if (WIFEXITED(wstatus)) {
    return WEXITSTATUS(wstatus) == 0 ? base::Error{} : base::Errorf("exit status %d", WEXITSTATUS(wstatus));
  }
  if (WIFSIGNALED(wstatus)) return base::Errorf("signal: %s", base::ToLower(::strsignal(WTERMSIG(wstatus))));
  return base::Error::New("exit status unknown");
}

base::Result<struct stat> Examine(const std::string& path) {
  // stat follows symbolic links, so the identity and times are those of the file a link points to.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return st;
}

// An inode number is unique within one device, so both are needed to recognise a file.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Nanoseconds count too, so two writes within the same second can be told apart.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Releases the profile locks in the order they were taken.
struct HeldLocks {
  std::vector<std::function<void()>> releases;
  ~HeldLocks() {
    for (auto& release : releases) release();
  }
};

}  // namespace

std::shared_ptr<FFmpegRuntime> ManagedFFmpegRuntime(ffmpegruntime::Manager manager) {
  return std::make_shared<ManagedRuntime>(std::move(manager));
}

base::Result<std::shared_ptr<FFmpegRuntime>> NewManagedFFmpegRuntime(ffmpegruntime::ManagerOptions options) {
  auto manager = ffmpegruntime::Manager::New(std::move(options));
  if (!manager.has_value()) return base::Fail(manager.error());
  return ManagedFFmpegRuntime(std::move(*manager));
}

// The entry holds for one path and one state of the file. A new size, modification time or mode,
// such as a changed execute bit, makes it stale and hides the stored version or failure.
bool FFmpegVersionCache::Matches(std::string_view file, const struct stat& st) const {
  return file == path && st.st_size == size && SameTime(st.st_mtim, modified) && st.st_mode == mode;
}

// Runs the executable with -version in a process group of its own, collects its output through a
// pipe, reaps it and extracts the version. Cancellation, the deadline and too much output each
// kill the group, and the process is waited for afterwards so that no zombie stays behind.
base::Result<std::string> ProbeFFmpegVersion(const base::Context::Ptr& ctx, const std::string& path) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile. The copies made by
  // dup2 for the child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", path, errno));
  base::UniqueFd reader(fds[0]), writer(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty stdin keeps the program from waiting for input or reading this process's own.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // The child would otherwise inherit the signal mask of the calling thread.
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default, which ends
  // a program that writes to a closed pipe.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its pid. The kill on the negated
  // pid depends on this and reaches its children as well.
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above takes effect only with its flag here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = path, arg1 = "-version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must be closed, or the reader would never see the end of the output.
  writer.reset();
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return base::Fail(base::Errorf("fork/exec %s: %s", path, base::ErrnoReason(spawned)));

  using Clock = base::Context::Clock;
  FFmpegVersionOutput output;
  bool killed = false;
  Clock::time_point drain_until = Clock::time_point::max();
  auto stop = [&] {
    // A second call must not push the drain limit further out.
    if (killed) return;
    ::kill(-pid, SIGKILL);
    killed = true;
    drain_until = Clock::now() + kDrainAfterKill;
  };
  // Reads until the end of the output (or, once stopped, for a short while).
  char buf[16384];
  while (reader.valid()) {
    // Cancellation and the deadline are tested before each wait, since poll knows nothing of the
    // context.
    if (!killed && ctx->Done()) stop();
    const auto now = Clock::now();
    if (!killed && now >= ctx->Deadline()) stop();
    // Waits at most 50 ms at a time, so a cancellation is noticed about that soon even when the
    // program prints nothing.
    const auto until = killed ? drain_until : std::min(ctx->Deadline(), now + std::chrono::milliseconds(50));
    if (killed && now >= drain_until) break;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    struct pollfd pfd {
      reader.get(), POLLIN, 0
    };
    // A negative timeout would make poll wait without end, hence the lower bound of 0.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(wait, 0, 50)));
    if (ready < 0 && errno != EINTR) break;
    // Covers a time-out and an interrupted poll; both go round again and repeat the checks above.
    if (ready <= 0) continue;
    const ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that the last write end was closed, including copies held by processes the
    // program started.
    if (n <= 0) break;
    // After a kill the bytes are still read but thrown away. Before it, a write that does not fit
    // stops the program.
    if (!killed && output.Write(std::string_view(buf, static_cast<std::size_t>(n)))) stop();
  }
  // Closed before the wait, so a program that is still writing gets SIGPIPE or an error instead of
  // blocking on a full pipe.
  reader.reset();
  // The output ended; the process may still be running until the deadline.
  int wstatus = 0;
  for (;;) {
    // Polls while the process may still run on its own; after SIGKILL it can block, because the
    // end is certain to come.
    const pid_t done = ::waitpid(pid, &wstatus, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (ctx->Done() || Clock::now() >= ctx->Deadline()) {
        // Sets killed, so the next round waits without WNOHANG.
        stop();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  // The order decides which cause is reported. Overflow, cancellation and the deadline all end in
  // a kill, so the exit status comes last; otherwise they would show up as "signal: killed".
  if (output.overflow()) return base::Fail(ErrFFmpegVersionOutputTooLarge);
  if (auto err = ctx->Err()) return base::Fail(err);
  // Covers a stop made by the clock comparison when the context itself reports no error.
  if (killed) return base::Fail(base::ErrDeadlineExceeded);
  if (auto err = RunError(wstatus)) return base::Fail(err);
  std::string version = FFmpegVersionOf(output.text());
  if (version.empty()) return base::Fail(base::Error::New("未识别到 FFmpeg 版本信息"));
  return version;
}

base::Result<std::shared_ptr<FFmpegRuntime>> BrowserService::RefreshFFmpegCatalog(const base::Context::Ptr& ctx) {
  // Lets one refresh run at a time. It is taken before ffmpeg_mu_, and ffmpeg_mu_ is left free
  // during the refresh itself, so status and job queries are not held up.
  std::lock_guard catalog(ffmpeg_catalog_mu_);
  auto runtime = FFmpegRuntimeManager();
  if (!runtime.has_value()) return runtime;
  const auto* refresher = dynamic_cast<const FFmpegCatalogRefresher*>(runtime->get());
  // A runtime that cannot refresh is returned unchanged, as a success, and the stored catalog
  // error is left alone.
  if (refresher == nullptr) return runtime;
  base::ContextCancelToken token(ctx);
  auto refreshed = refresher->RefreshCatalog(token.token());
  std::lock_guard lock(ffmpeg_mu_);
  if (!refreshed.has_value()) {
    // The message is kept for the status card, and the previous runtime stays in use.
    ffmpeg_catalog_error_ = refreshed.error().message();
    return base::Fail(refreshed.error());
  }
  ffmpeg_runtime_ = *refreshed;
  ffmpeg_catalog_error_.clear();
  return refreshed;
}

// Returns version and failure text as a pair. Both are empty when the file is missing or the
// cached entry no longer matches it; the program is not run here.
std::pair<std::string, std::string> BrowserService::CachedFFmpegVersion(const std::string& path) {
  auto st = Examine(path);
  if (!st.has_value()) return {};
  std::lock_guard lock(ffmpeg_mu_);
  if (!ffmpeg_version_cache_ || !ffmpeg_version_cache_->Matches(path, *st)) return {};
  return {ffmpeg_version_cache_->version, ffmpeg_version_cache_->failure};
}

// Fills the card from the managed runtime first, then lets a saved custom path overwrite the
// general fields. A manager that fails does not fail the call: its error becomes text in the
// status, while unreadable settings are returned as an error.
base::Result<FFmpegRuntimeStatus> BrowserService::GetFFmpegRuntimeStatus() {
  auto saved = ReadCameraRuntimeSettings(database_);
  if (!saved.has_value()) return base::Fail(saved.error());
  FFmpegRuntimeStatus status;
  status.Platform = ffmpegruntime::HostPlatform();
  status.DataSourceURL = ffmpeg_data_source_url_;
  {
    std::lock_guard lock(ffmpeg_mu_);
    status.CatalogError = ffmpeg_catalog_error_;
  }
  base::Error manager_error;
  auto runtime = FFmpegRuntimeManager();
  if (runtime.has_value()) {
    const ffmpegruntime::StatusResult got = (*runtime)->Status();
    const ffmpegruntime::Status& m = got.status;
    manager_error = got.error;
    status.Installed = m.installed;
    status.Available = m.available;
    status.Version = m.version;
    status.Path = m.path;
    // An installed runtime is labelled "managed" whatever source the manager gives.
    status.Source = m.installed ? "managed" : m.source;
    if (!m.platform.empty()) status.Platform = m.platform;
    status.UpdateAvailable = m.update_available;
    status.LatestVersion = m.available_version;
    // Repeated in separate fields because a custom path replaces Installed, Version and Path
    // below, and the managed values must survive that.
    status.ManagedInstalled = m.installed;
    status.ManagedVersion = m.version;
    status.ManagedPath = m.path;
    status.DownloadSourceURL = m.available_url;
    status.CanUninstall = m.can_uninstall;
    status.CatalogSource = m.catalog_source;
  } else {
    manager_error = runtime.error();
  }
  if (const std::string& custom = saved->ffmpeg_path; !custom.empty()) {
    status.CustomPath = true;
    status.Source = "custom";
    status.Path = custom;
    // Drops the managed version, so that it cannot appear beside the custom path.
    status.Version.clear();
    const base::Error invalid = chromium::ValidateFFmpegPath(custom);
    status.Installed = !invalid;
    if (invalid) {
      status.Error = base::Sprintf("已配置的自定义 FFmpeg 不可用：%v", invalid);
    } else {
      // Both stay empty until RefreshFFmpegRuntimeStatus has probed this file, and again once the
      // file changes.
      std::tie(status.Version, status.Error) = CachedFFmpegVersion(custom);
    }
  } else if (manager_error && !manager_error.Is(ffmpegruntime::ErrUnsupportedPlatform)) {
    // Reached without a custom path only, since such a path makes the managed runtime's state
    // irrelevant to the card. An unsupported platform is not shown as an error.
    status.Error = base::Sprintf("FFmpeg 运行时不可用，请在设置中重新安装：%v", manager_error);
  }
  return status;
}

base::Result<FFmpegRuntimeStatus> BrowserService::CheckFFmpegRuntimeUpdates() {
  auto saved = ReadCameraRuntimeSettings(database_);
  if (!saved.has_value()) return base::Fail(saved.error());
  (void)RefreshFFmpegCatalog(context());
  // A failed refresh is not returned to the caller; it appears as CatalogError in this status.
  return GetFFmpegRuntimeStatus();
}

base::Result<FFmpegRuntimeStatus> BrowserService::RefreshFFmpegRuntimeStatus() {
  auto status = CheckFFmpegRuntimeUpdates();
  // Probing makes sense for a custom executable that passed validation; in the other cases the
  // status is already complete.
  if (!status.has_value() || !status->CustomPath || !status->Installed) return status;
  const std::string path = status->Path;
  // Taken before the probe, to prove afterwards that the version belongs to this very file.
  auto before = Examine(path);
  if (!before.has_value()) return base::Fail(before.error());
  auto probe_ctx = base::Context::WithTimeout(context(), ffmpeg_probe_timeout_);
  auto version = ProbeFFmpegVersion(probe_ctx, path);
  probe_ctx->Cancel();
  auto after = Examine(path);
  // A file replaced, removed or rewritten during the probe makes the result worthless, so the
  // cache is left untouched and the user is asked to refresh again.
  if (!after.has_value() || !SameFile(*before, *after) || after->st_size != before->st_size ||
      !SameTime(after->st_mtim, before->st_mtim)) {
    status->Version.clear();
    status->Error = "自定义 FFmpeg 在检测期间发生变化，请重新刷新";
    return status;
  }
  {
    std::lock_guard lock(ffmpeg_mu_);
    // A failed probe is stored as well, so later status calls show its reason without running the
    // program again. The values come from the stat made before the probe.
    ffmpeg_version_cache_ = FFmpegVersionCache{
        .path = path,
        .size = before->st_size,
        .modified = before->st_mtim,
        .mode = before->st_mode,
        .version = version.has_value() ? *version : std::string(),
        .failure =
            version.has_value() ? std::string() : base::Sprintf("无法读取自定义 FFmpeg 版本：%v", version.error()),
    };
  }
  // Built anew, so the version or failure comes out of the cache just written.
  return GetFFmpegRuntimeStatus();
}

// Registers a job and returns at once; the work runs in InstallFFmpegRuntime, and callers follow
// it through GetFFmpegRuntimeInstall.
base::Result<FFmpegRuntimeInstallJob> BrowserService::BeginInstallFFmpegRuntime() {
  if (context()->Done()) return base::Fail(base::Error::New("应用正在退出"));
  auto runtime = FFmpegRuntimeManager();
  if (!runtime.has_value()) {
    if (runtime.error().Is(ffmpegruntime::ErrUnsupportedPlatform)) {
      return base::Fail(base::Error::New("当前平台没有可下载的 FFmpeg 兼容运行时"));
    }
    return base::Fail(base::Errorf("初始化 FFmpeg 运行时：%w", runtime.error()));
  }
  FFmpegRuntimeInstallJob job;
  {
    std::lock_guard lock(ffmpeg_mu_);
    if (ffmpeg_uninstalling_) return base::Fail(ErrFFmpegBusy);
    for (const auto& [id, existing] : ffmpeg_jobs_) {
      // A second request during an installation gets the running job, with the same ID, instead of
      // starting another.
      if (!existing.Finished()) return existing;
    }
    // Every job is finished at this point, so none that is running can be lost. IDs from before
    // the clearing are no longer found afterwards.
    if (ffmpeg_jobs_.size() >= kMaxFFmpegJobs) ffmpeg_jobs_.clear();
    job = {.ID = base::NewUUID(), .State = "queued"};
    // Added under the same lock as the uninstall check, so BeginFFmpegUninstall sees either this
    // job or no job at all.
    ffmpeg_jobs_[job.ID] = job;
  }
  // The runtime and the ID are captured by value, because this function returns before the work is
  // done.
  Spawn([this, runtime = *runtime, id = job.ID] { InstallFFmpegRuntime(runtime, id); });
  return job;
}

void BrowserService::InstallFFmpegRuntime(std::shared_ptr<FFmpegRuntime> runtime, const std::string& job_id) {
  auto ctx = base::Context::WithTimeout(context(), kInstallDeadline);
  // If the refresh fails, installation goes on with the runtime passed in.
  if (auto refreshed = RefreshFFmpegCatalog(ctx); refreshed.has_value()) runtime = *refreshed;
  // Captures job_id by reference, which holds because the callback is used while Install runs
  // inside this function.
  auto progress = [this, &job_id](const ffmpegruntime::Progress& p) {
    std::lock_guard lock(ffmpeg_mu_);
    auto it = ffmpeg_jobs_.find(job_id);
    if (it == ffmpeg_jobs_.end()) return;
    it->second.State = p.stage;
    it->second.Downloaded = p.downloaded;
    it->second.Total = p.total;
    // An unknown total of 0 leaves the last percentage in place and avoids a division by zero.
    // With 25 of 200 bytes the result is 12.5.
    if (p.total >= 1) {
      it->second.Progress = std::min(100.0, static_cast<double>(p.downloaded) * 100.0 / static_cast<double>(p.total));
    }
  };
  base::Error installed;
  {
    base::ContextCancelToken token(ctx);
    installed = runtime->Install(token.token(), progress).error;
  }
  ctx->Cancel();
  // Fetched before the lock below, because this call takes ffmpeg_mu_ itself.
  auto status = GetFFmpegRuntimeStatus();
  std::lock_guard lock(ffmpeg_mu_);
  auto it = ffmpeg_jobs_.find(job_id);
  if (it == ffmpeg_jobs_.end()) return;
  FFmpegRuntimeInstallJob& job = it->second;
  // Stored for a failed installation too, so the card can still show the runtime that remains.
  if (status.has_value()) job.Status = *status;
  // The installation error wins over a status error, which is reported only when installing
  // succeeded.
  if (installed) {
    job.State = "error";
    job.Error = base::Sprintf("安装 FFmpeg 运行时失败，已保留原运行时：%v", installed);
  } else if (!status.has_value()) {
    job.State = "error";
    job.Error = status.error().message();
  } else {
    job.State = "complete";
    job.Progress = 100;
  }
}

base::Result<FFmpegRuntimeInstallJob> BrowserService::GetFFmpegRuntimeInstall(std::string_view job_id) {
  std::lock_guard lock(ffmpeg_mu_);
  auto it = ffmpeg_jobs_.find(job_id);
  if (it == ffmpeg_jobs_.end()) return base::Fail(base::Error::New("FFmpeg 安装任务不存在，请重新安装"));
  // Returns a copy, so the caller reads a snapshot while the job goes on changing.
  return it->second;
}

// Checks for unfinished jobs and sets the flag under one lock. BeginInstallFFmpegRuntime does its
// half under the same mutex, so an install and an uninstall cannot both start.
base::Error BrowserService::BeginFFmpegUninstall() {
  std::lock_guard lock(ffmpeg_mu_);
  if (ffmpeg_uninstalling_) return ErrFFmpegBusy;
  for (const auto& [id, job] : ffmpeg_jobs_) {
    if (!job.Finished()) return ErrFFmpegBusy;
  }
  ffmpeg_uninstalling_ = true;
  return {};
}

base::Result<FFmpegRuntimeStatus> BrowserService::UninstallFFmpegRuntime() {
  KernelLock kernel(*this);
  auto runtime = FFmpegRuntimeManager();
  if (!runtime.has_value()) {
    // With no managed runtime for this platform there is nothing to remove, so the plain status is
    // the answer.
    if (runtime.error().Is(ffmpegruntime::ErrUnsupportedPlatform)) return GetFFmpegRuntimeStatus();
    return base::Fail(base::Errorf("初始化 FFmpeg 运行时：%w", runtime.error()));
  }
  if (auto err = BeginFFmpegUninstall()) return base::Fail(err);
  // Clears the flag on every way out. It is created after BeginFFmpegUninstall has succeeded, so a
  // call refused as busy does not clear the flag of the one in progress.
  struct Uninstalling {
    BrowserService& service;
    ~Uninstalling() {
      std::lock_guard lock(service.ffmpeg_mu_);
      service.ffmpeg_uninstalling_ = false;
    }
  } uninstalling{*this};

  base::Error err = db::Profiles(database_).WithLockedProfiles([&](const std::vector<db::Profile>& profiles) {
    auto saved = ReadCameraRuntimeSettings(database_);
    if (!saved.has_value()) return saved.error();
    // Lives until the callback returns, so the profile locks are held through the removal and
    // freed on an early return.
    HeldLocks held;
    for (const auto& profile : profiles) {
      if (profile.kernel_family != chromium::kKernelLarkspire) continue;
      KernelProfileLock locked = LockLarkspireKernelProfile(profile.id, true);
      // Stored before the two checks below, so a lock that came with an error or with a running
      // profile is released as well.
      if (locked.release) held.releases.push_back(std::move(locked.release));
      if (locked.error) return locked.error;
      // One running profile is enough to refuse; nothing has been removed by then.
      if (locked.running) return ErrFFmpegProfilesRunning;
    }
    // Lets the manager refuse to delete files that the saved custom path relies on. The entry is
    // an empty string when no such path is set.
    std::vector<std::string> protected_paths{saved->ffmpeg_path};
    base::ContextCancelToken token(context());
    base::Error removed = (*runtime)->Uninstall(token.token(), protected_paths).error;
    // Replaces the manager's error with the message meant for the user; other errors pass through
    // and are wrapped below.
    if (removed.Is(ffmpegruntime::ErrUsedByCustomPath)) return ErrFFmpegPathInUse;
    return removed;
  });
  if (err) return base::Fail(base::Errorf("卸载 FFmpeg 运行时失败：%w", err));
  return GetFFmpegRuntimeStatus();
}

}  // namespace wrenmoor::services
