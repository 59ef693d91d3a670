/*
 * Builds the startup list of kernel and GeoIP items that need installing or updating, runs the
 * chosen one and tracks its outcome. Start queries both sources once after a delay; their answers
 * become StartupItems that Add merges into items_, unless the user has dismissed or snoozed them.
 * Action copies the chosen item into operation_, which the progress, completion and row code then
 * consult. GeoIP progress edits a stored toast and sets a dirty flag, and Frame, meant to be
 * called repeatedly, shows that toast and reports kernel errors.
 */
#include "gui/settings/startup_checks.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/kernels/rules.h"
#include "kernelversion/major.h"
#include "locales/messages.h"

namespace wrenmoor::gui::settings {
namespace {

constexpr std::chrono::milliseconds kCheckDelay{2000};
constexpr std::chrono::milliseconds kGeoErrorShown{8000};
constexpr std::chrono::milliseconds kGeoDoneShown{4000};
constexpr std::int64_t kFirstStartupMajor = 140;

}  // namespace

// Fields are zero-padded so that two dates can be compared as plain strings. tm_year counts from
// 1900 and tm_mon from 0, so 126, 2 and 5 give "2026-03-05".
std::string LocalDate(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return base::Sprintf("%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Returns 0 for a version this list should ignore. Converting the number back to text must
// reproduce the input, so "141" gives 141, while "0141" or "141.0" gives 0, as does "139" for
// being below the first supported major.
std::int64_t KernelStartupMajor(std::string_view version) {
  const std::int64_t major = kernelversion::Major(version);
  if (major < kFirstStartupMajor || std::to_string(major) != version) return 0;
  return major;
}

// Yields one update item per eligible installed row, in row order, preceded by at most one offer
// for the newest major. With 141 installed and outdated and 143 not installed, the result is 143
// as new_version, then 141 as update_avail.
std::vector<StartupItem> KernelStartupItems(const std::vector<services::LarkspireKernelVersion>& rows) {
  std::vector<StartupItem> items;
  const services::LarkspireKernelVersion* newest = nullptr;
  std::int64_t newest_major = 0;
  std::int64_t installed_major = 0;
  for (const services::LarkspireKernelVersion& row : rows) {
    const std::int64_t major = KernelStartupMajor(row.version);
    if (major == 0) continue;
    if (major > newest_major) {
      // Points into rows, which stays unchanged for the whole call, so no copy is needed until an
      // item is built.
      newest = &row;
      newest_major = major;
    }
    if (!row.installed) continue;
    installed_major = std::max(installed_major, major);
    const std::string local = kernels::SettingsBatchVersion(row.current_version);
    const std::string latest = kernels::SettingsBatchVersion(row.latest_version);
    if (!row.revision_known || !row.update_available || local.empty() || latest.empty()) continue;
    items.push_back({.id = "kernel/" + row.version + "/" + latest,
                     .kind = "kernel",
                     .status = "update_avail",
                     .local_version = local,
                     .latest_version = latest,
                     .kernel_version = row.version,
                     .kernel = row});
  }
  // The comparison of majors matters when two rows share one: if the first 143 row is not
  // installed but a second is, installed_major is also 143 and no offer is made.
  if (newest && !newest->installed && newest_major > installed_major) {
    const std::string latest = kernels::SettingsBatchVersion(newest->latest_version);
    if (!latest.empty()) {
      items.insert(items.begin(), StartupItem{.id = "kernel/" + newest->version + "/" + latest,
                                              .kind = "kernel",
                                              .status = "new_version",
                                              .latest_version = latest,
                                              .kernel_version = newest->version,
                                              .kernel = *newest});
    }
  }
  return items;
}

// A missing database is reported even when the latest version is unknown, but an update needs a
// version to name. Nullopt means there is nothing to show.
std::optional<StartupItem> GeoStartupItem(const services::GeoVersionInfo& info) {
  if (!info.Installed) {
    return StartupItem{.id = "geoip/not_installed/" + info.LatestVersion,
                       .kind = "geoip",
                       .status = "not_installed",
                       .latest_version = info.LatestVersion};
  }
  if (info.UpdateAvail && !info.LatestVersion.empty()) {
    return StartupItem{.id = "geoip/update_avail/" + info.LatestVersion,
                       .kind = "geoip",
                       .status = "update_avail",
                       .local_version = info.LocalVersion,
                       .latest_version = info.LatestVersion};
  }
  return std::nullopt;
}

// Either pointer may be null. Neither object is deleted here, so both must outlive this one.
StartupChecks::StartupChecks(Env env, GeoCard* geo, KernelInstaller* kernels, StartupSources sources)
    : env_(std::move(env)), geo_(geo), kernels_(kernels), sources_(std::move(sources)) {}

// Pending callbacks hold a weak_ptr to this flag and test it before touching any member, so those
// that run after destruction do nothing.
StartupChecks::~StartupChecks() { *alive_ = false; }

void StartupChecks::Start() {
  if (started_) return;
  started_ = true;
  env_.loop->After(kCheckDelay, [this, alive = std::weak_ptr<bool>(alive_)] {
    auto live = alive.lock();
    if (!live || !*live) return;
    if (sources_.geo) {
      // The outer callable works on a copy of the query and does not touch this object; only the
      // callable it returns does, after checking the flag.
      env_.loop->Start([this, alive, query = sources_.geo]() -> std::function<void()> {
        auto answer = std::make_shared<services::GeoVersionResult>(query());
        return [this, alive, answer] {
          auto live = alive.lock();
          if (!live || !*live || answer->error || !answer->info) return;
          std::vector<StartupItem> items;
          if (auto item = GeoStartupItem(*answer->info)) items.push_back(std::move(*item));
          Add(items);
        };
      });
    }
    if (sources_.kernels) {
      env_.loop->Start([this, alive, query = sources_.kernels]() -> std::function<void()> {
        auto answer = std::make_shared<base::Result<services::LarkspireKernelCatalog>>(query());
        return [this, alive, answer] {
          auto live = alive.lock();
          if (!live || !*live || !answer->has_value()) return;
          Add(KernelStartupItems((*answer)->versions));
        };
      });
    }
  });
}

// The two queries answer independently, so each call merges into the list instead of replacing it.
// An item whose id is already present is overwritten in place and keeps its position.
void StartupChecks::Add(const std::vector<StartupItem>& items) {
  if (dismissed_all_) return;
  if (sources_.snoozed_on && env_.today && sources_.snoozed_on() == env_.today()) return;
  for (const StartupItem& item : items) {
    // Ids end in the latest version, so dismissing one release does not hide a later one.
    if (dismissed_.contains(item.id)) continue;
    auto same = std::find_if(items_.begin(), items_.end(), [&](const StartupItem& i) { return i.id == item.id; });
    if (same != items_.end()) {
      *same = item;
    } else {
      items_.push_back(item);
    }
  }
  open_ = !items_.empty();
}

// An empty id dismisses everything and makes later Add calls return at once, which also covers a
// query still in flight.
void StartupChecks::Dismiss(std::string_view id) {
  if (id.empty()) {
    dismissed_all_ = true;
    open_ = false;
    items_.clear();
    return;
  }
  dismissed_.emplace(id);
  std::erase_if(items_, [&](const StartupItem& i) { return i.id == id; });
  open_ = !items_.empty() && !dismissed_all_;
}

// The stored date makes Add drop results for the rest of that day, even in a later run if the
// source persists it; the dismissal hides the list now.
void StartupChecks::Snooze() {
  if (sources_.snooze && env_.today) sources_.snooze(env_.today());
  Dismiss("");
}

bool StartupChecks::Busy() const { return geo_busy_ || (kernels_ && (kernels_->Busy() || kernels_->Uninstalling())); }

std::string StartupChecks::GeoLabel(const StartupItem& item) const {
  const locales::Messages m(env_.Locale());
  return m.StartupKindGeoip() + ": " + (item.status == "update_avail" ? m.StartupUpdating() : m.StartupInstalling());
}

// One operation runs at a time. A click during a kernel install only reopens its dialog.
void StartupChecks::Action(const StartupItem& item) {
  if (Busy()) {
    if (kernels_ && kernels_->Busy()) kernels_->ShowDialog();
    return;
  }
  operation_ = item;
  last_kernel_error_.clear();
  const locales::Messages m(env_.Locale());
  if (item.kind == "kernel") {
    if (KernelStartupMajor(item.kernel_version) != 0 && kernels_) {
      kernels_->Start(item.kernel_version, item.status == "update_avail");
    } else {
      env_.Notify("error", m.KernelsVersionUnavailable());
    }
    return;
  }
  geo_busy_ = true;
  // The toast is kept and edited, so progress and result are shown under the same id.
  geo_toast_ = ToastSpec{
      .id = env_.next_toast_id(), .kind = "loading", .title = GeoLabel(item), .timeout = std::chrono::milliseconds(-1)};
  geo_toast_dirty_ = true;
  // The id is captured by value because the item may be gone from the list when the download ends.
  // A failure leaves the row in place, so it can be tried again.
  auto done = [this, alive = std::weak_ptr<bool>(alive_), id = item.id](base::Error err) {
    auto live = alive.lock();
    if (!live || !*live) return;
    geo_busy_ = false;
    const locales::Messages m(env_.Locale());
    if (err) {
      geo_toast_->kind = "error";
      geo_toast_->title = env_.ErrorText(err);
      geo_toast_->timeout = kGeoErrorShown;
    } else {
      Dismiss(id);
      operation_.reset();
      geo_toast_->kind = "success";
      geo_toast_->title = m.StartupKindGeoip() + ": " + m.SettingsUpToDate();
      geo_toast_->timeout = kGeoDoneShown;
    }
    geo_toast_dirty_ = true;
  };
  if (geo_) {
    geo_->Download(std::move(done));
  } else {
    // Without a card, the completion is run directly with an error, which clears geo_busy_ and
    // turns the loading toast into an error.
    done(base::Error::New(m.CommonError()));
  }
}

void StartupChecks::GeoProgress(const services::GeoDownloadProgressEvent& event) {
  if (!geo_busy_ || !geo_toast_ || !operation_ || event.Phase != "downloading") return;
  std::string title = GeoLabel(*operation_);
  // No percentage is added while the total is unknown or zero.
  if (event.Total >= 1) title += " " + std::to_string(ProgressPercent(event.Downloaded, event.Total)) + "%";
  // Several events can round to the same percentage; skipping equal titles avoids showing the
  // toast again for each.
  if (title == geo_toast_->title) return;
  geo_toast_->title = std::move(title);
  geo_toast_dirty_ = true;
}

void StartupChecks::KernelInstalled(const std::string& version) {
  if (!operation_ || operation_->kind != "kernel" || operation_->kernel_version != version) return;
  // Copied first, because the reset destroys the string that Dismiss needs.
  const std::string id = operation_->id;
  operation_.reset();
  Dismiss(id);
}

void StartupChecks::Frame() {
  if (geo_toast_dirty_ && geo_toast_) {
    env_.show_toast(*geo_toast_);
    geo_toast_dirty_ = false;
  }
  if (!kernels_) return;
  if (kernels_->Busy()) {
    // Forgetting the last error while work is running lets a retry that fails with the same text
    // be reported again.
    last_kernel_error_.clear();
    return;
  }
  if (!operation_ || operation_->kind != "kernel" || kernels_->Version() != operation_->kernel_version) return;
  const std::string err = kernels_->Error();
  // The error stays readable across frames, so without this comparison it would be notified on
  // every one.
  if (err.empty() || err == last_kernel_error_) return;
  last_kernel_error_ = err;
  env_.Notify("error", err);
}

std::string StartupChecks::Title() const {
  const locales::Messages m(env_.Locale());
  const bool missing =
      std::any_of(items_.begin(), items_.end(), [](const StartupItem& i) { return i.status == "not_installed"; });
  return missing ? m.StartupAttentionTitle() : m.StartupUpdatesTitle();
}

std::string StartupChecks::Subtitle() const {
  return locales::Messages(env_.Locale()).StartupItemsRequire(static_cast<std::int64_t>(items_.size()));
}

StartupRowLook StartupChecks::Row(const StartupItem& item) const {
  const locales::Messages m(env_.Locale());
  StartupRowLook row;
  const bool kernel = item.kind == "kernel";
  row.title = kernel ? m.StartupKindKernel(item.kernel_version) : m.StartupKindGeoip();
  row.update = item.status == "update_avail";
  if (item.status == "new_version") {
    row.status = m.StartupNewVersion();
    row.version_lines = {m.StartupNotInstalled(), m.StartupLatestLabel(item.latest_version)};
  } else if (row.update) {
    row.status = m.StartupUpdateAvail();
    if (!item.local_version.empty()) {
      if (kernel) {
        row.version_lines = {m.KernelsColCurrentVersion() + ": " + item.local_version,
                             m.KernelsColLatestVersion() + ": " + item.latest_version};
      } else {
        row.version_lines = {item.local_version + " → " + item.latest_version};
      }
    }
  } else {
    row.status = m.StartupNotInstalled();
    row.version_lines = {item.latest_version.empty() ? m.StartupNotYetDownloaded()
                                                     : m.StartupLatestLabel(item.latest_version)};
  }
  const bool busy = Busy();
  // operation_ can remain set after a failure, so a matching id counts as running only while
  // something is busy.
  row.running = busy && operation_ && operation_->id == item.id;
  // Only another row's operation disables it: a running row's button reopens its progress.
  row.enabled = !busy || row.running;
  if (row.running) {
    row.button = row.update ? m.StartupUpdating() : m.StartupInstalling();
  } else {
    row.button = row.update ? m.StartupOnlineUpdate() : m.StartupOnlineInstall();
  }
  if (kernel && (row.update || item.status == "new_version")) {
    const std::string notes =
        kernels::SettingsKernelNotes(item.kernel ? &*item.kernel : nullptr, env_.BackendLanguage());
    row.notes = notes.empty() ? m.KernelsNoReleaseNotes() : notes;
  }
  return row;
}

}  // namespace wrenmoor::gui::settings
