// The FFmpeg runtime card of the components tab: the status load, the
// refresh, the uninstall and the managed install, followed every 350 ms
// until it completes or fails, and what the card shows for each state. One
// operation at a time; answers of an install that is no longer followed
// are dropped. Event loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gui/settings/env.h"
#include "services/ffmpeg_runtime_service.h"

namespace wrenmoor::services {
class BrowserService;
}

namespace wrenmoor::gui::settings {

// The default links of the card: the FFmpeg project's download page and
// the npm mirror's folder of the ffmpeg-static binaries, with its name.
inline constexpr std::string_view kFFmpegDownloadPage = "https://ffmpeg.org/download.html";
inline constexpr std::string_view kFFmpegMirrorURL = "https://npmmirror.com/mirrors/ffmpeg-static/";

// The service calls of the card; each unset one goes to the browser service.
struct CameraRuntimeOps {
  std::function<base::Result<services::FFmpegRuntimeStatus>()> check, refresh, uninstall;
  std::function<base::Result<services::FFmpegRuntimeInstallJob>()> begin;
  std::function<base::Result<services::FFmpegRuntimeInstallJob>(const std::string& id)> poll;
};

struct CameraRuntimeLook {
  // Badges: "Downloading update…" while installing, else the state pill
  // and "Custom".
  bool downloading_badge = false;
  enum class Pill { kNone, kInstalled, kUnavailable, kNotInstalled };
  Pill pill = Pill::kNone;
  bool custom_badge = false;
  bool refresh_spinning = false;
  bool refresh_enabled = false;
  bool uninstall_spinning = false;
  bool uninstall_enabled = false;
  std::string uninstall_tooltip;
  // Sources and versions.
  std::string data_source_url;
  bool custom_source = false;  // "Custom executable" with the path as tooltip
  std::string download_source_url;
  std::string installed_version;    // "—", "Not checked" or the version
  std::string recommended_version;  // "—" or the version
  // The installation view, in order.
  bool checking = false;
  std::vector<std::string> failures;  // in Danger
  std::string catalog_error;          // the fallback line's tooltip when not empty
  bool progress = false;              // the install progress
  std::string install_failure;        // with the "kept" line
  enum class Done { kNone, kInstalled, kManagedReady, kUpToDate, kCustomInvalid };
  Done done = Done::kNone;  // after a completed job
  bool unsupported = false;
  enum class Install { kNone, kInstall, kRecommended };
  Install install = Install::kNone;
  bool install_enabled = false;
  Done ready = Done::kNone;  // the closing line without a completed job
  bool retry = false;
  bool retry_enabled = false;
};

struct CameraProgressLook {
  std::string label;
  double percent = 0;  // 0-100
  double bar = 0.02;   // at least 0.02
  bool bytes = false;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
};

class CameraRuntimeCard {
 public:
  CameraRuntimeCard(Env env, services::BrowserService* browser, CameraRuntimeOps ops = {});
  ~CameraRuntimeCard();
  CameraRuntimeCard(const CameraRuntimeCard&) = delete;
  CameraRuntimeCard& operator=(const CameraRuntimeCard&) = delete;

  // Drawn: the first load starts by itself.
  void Shown();
  void Load();
  void Refresh();
  void Uninstall();
  void Install();

  bool started() const noexcept { return started_; }
  bool ready() const noexcept { return ready_; }
  bool loading() const noexcept { return loading_; }
  bool installing() const noexcept { return busy_; }
  const services::FFmpegRuntimeStatus& runtime() const noexcept { return runtime_; }
  const std::optional<services::FFmpegRuntimeInstallJob>& job() const noexcept { return job_; }
  bool uninstall_open = false;

  CameraRuntimeLook Look() const;
  CameraProgressLook ProgressLook() const;

 private:
  bool Running() const noexcept { return loading_ || refreshing_ || uninstalling_ || busy_; }
  bool CanRun(bool has_op) const noexcept { return !Running() && (has_op || browser_); }
  using StatusOp = std::function<base::Result<services::FFmpegRuntimeStatus>()>;
  // Runs a status call: `running` while it runs, then `done` with the
  // status or `failure` with the error's text.
  void RunStatus(const StatusOp& op, bool& running, std::string& failure,
                 std::function<void(const services::FFmpegRuntimeStatus&)> done);
  // Asks for the job (the start or a poll) and takes its answer for `sequence`.
  void FollowJob(std::int64_t sequence, std::function<base::Result<services::FFmpegRuntimeInstallJob>()> op);
  void Accept(std::int64_t sequence, base::Result<services::FFmpegRuntimeInstallJob> job);

  Env env_;
  services::BrowserService* browser_;
  CameraRuntimeOps ops_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool started_ = false;
  bool ready_ = false;
  bool loading_ = false;
  bool refreshing_ = false;
  bool uninstalling_ = false;
  std::string failure_;
  services::FFmpegRuntimeStatus runtime_;
  std::string component_failure_;
  // The managed install.
  bool busy_ = false;
  std::int64_t sequence_ = 0;
  std::optional<services::FFmpegRuntimeInstallJob> job_;
  std::string install_failure_;
};

}  // namespace wrenmoor::gui::settings
