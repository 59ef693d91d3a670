#include "services/profile_launch_checks.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/random.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "i18n/translate.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"

namespace wrenmoor::services {

struct ProfileLaunchChecks::Job {
  ProfileLaunchCheck view;
  base::Context::Clock::time_point created_at;
  base::Context::Ptr ctx;
  bool shared = false;
  base::Error err;
  std::shared_ptr<const ProfileLaunchSnapshot> snapshot;
  LaunchSnapshotDigest digest{};
  std::optional<db::ProxyGeo> geo;
};

namespace {

constexpr std::string_view kRestoreNeedsCheck = "请先完成启动诊断";

bool Unfinished(std::string_view status) {
  return status == kLaunchCheckChecking || status == kLaunchJobLaunching || status == kLaunchJobRestoring;
}

}  // namespace

ProfileLaunchChecks::ProfileLaunchChecks(BrowserService& service, LaunchCheckOptions options)
    : service_(service), options_(std::move(options)) {}

ProfileLaunchChecks::~ProfileLaunchChecks() {
  std::unique_lock lock(mu_);
  for (auto& [id, job] : jobs_) job->ctx->Cancel();
  tasks_done_.wait(lock, [this] { return tasks_ == 0; });
}

base::Context::Clock::time_point ProfileLaunchChecks::Now() const {
  return options_.clock ? options_.clock() : base::Context::Clock::now();
}

bool ProfileLaunchChecks::OlderThanReadyAge(const Job& job) const {
  return Now() - job.created_at > kLaunchCheckReadyAge;
}

void ProfileLaunchChecks::ExpireLocked(Job& job) {
  if (job.view.status != kLaunchJobReady || !OlderThanReadyAge(job)) return;
  job.view.status = kLaunchCheckError;
  job.view.error = "启动诊断已过期，请重新检测";
  job.err = ErrLaunchCheckChanged;
  job.view.can_restore_fingerprint = false;
  job.view.restore_fingerprint_reason = "启动诊断已过期，请重新检测后恢复";
  job.ctx->Cancel();
}

void ProfileLaunchChecks::CancelLocked(Job& job) {
  job.ctx->Cancel();
  job.view.status = kLaunchJobCancelled;
  job.view.can_restore_fingerprint = false;
  for (auto& item : job.view.checks) {
    if (item.status == kLaunchCheckPending || item.status == kLaunchCheckChecking) {
      item.status = kLaunchCheckSkipped;
      item.message = "检测已取消";
    }
  }
}

void ProfileLaunchChecks::PruneLocked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = *it->second;
    ExpireLocked(job);
    if (!Unfinished(job.view.status) && OlderThanReadyAge(job)) {
      job.ctx->Cancel();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  if (jobs_.size() < kLaunchCheckJobLimit) return;
  auto oldest = jobs_.end();
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    const Job& job = *it->second;
    if (Unfinished(job.view.status) || job.view.status == kLaunchJobReady) continue;
    if (oldest == jobs_.end() || job.created_at < oldest->second->created_at) oldest = it;
  }
  if (oldest != jobs_.end()) jobs_.erase(oldest);
}

// The translations are added after the lock is released.
ProfileLaunchCheck ProfileLaunchChecks::CloneLocked(const Job& job) const { return job.view; }

namespace {

ProfileLaunchCheck Described(ProfileLaunchCheck view) {
  for (auto& item : view.checks) item.message_i18n = i18n::Describe(item.message);
  view.error_i18n = i18n::Describe(view.error);
  view.restore_fingerprint_reason_i18n = i18n::Describe(view.restore_fingerprint_reason);
  return view;
}

}  // namespace

base::Result<ProfileLaunchCheck> ProfileLaunchChecks::Begin(std::string_view profile_id, bool shared) {
  auto profile = db::Profiles(service_.database()).GetProfile(profile_id);
  if (!profile.has_value()) return base::Fail(profile.error());
  if (!*profile) return base::Fail(db::ErrNotFound);
  if (auto binding = service_.Binding((*profile)->kernel_family); !binding.has_value()) {
    return base::Fail(binding.error());
  }

  std::unique_lock lock(mu_);
  PruneLocked();
  for (const auto& [id, job] : jobs_) {
    if (job->view.profile_id != profile_id) continue;
    if (job->view.status == kLaunchJobLaunching || job->view.status == kLaunchJobRestoring) {
      return base::Fail(ErrLaunchCheckBusy);
    }
  }
  if (shared) {
    for (auto& [id, job] : jobs_) {
      if (!job->shared || job->view.profile_id != profile_id) continue;
      if (job->view.status == kLaunchCheckChecking) {
        ProfileLaunchCheck view = CloneLocked(*job);
        lock.unlock();
        return Described(std::move(view));
      }
      if (job->view.status == kLaunchJobReady) CancelLocked(*job);
    }
  }
  if (jobs_.size() >= kLaunchCheckJobLimit) return base::Fail(ErrLaunchCheckLimit);

  auto job = std::make_shared<Job>();
  job->ctx = base::Context::WithDeadline(service_.context(), base::Context::Clock::now() + options_.deadline);
  job->view.id = base::NewUUID();
  job->view.profile_id = (*profile)->id;
  job->view.profile_name = (*profile)->name;
  job->view.display_id = (*profile)->display_id;
  job->view.status = kLaunchCheckChecking;
  job->view.total = static_cast<int>(kLaunchCheckStageCount);
  job->view.restore_fingerprint_reason = kRestoreNeedsCheck;
  for (const auto& stage : kLaunchCheckStages) {
    job->view.checks.push_back(ProfileLaunchCheckItem{
        .id = std::string(stage.id), .title = std::string(stage.title), .status = std::string(kLaunchCheckPending)});
  }
  job->created_at = Now();
  job->shared = shared;
  jobs_.emplace(job->view.id, job);
  ProfileLaunchCheck view = CloneLocked(*job);
  ++tasks_;
  std::thread([this, job] { Run(job); }).detach();
  lock.unlock();
  return Described(std::move(view));
}

