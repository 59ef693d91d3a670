#include "gui/settings/camera_runtime_card.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "locales/messages.h"
#include "services/browser_service.h"

namespace wrenmoor::gui::settings {
namespace {

constexpr std::chrono::milliseconds kPollEvery{350};
constexpr std::string_view kDash = "—";

}  // namespace

CameraRuntimeCard::CameraRuntimeCard(Env env, services::BrowserService* browser, CameraRuntimeOps ops)
    : env_(std::move(env)), browser_(browser), ops_(std::move(ops)) {
  if (!browser_) return;
  if (!ops_.check) ops_.check = [b = browser_] { return b->CheckFFmpegRuntimeUpdates(); };
  if (!ops_.refresh) ops_.refresh = [b = browser_] { return b->RefreshFFmpegRuntimeStatus(); };
  if (!ops_.uninstall) ops_.uninstall = [b = browser_] { return b->UninstallFFmpegRuntime(); };
  if (!ops_.begin) ops_.begin = [b = browser_] { return b->BeginInstallFFmpegRuntime(); };
  if (!ops_.poll) ops_.poll = [b = browser_](const std::string& id) { return b->GetFFmpegRuntimeInstall(id); };
}

CameraRuntimeCard::~CameraRuntimeCard() { *alive_ = false; }

void CameraRuntimeCard::Shown() {
  if (!started_ && browser_) Load();
}

void CameraRuntimeCard::Load() {
  if (!CanRun(static_cast<bool>(ops_.check)) || !ops_.check) return;
  started_ = true;
  failure_.clear();
  ready_ = false;
  RunStatus(ops_.check, loading_, failure_, [this](const services::FFmpegRuntimeStatus& status) {
    runtime_ = status;
    ready_ = true;
  });
}

void CameraRuntimeCard::Refresh() {
  if (!CanRun(static_cast<bool>(ops_.refresh)) || !ops_.refresh) return;
  component_failure_.clear();
  RunStatus(ops_.refresh, refreshing_, component_failure_, [this](const services::FFmpegRuntimeStatus& status) {
    runtime_ = status;
    ready_ = true;
    failure_.clear();
    job_.reset();
    install_failure_.clear();
  });
}

void CameraRuntimeCard::Uninstall() {
  if (!CanRun(static_cast<bool>(ops_.uninstall)) || !ops_.uninstall || !runtime_.CanUninstall) return;
  component_failure_.clear();
  RunStatus(ops_.uninstall, uninstalling_, component_failure_, [this](const services::FFmpegRuntimeStatus& status) {
    runtime_ = status;
    job_.reset();
    install_failure_.clear();
  });
}

void CameraRuntimeCard::RunStatus(const StatusOp& op, bool& running, std::string& failure,
                                  std::function<void(const services::FFmpegRuntimeStatus&)> done) {
  running = true;
  RunOnLoop<base::Result<services::FFmpegRuntimeStatus>>(
      *env_.loop, alive_, op,
      [&running, &failure, done = std::move(done), this](base::Result<services::FFmpegRuntimeStatus> result) {
        running = false;
        if (result.has_value()) {
          done(*result);
        } else {
          failure = env_.ErrorText(result.error());
        }
      });
}

void CameraRuntimeCard::Install() {
  if (!CanRun(static_cast<bool>(ops_.begin)) || !ops_.begin) return;
  busy_ = true;
  install_failure_.clear();
  job_.reset();
  component_failure_.clear();
  FollowJob(++sequence_, ops_.begin);
}

void CameraRuntimeCard::FollowJob(std::int64_t sequence,
                                  std::function<base::Result<services::FFmpegRuntimeInstallJob>()> op) {
  RunOnLoop<base::Result<services::FFmpegRuntimeInstallJob>>(
      *env_.loop, alive_, std::move(op),
      [this, sequence](base::Result<services::FFmpegRuntimeInstallJob> job) { Accept(sequence, std::move(job)); });
}

void CameraRuntimeCard::Accept(std::int64_t sequence, base::Result<services::FFmpegRuntimeInstallJob> answer) {
  if (!busy_ || sequence != sequence_) return;
  const locales::Messages m(env_.Locale());
  if (!answer.has_value()) {
    busy_ = false;
    install_failure_ = env_.ErrorText(answer.error());
    if (base::TrimSpace(install_failure_).empty()) install_failure_ = m.CommonError();
    return;
  }
  job_ = std::move(*answer);
  if (job_->Status) runtime_ = *job_->Status;
  if (job_->State == "error") {
    busy_ = false;
    install_failure_ = job_->Error.empty() ? m.CommonError() : env_.Translate(job_->Error);
    return;
  }
  if (job_->State == "complete") {
    busy_ = false;
    return;
  }
  const std::string id = job_->ID;
  env_.loop->After(kPollEvery, [this, alive = std::weak_ptr<bool>(alive_), sequence, id] {
    auto live = alive.lock();
    if (!live || !*live || !busy_ || sequence != sequence_ || !ops_.poll) return;
    FollowJob(sequence, [op = ops_.poll, id] { return op(id); });
  });
}

CameraRuntimeLook CameraRuntimeCard::Look() const {
  const locales::Messages m(env_.Locale());
  const services::FFmpegRuntimeStatus& s = runtime_;
  CameraRuntimeLook look;
  look.downloading_badge = busy_;
  if (!busy_ && ready_) {
    look.pill = s.Installed        ? CameraRuntimeLook::Pill::kInstalled
                : !s.Error.empty() ? CameraRuntimeLook::Pill::kUnavailable
                                   : CameraRuntimeLook::Pill::kNotInstalled;
    look.custom_badge = s.CustomPath;
  }
  look.refresh_spinning = refreshing_;
  look.refresh_enabled = !Running();
  look.uninstall_spinning = uninstalling_;
  look.uninstall_enabled = !Running() && s.CanUninstall;
  look.uninstall_tooltip = s.CanUninstall       ? m.CameraRuntimeUninstall()
                           : s.ManagedInstalled ? m.CameraRuntimeUninstallBlocked()
                                                : m.CameraRuntimeUninstallCustomHint();
  look.data_source_url = base::TrimSpace(s.DataSourceURL).empty() ? std::string(kFFmpegDownloadPage) : s.DataSourceURL;
  look.custom_source = s.CustomPath;
  look.download_source_url =
      base::TrimSpace(s.DownloadSourceURL).empty() ? std::string(kFFmpegMirrorURL) : s.DownloadSourceURL;
  if (s.Installed && !s.Version.empty()) {
    look.installed_version = s.Version;
  } else if (s.Installed && s.CustomPath) {
    look.installed_version = m.CameraRuntimeVersionUnknown();
  } else {
    look.installed_version = std::string(kDash);
  }
  look.recommended_version = s.LatestVersion.empty() ? std::string(kDash) : s.LatestVersion;

  look.checking = loading_ || refreshing_;
  for (const std::string* text : {&failure_, &component_failure_, &s.Error}) {
    if (!text->empty()) look.failures.push_back(env_.Translate(*text));
  }
  look.catalog_error = s.CatalogError;
  if (ready_) {
    if (busy_) {
      look.progress = true;
    } else {
      const bool complete = job_ && job_->State == "complete";
      const bool managed_ready_text = s.CustomPath || !s.CatalogError.empty();
      if (!install_failure_.empty()) {
        look.install_failure = install_failure_;
      } else if (complete) {
        look.done = CameraRuntimeLook::Done::kInstalled;
        if (s.ManagedInstalled && !s.UpdateAvailable) {
          look.done = managed_ready_text ? CameraRuntimeLook::Done::kManagedReady : CameraRuntimeLook::Done::kUpToDate;
        }
        if (s.CustomPath && !s.Installed) look.done = CameraRuntimeLook::Done::kCustomInvalid;
      }
      if (!s.Available) {
        look.unsupported = s.Error.empty();
      } else if (!s.ManagedInstalled || s.UpdateAvailable || !install_failure_.empty()) {
        look.install =
            s.UpdateAvailable ? CameraRuntimeLook::Install::kRecommended : CameraRuntimeLook::Install::kInstall;
        look.install_enabled = !Running();
      } else if (!complete) {
        look.ready = managed_ready_text ? CameraRuntimeLook::Done::kManagedReady : CameraRuntimeLook::Done::kUpToDate;
      }
    }
  } else if (!failure_.empty()) {
    look.retry = true;
    look.retry_enabled = !Running();
  }
  return look;
}

CameraProgressLook CameraRuntimeCard::ProgressLook() const {
  const locales::Messages m(env_.Locale());
  CameraProgressLook look;
  look.label = m.CameraRuntimePreparing();
  if (!job_) return look;
  if (job_->State == "verifying") look.label = m.CameraRuntimeVerifying();
  if (job_->State == "installing") look.label = m.CameraRuntimeInstalling();
  if (job_->State == "downloading") look.label = m.AppUpdateDownloading();
  look.percent = std::clamp(job_->Progress, 0.0, 100.0);
  look.bar = std::max(0.02, look.percent / 100.0);
  look.bytes = job_->Downloaded >= 1;
  look.downloaded = job_->Downloaded;
  look.total = job_->Total >= 1 ? job_->Total : 0;
  return look;
}

}  // namespace wrenmoor::gui::settings
