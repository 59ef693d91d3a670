// The GeoLite2 City card of the settings page's components tab: the version
// check, the download with its progress (shared with the start-up checks),
// the uninstall, and what the card shows for each of these states. Busy
// states exclude each other: a download asked for during a check waits for
// the check's answer; one asked for during an uninstall fails at once.
// Event loop only.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "gui/settings/env.h"
#include "services/geo_service.h"

namespace wrenmoor::gui::settings {

// The links of the card: the database's publisher and the public mirror
// repository the file is served from.
inline constexpr std::string_view kGeoLitePublisherName = "MaxMind GeoLite2";
inline constexpr std::string_view kGeoLitePublisherURL = "https://dev.maxmind.com/geoip/geolite2-free-geolocation-data";

struct GeoMirror {
  std::string owner_and_name;  // "owner/name"
  std::string url;             // the repository's page
};
GeoMirror GeoLiteMirror(const geo::GeoLiteSettings& settings);

// round(100 × downloaded ÷ total) within 0-100; 0 when the total is unknown.
int ProgressPercent(std::int64_t downloaded, std::int64_t total);

// What the card shows, derived from its state.
struct GeoCardLook {
  bool installed_badge = false;
  bool failed_badge = false;  // "Request failed"
  bool update_badge = false;  // "Update available"
  bool refresh_spinning = false;
  bool refresh_enabled = false;
  bool uninstall_spinning = false;
  bool uninstall_enabled = false;

  enum class Status { kProgress, kUninstalling, kIdle };
  Status status = Status::kIdle;
  // kIdle, in order:
  std::string uninstall_failure;  // in Danger when not empty
  bool checking = false;          // "Checking…"
  bool versions = false;          // the "Installed:" and "Latest:" pair
  std::string installed_version;  // "—" when not installed or empty
  std::string latest_version;     // "—" when empty
  enum class Action { kNone, kFetchFailed, kInstall, kUpdate, kUpToDate };
  Action action = Action::kNone;
  bool action_enabled = false;
};

// The progress view of a download.
struct GeoProgressLook {
  enum class Phase { kNone, kDownloading, kDone, kError };
  Phase phase = Phase::kNone;
  int percent = 0;     // shown after the label when above 0
  double bar = 0;      // the bar's value: percent ÷ 100, 0.04 when 0
  double speed = 0;    // bytes per second, shown when above 0
  bool bytes = false;  // a byte line: downloaded, and the total when known
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  std::string message;  // done: the translated message; error: it or "Error"
};

class GeoCard {
 public:
  using Waiter = std::function<void(base::Error)>;
  using UninstallOp = std::function<services::GeoVersionResult()>;

  // `geo` may be missing (nothing to check); `uninstall` replaces the
  // service's uninstall.
  GeoCard(Env env, services::GeoService* geo, UninstallOp uninstall = {});
  ~GeoCard();
  GeoCard(const GeoCard&) = delete;
  GeoCard& operator=(const GeoCard&) = delete;

  // Every progress event the card applies is also told here (the start-up
  // checks' toast follows it).
  void OnProgress(std::function<void(const services::GeoDownloadProgressEvent&)> sink) {
    progress_sink_ = std::move(sink);
  }
  // The settings page has been drawn: a finished download then checks again.
  void MarkLoaded() { loaded_ = true; }

  void Refresh();
  void Download(Waiter waiter = {});
  void Uninstall();
  // One "geo:download-progress" payload: the event or a reference to one.
  void HandleProgress(const std::any& payload);
  void HandleProgress(const services::GeoDownloadProgressEvent& event);

  bool busy() const noexcept { return busy_; }
  bool refreshing() const noexcept { return refreshing_; }
  bool uninstalling() const noexcept { return uninstalling_; }
  bool download_queued() const noexcept { return download_queued_; }
  bool fetch_error() const noexcept { return fetch_error_; }
  const std::optional<services::GeoVersionInfo>& info() const noexcept { return info_; }
  const services::GeoDownloadProgressEvent& progress() const noexcept { return progress_; }
  const std::string& uninstall_failure() const noexcept { return uninstall_failure_; }
  bool has_service() const noexcept { return geo_ != nullptr; }
  // The uninstall confirmation.
  bool uninstall_open = false;

  GeoCardLook Look() const;
  GeoProgressLook ProgressLook() const;

 private:
  bool Running() const noexcept { return busy_ || refreshing_ || uninstalling_; }
  void FinishCheck(const services::GeoVersionResult& result);
  void FinishDownload(base::Error err);

  Env env_;
  services::GeoService* geo_;
  UninstallOp uninstall_;
  std::function<void(const services::GeoDownloadProgressEvent&)> progress_sink_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool loaded_ = false;
  std::optional<services::GeoVersionInfo> info_;
  bool fetch_error_ = false;
  bool refreshing_ = false;
  std::int64_t sequence_ = 0;
  services::GeoDownloadProgressEvent progress_;
  std::int64_t reset_ = 0;
  bool busy_ = false;
  std::vector<Waiter> waiters_;
  bool download_queued_ = false;
  bool uninstalling_ = false;
  std::string uninstall_failure_;
};

}  // namespace wrenmoor::gui::settings