base::Result<ProfileLaunchCheck> ProfileLaunchChecks::Get(std::string_view job_id) {
  ProfileLaunchCheck view;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return base::Fail(base::Error::New("启动诊断不存在，请重新检测"));
    ExpireLocked(*it->second);
    view = CloneLocked(*it->second);
  }
  return Described(std::move(view));
}

base::Error ProfileLaunchChecks::Cancel(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return base::Error::New("启动诊断不存在");
  const std::string& status = it->second->view.status;
  if (status == kLaunchJobLaunching || status == kLaunchJobLaunched || status == kLaunchJobRestoring) {
    return base::Error::New("浏览器已经开始启动或正在恢复指纹，无法取消诊断");
  }
  CancelLocked(*it->second);
  return {};
}

std::optional<LaunchCheckPoll> ProfileLaunchChecks::Poll(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  ExpireLocked(*it->second);
  return LaunchCheckPoll{CloneLocked(*it->second), it->second->err};
}

void ProfileLaunchChecks::Discard(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second->shared) return;
  CancelLocked(*it->second);
  jobs_.erase(it);
}

std::size_t ProfileLaunchChecks::Count() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

bool ProfileLaunchChecks::UpdateStage(const JobPtr& job, std::size_t index, std::string_view status,
                                      std::string message) {
  std::lock_guard lock(mu_);
  if (job->view.status != kLaunchCheckChecking) return false;
  if (auto err = job->ctx->Err()) {
    CancelLocked(*job);
    if (err.Is(base::ErrDeadlineExceeded)) {
      job->view.status = kLaunchCheckError;
      job->view.error = ErrLaunchCheckTimeout.message();
      job->err = ErrLaunchCheckTimeout;
    }
    return false;
  }
  auto& item = job->view.checks[index];
  item.status = status;
  item.message = std::move(message);
  if (status != kLaunchCheckChecking) {
    ++job->view.completed;
    if (status == kLaunchCheckWarning) ++job->view.warning_count;
    if (status == kLaunchCheckError) ++job->view.error_count;
  }
  return true;
}

void ProfileLaunchChecks::Run(const JobPtr& job) {
  auto finish = [&] {
    job->ctx->Cancel();
    std::lock_guard lock(mu_);
    if (--tasks_ == 0) tasks_done_.notify_all();
  };
  LaunchCheckRun run{.profile_id = job->view.profile_id};
  auto stages = options_.source->Stages();
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (!UpdateStage(job, i, kLaunchCheckChecking, "")) return finish();
    LaunchCheckStatus result = stages[i](job->ctx, run);
    if (!UpdateStage(job, i, result.status, SafeProfileLaunchError(result.message, run.snapshot.get()))) {
      return finish();
    }
    if (result.status == kLaunchCheckError) run.blocked = true;
  }

  LaunchRestoreOffer offer{.reason = std::string(kRestoreNeedsCheck)};
  if (!run.blocked && run.snapshot) offer = options_.source->RestoreAvailability(*run.snapshot, run.geo);
  base::Result<LaunchSnapshotDigest> digest = base::Fail(base::Error::New("no launch snapshot"));
  if (!run.blocked && run.snapshot) digest = options_.source->Digest(*run.snapshot);

  {
    std::lock_guard lock(mu_);
    if (job->view.status == kLaunchCheckChecking) {
      if (run.blocked) {
        job->view.status = kLaunchJobBlocked;
        job->view.restore_fingerprint_reason = "请先修复阻止启动的异常并重新检测";
      } else if (!digest.has_value()) {
        job->view.status = kLaunchCheckError;
        job->view.error = "无法核验环境配置，请重新检测";
      } else {
        job->snapshot = std::move(run.snapshot);
        job->digest = *digest;
        job->geo = std::move(run.geo);
        job->view.status = kLaunchJobReady;
        job->view.can_restore_fingerprint = offer.available;
        job->view.restore_fingerprint_reason = std::move(offer.reason);
      }
    }
  }
  finish();
}

