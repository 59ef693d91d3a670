#include "gui/settings/app_updates.h"

#include <algorithm>
#include <utility>

#include "base/version.h"
#include "gui/settings/geo_card.h"
#include "gui/settings/release_notes.h"
#include "locales/messages.h"

namespace wrenmoor::gui::settings {

const base::Error ErrUpdatesNotEnabled = base::Error::New("updates are not enabled for this build");

base::Result<std::optional<AppUpdate>> NativePageUpdater::Check() { return base::Fail(ErrUpdatesNotEnabled); }

base::Error NativePageUpdater::Install(const AppUpdate&, const std::function<void(std::int64_t, std::int64_t)>&) {
  return ErrUpdatesNotEnabled;
}

// The backend is not owned, and background work calls it without testing alive_, so it must
// outlive any work already started.
AppUpdates::AppUpdates(Env env, PageUpdater* backend) : env_(std::move(env)), backend_(backend) {}

// Closures still queued hold a weak pointer to the flag, so they find it false or gone and return
// without using the destroyed object.
AppUpdates::~AppUpdates() { *alive_ = false; }

// Runs at most once, and not at all after a check has begun. busy_ stays set until the answer
// arrives, so a check asked for meanwhile is refused.
void AppUpdates::Initialize() {
  if (initialized_) return;
  initialized_ = true;
  busy_ = true;
  env_.loop->Start([this, alive = std::weak_ptr<bool>(alive_), backend = backend_]() -> std::function<void()> {
    const bool enabled = backend->Enabled();
    return [this, alive, enabled] {
      auto live = alive.lock();
      if (!live || !*live) return;
      busy_ = false;
      if (!enabled) state_ = "disabled";
    };
  });
}

void AppUpdates::Check() {
  if (busy_ || state_ == "disabled" || state_ == "ready") return;
  initialized_ = true;
  busy_ = true;
  state_ = "checking";
  message_.clear();
  update_.reset();
  notes_.clear();
  downloaded_ = 0;
  total_ = 0;
  env_.loop->Start([this, alive = std::weak_ptr<bool>(alive_), backend = backend_]() -> std::function<void()> {
    auto apply = [this, alive](auto op) {
      return [this, alive, op = std::move(op)] {
        auto live = alive.lock();
        if (!live || !*live) return;
        busy_ = false;
        op();
      };
    };
    if (!backend->Enabled()) return apply([this] { state_ = "disabled"; });
    auto found = std::make_shared<base::Result<std::optional<AppUpdate>>>(backend->Check());
    auto notes = std::make_shared<std::string>();
    // The first star reaches the result and the second its optional, which is empty when nothing
    // newer exists. The notes are converted here, still in the background.
    if (found->has_value() && **found) *notes = ReleaseNotesMarkdown((**found)->notes);
    return apply([this, found, notes] {
      if (!found->has_value()) {
        Fail(found->error());
        return;
      }
      update_ = **found;
      notes_ = *notes;
      state_ = update_ ? "available" : "up-to-date";
    });
  });
}

void AppUpdates::Install() {
  // "error" is accepted so that a failed install can be retried. A failed check also ends in
  // "error", but it leaves update_ empty and is refused here.
  if (busy_ || !update_ || (state_ != "available" && state_ != "error")) return;
  busy_ = true;
  state_ = "downloading";
  message_.clear();
  downloaded_ = 0;
  total_ = 0;
  Loop* loop = env_.loop;
  env_.loop->Start([this, alive = std::weak_ptr<bool>(alive_), backend = backend_, update = *update_,
                    loop]() -> std::function<void()> {
    // Progress arrives off the event loop, so each report is posted to it. The loop pointer is a
    // captured copy, because reading env_ here would touch an object that may be gone.
    base::Error err = backend->Install(update, [this, alive, loop](std::int64_t done, std::int64_t total) {
      loop->Post([this, alive, done, total] {
        auto live = alive.lock();
        if (!live || !*live) return;
        downloaded_ = std::max<std::int64_t>(done, 0);
        total_ = std::max<std::int64_t>(total, 0);
        // A total of zero or less counts as unknown and stays "downloading": 10 of -5 is kept as
        // 10 of 0, while 100 of 100 moves on to "verifying/installing".
        state_ = total_ > 0 && downloaded_ >= total_ ? "verifying/installing" : "downloading";
      });
    });
    return [this, alive, err] {
      auto live = alive.lock();
      if (!live || !*live) return;
      busy_ = false;
      if (err) {
        Fail(err);
      } else {
        state_ = "ready";
      }
    };
  });
}

void AppUpdates::Restart() {
  if (busy_ || state_ != "ready") return;
  busy_ = true;
  env_.loop->Start([this, alive = std::weak_ptr<bool>(alive_), backend = backend_]() -> std::function<void()> {
    backend->Relaunch();
    return [this, alive] {
      auto live = alive.lock();
      // The state stays "ready", so a restart can be asked for again if the application is still
      // running.
      if (live && *live) busy_ = false;
    };
  });
}

// update_ is left alone, which is what lets Install() run again after a failure.
void AppUpdates::Fail(const base::Error& err) {
  if (err.Is(ErrUpdatesNotEnabled)) {
    state_ = "disabled";
    message_.clear();
    return;
  }
  state_ = "error";
  message_ = env_.ErrorText(err);
}

std::string ShownVersion(std::string reported) { return reported.empty() ? std::string(base::kVersion) : reported; }

void AppUpdates::SetChangelog(std::string_view changelog, std::string_view version, std::string_view language) {
  current_notes_.insert_or_assign(std::string(language),
                                  ReleaseNotesMarkdown(ChangelogReleaseNotes(changelog, version)));
}

const std::string& AppUpdates::current_notes() const {
  static const std::string none;
  if (auto it = current_notes_.find(env_.BackendLanguage()); it != current_notes_.end()) return it->second;
  if (auto it = current_notes_.find("en"); it != current_notes_.end()) return it->second;
  return none;
}

int AppUpdates::percent() const noexcept { return ProgressPercent(downloaded_, total_); }

std::string AppUpdates::Label() const {
  const locales::Messages m(env_.Locale());
  if (state_ == "error") return m.SettingsBadgeRequestFailed();
  if (state_ == "ready") return m.AppUpdateReady();
  if (state_ == "checking") return m.SettingsChecking();
  if (state_ == "disabled") return m.AppUpdateDisabled();
  if (state_ == "available") return m.SettingsBadgeUpdateAvail();
  if (state_ == "up-to-date") return m.SettingsUpToDate();
  if (state_ == "downloading") return m.AppUpdateDownloading();
  if (state_ == "verifying/installing") return m.AppUpdateVerifying();
  return m.AppUpdateIdle();
}

// update_ survives a failed install, so its notes stay visible in "error"; after a failed check it
// is empty and they are hidden.
bool AppUpdates::ShowsNotes() const { return update_.has_value() || state_ == "up-to-date" || state_ == "disabled"; }

std::string AppUpdates::InstallLabel() const {
  const locales::Messages m(env_.Locale());
  if (state_ == "ready") return m.AppUpdateRestart();
  if (state_ == "downloading") return m.AppUpdateDownloading();
  if (state_ == "verifying/installing") return m.AppUpdateInstalling();
  return m.AppUpdateInstall();
}

}  // namespace wrenmoor::gui::settings