base::Error ProfileLaunchChecks::Launch(const base::Context::Ptr& ctx, std::string_view job_id, bool confirm_warnings) {
  if (auto err = ctx->Err()) return err;
  JobPtr job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return ProfileLaunchCheckError("启动诊断不存在，请重新检测", ErrLaunchCheckChanged);
    job = it->second;
    ExpireLocked(*job);
    if (job->view.status != kLaunchJobReady) {
      return ProfileLaunchCheckError("启动诊断尚未通过、已取消或已使用，请重新检测",
                                     job->err ? job->err : ErrLaunchCheckChanged);
    }
    if (job->view.warning_count > 0 && !confirm_warnings) {
      return base::Error::New("诊断发现提醒项，请确认后再启动");
    }
    job->view.status = kLaunchJobLaunching;
    job->view.can_restore_fingerprint = false;
  }
  // Only the gate changes a launching job, and it set the snapshot, digest,
  // location and start before the job became ready.
  base::Error failure = LaunchUnderKernelLock(ctx, *job);
  std::lock_guard lock(mu_);
  job->ctx->Cancel();
  if (failure) {
    job->view.status = kLaunchCheckError;
    job->view.error = SafeProfileLaunchError(failure.message(), job->snapshot.get());
    job->err = failure;
    return ProfileLaunchCheckError(job->view.error, failure);
  }
  job->view.status = kLaunchJobLaunched;
  return {};
}

base::Error ProfileLaunchChecks::LaunchUnderKernelLock(const base::Context::Ptr& ctx, const Job& job) {
  ProfileKernelLock lock(service_, job.view.profile_id);
  if (auto err = ctx->Err()) return err;
  if (auto err = service_.context()->Err()) return ProfileLaunchCheckError("应用正在关闭，无法启动浏览器", err);
  auto fresh = options_.source->Snapshot(job.view.profile_id);
  if (!fresh.has_value()) return fresh.error();
  auto digest = options_.source->Digest(*fresh);
  if (!digest.has_value()) return digest.error();
  if (*digest != job.digest || OlderThanReadyAge(job)) return ErrLaunchCheckChanged;
  if (service_.runtime().IsRunning(job.view.profile_id)) return base::Error::New("环境已在运行，不能重复启动");
  if (auto err = ctx->Err()) return err;
  ProfileLauncher* launcher = service_.launcher();
  if (!launcher) return base::Error::New("浏览器内核启动尚不可用");
  const std::vector<std::string> camera_paths{fresh->ResolvedFFmpegPath};
  return launcher->LaunchCheckedLocked(fresh->Profile, job.geo, camera_paths);
}

base::Error ProfileLaunchChecks::RestoreFingerprint(std::string_view job_id) {
  JobPtr job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return base::Error::New("启动诊断不存在，请重新检测");
    job = it->second;
    ExpireLocked(*job);
    if (job->view.status != kLaunchJobReady) {
      return base::Error::New("仅能从当前已完成的启动诊断恢复指纹，请重新检测");
    }
    if (!job->view.can_restore_fingerprint) return base::Error::New(job->view.restore_fingerprint_reason);
    job->view.status = kLaunchJobRestoring;
    job->view.can_restore_fingerprint = false;
    job->view.restore_fingerprint_reason = "正在恢复上次成功启动的指纹";
  }
  // Only this call changes a restoring job; its snapshot, digest, location
  // and start were set before it became ready.
  base::Error failure = WithLarkspireConfigWrite(&service_, service_.data_dir(), job->view.profile_id,
                                                 [&] { return RestoreUnderConfigWrite(*job); });
  std::lock_guard lock(mu_);
  job->ctx->Cancel();
  if (failure) {
    job->view.status = kLaunchCheckError;
    job->view.error = SafeProfileLaunchError(failure.message(), job->snapshot.get());
    job->view.restore_fingerprint_reason = "恢复未完成，请重新检测后重试";
    job->err = failure;
    return ProfileLaunchCheckError(job->view.error, failure);
  }
  job->view.status = kLaunchJobRestored;
  job->view.error.clear();
  job->view.restore_fingerprint_reason = "已恢复指纹并关闭启动随机，请重新检测后确认启动";
  return {};
}

base::Error ProfileLaunchChecks::RestoreUnderConfigWrite(const Job& job) {
  if (service_.context()->Err()) return base::Error::New("应用正在关闭，无法恢复指纹");
  auto fresh = options_.source->Snapshot(job.view.profile_id);
  if (!fresh.has_value()) return fresh.error();
  auto digest = options_.source->Digest(*fresh);
  if (!digest.has_value()) return digest.error();
  if (*digest != job.digest || OlderThanReadyAge(job)) {
    return base::Error::New("环境或启动历史已变更，或诊断已过期，请重新检测后恢复");
  }
  return options_.source->RestoreFingerprint(*fresh, job.geo);
}

}  // namespace wrenmoor::services
