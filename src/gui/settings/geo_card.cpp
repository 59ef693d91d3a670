/*
 * Runs the check, download and uninstall of the GeoLite database as jobs on the event loop and
 * derives the card's view from the state they leave. Each job calls the service in one function
 * and returns a second one that changes the card, after checking through alive_ that the card
 * still exists. Refresh ends in FinishCheck, which may start a queued download; Download ends in
 * FinishDownload, which reports through HandleProgress and then answers the waiters. A finished or
 * failed download stays visible until a timer clears it, and reset_ tells a current timer from an
 * outdated one. Look and ProgressLook only read this state.
 */
#include "gui/settings/geo_card.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/strings.h"
#include "locales/messages.h"

namespace wrenmoor::gui::settings {
namespace {

// How long a result stays on the card before HandleProgress clears it; an error stays a second
// longer.
constexpr std::chrono::milliseconds kDoneShown{3000};
constexpr std::chrono::milliseconds kErrorShown{4000};
constexpr std::string_view kDash = "—";

bool ShowsProgress(const services::GeoDownloadProgressEvent& p) { return !p.Phase.empty() && p.Phase != "idle"; }

}  // namespace

GeoMirror GeoLiteMirror(const geo::GeoLiteSettings& settings) {
  GeoMirror mirror;
  mirror.owner_and_name = settings.mirror_owner + "/" + settings.mirror_name;
  // Trailing slashes are dropped so that exactly one separates the base from the owner and name,
  // whether or not the setting ends in one.
  std::string base = settings.mirror_web_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  mirror.url = base + "/" + mirror.owner_and_name;
  return mirror;
}

int ProgressPercent(std::int64_t downloaded, std::int64_t total) {
  if (total < 1) return 0;
  // Rounds to the nearest whole, so 2 of 3 gives 67. The clamp covers counts outside the total:
  // 2000 of 1000 is 200 and becomes 100, and -5 of 1000 becomes 0.
  const double percent = std::round(100.0 * static_cast<double>(downloaded) / static_cast<double>(total));
  return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

GeoCard::GeoCard(Env env, services::GeoService* geo, UninstallOp uninstall)
    : env_(std::move(env)), geo_(geo), uninstall_(std::move(uninstall)) {}

// A callback that has locked the flag keeps it in existence, so it must also read false once the
// card is gone.
GeoCard::~GeoCard() { *alive_ = false; }

void GeoCard::Refresh() {
  if (Running() || !geo_) return;
  refreshing_ = true;
  uninstall_failure_.clear();
  const std::int64_t sequence = ++sequence_;
  // The outer function works on its own copies of geo_ and the number and reads no member of the
  // card; only the returned function does, after the lifetime check.
  env_.loop->Start([this, alive = std::weak_ptr<bool>(alive_), geo = geo_, sequence]() -> std::function<void()> {
    auto result = std::make_shared<services::GeoVersionResult>(geo->GetGeoLiteVersionInfo());
    return [this, alive, sequence, result] {
      auto live = alive.lock();
      if (!live || !*live || sequence != sequence_) return;
      FinishCheck(*result);
    };
  });
}

void GeoCard::FinishCheck(const services::GeoVersionResult& result) {
  refreshing_ = false;
  // An answer without an error still counts as failed when it has no info or names no latest
  // version.
  fetch_error_ = static_cast<bool>(result.error) || !result.info || result.info->LatestVersion.empty();
  if (fetch_error_) {
    if (!info_) info_.emplace();
    if (result.info) {
      // A failed check can still know what is installed, so that part is kept. The latest version
      // and the update flag are cleared, and no update is offered on old knowledge.
      info_->LocalVersion = result.info->LocalVersion;
      info_->Installed = result.info->Installed;
    }
    info_->LatestVersion.clear();
    info_->UpdateAvail = false;
    const locales::Messages m(env_.Locale());
    env_.Notify("error", m.SettingsToastFetchFailed("GeoIP"));
  } else {
    info_ = *result.info;
  }
  // Reached after a failed check too. refreshing_ is already false here; otherwise Download would
  // queue itself again.
  if (download_queued_) {
    download_queued_ = false;
    Download();
  }
}

void GeoCard::Download(Waiter waiter) {
  // Stored before the busy check, so a caller that asks during a running download gets that
  // download's answer.
  if (waiter) waiters_.push_back(std::move(waiter));
  if (busy_) return;
  if (refreshing_) {
    download_queued_ = true;
    return;
  }
  if (uninstalling_) {
    const locales::Messages m(env_.Locale());
    const base::Error busy = base::Error::New(m.GeoUninstallBusy());
    // The list is emptied before the calls, so a waiter that asks for another download does not
    // change the list being walked.
    std::vector<Waiter> waiters = std::exchange(waiters_, {});
    for (Waiter& w : waiters) w(busy);
    return;
  }
  busy_ = true;
  uninstall_failure_.clear();
  // Outdates the timer of an earlier result, which must not clear what this download shows.
  ++reset_;
  progress_ = services::GeoDownloadProgressEvent{.Phase = "downloading"};
  // Translated before the job starts, so that the job does not need env_.
  const std::string no_service = locales::Messages(env_.Locale()).CommonError();
  env_.loop->Start([this, alive = std::weak_ptr<bool>(alive_), geo = geo_, no_service]() -> std::function<void()> {
    base::Error err = geo ? geo->DownloadGeoLite() : base::Error::New(no_service);
    return [this, alive, err] {
      auto live = alive.lock();
      if (live && *live) FinishDownload(err);
    };
  });
}

void GeoCard::FinishDownload(base::Error err) {
  // Cleared before the progress sink and the waiters run, so that they see the card idle and a
  // waiter can start the next download.
  busy_ = false;
  if (err) {
    HandleProgress(services::GeoDownloadProgressEvent{.Phase = "error", .Message = env_.ErrorText(err)});
  } else {
    // Only the phase changes: the message and byte counts of the last event stay.
    services::GeoDownloadProgressEvent done = progress_;
    done.Phase = "done";
    HandleProgress(done);
  }
  std::vector<Waiter> waiters = std::exchange(waiters_, {});
  for (Waiter& w : waiters) w(err);
}

// any_cast matches the exact type, so the event, the const pointer, the plain pointer and the
// shared pointer each need a branch. Null pointers and other types are ignored.
void GeoCard::HandleProgress(const std::any& payload) {
  if (const auto* event = std::any_cast<services::GeoDownloadProgressEvent>(&payload)) {
    HandleProgress(*event);
  } else if (const auto* ref = std::any_cast<const services::GeoDownloadProgressEvent*>(&payload); ref && *ref) {
    HandleProgress(**ref);
  } else if (const auto* mut = std::any_cast<services::GeoDownloadProgressEvent*>(&payload); mut && *mut) {
    HandleProgress(**mut);
  } else if (const auto* shared = std::any_cast<std::shared_ptr<services::GeoDownloadProgressEvent>>(&payload);
             shared && *shared) {
    HandleProgress(**shared);
  }
}

void GeoCard::HandleProgress(const services::GeoDownloadProgressEvent& event) {
  progress_ = event;
  // Called after progress_ is stored, so a sink that asks for ProgressLook sees this event.
  if (progress_sink_) progress_sink_(event);
  const bool done = event.Phase == "done";
  if (!done && event.Phase != "error") return;
  // If a second final event arrives, only its own timer still matches and the display time starts
  // over.
  const std::int64_t reset = ++reset_;
  env_.loop->After(done ? kDoneShown : kErrorShown, [this, alive = std::weak_ptr<bool>(alive_), reset, done] {
    auto live = alive.lock();
    if (!live || !*live || reset != reset_ || busy_) return;
    progress_ = {};
    if (done && loaded_) Refresh();
  });
}

void GeoCard::Uninstall() {
  if (Running() || (!uninstall_ && !geo_)) return;
  uninstalling_ = true;
  uninstall_failure_.clear();
  ++reset_;
  progress_ = {};
  UninstallOp op = uninstall_;
  if (!op) op = [geo = geo_] { return geo->UninstallGeoLite(); };
  env_.loop->Start([this, alive = std::weak_ptr<bool>(alive_), op = std::move(op)]() -> std::function<void()> {
    auto result = std::make_shared<services::GeoVersionResult>(op());
    return [this, alive, result] {
      auto live = alive.lock();
      if (!live || !*live) return;
      uninstalling_ = false;
      // Info is taken over even beside an error, so the card shows what the failed uninstall
      // reported as installed.
      if (result->info) info_ = result->info;
      if (result->error) {
        uninstall_failure_ = env_.ErrorText(result->error);
      } else {
        // Success without info leaves an empty record, not the versions known before.
        info_ = result->info.value_or(services::GeoVersionInfo{});
        fetch_error_ = false;
      }
    };
  });
}

// Progress wins over the uninstall, and both return early, so the versions and the action are
// filled in for the idle card alone.
GeoCardLook GeoCard::Look() const {
  GeoCardLook look;
  const bool showing = ShowsProgress(progress_);
  if (info_ && !showing) {
    look.installed_badge = info_->Installed;
    look.failed_badge = fetch_error_;
    look.update_badge = !fetch_error_ && info_->UpdateAvail;
  }
  look.refresh_spinning = refreshing_;
  look.refresh_enabled = !Running();
  look.uninstall_spinning = uninstalling_;
  look.uninstall_enabled = !Running() && info_ && info_->Installed;
  if (showing) {
    look.status = GeoCardLook::Status::kProgress;
    return look;
  }
  if (uninstalling_) {
    look.status = GeoCardLook::Status::kUninstalling;
    return look;
  }
  look.uninstall_failure = uninstall_failure_;
  // True only for a first check; later ones leave the known versions on display.
  look.checking = !info_ && refreshing_;
  if (info_) {
    look.versions = true;
    look.installed_version =
        info_->Installed && !info_->LocalVersion.empty() ? info_->LocalVersion : std::string(kDash);
    look.latest_version = info_->LatestVersion.empty() ? std::string(kDash) : info_->LatestVersion;
  }
  // The order matters: a failed check comes first because the latest version is then unknown. An
  // installed database with no update and no latest version gets no action.
  if (fetch_error_) {
    look.action = GeoCardLook::Action::kFetchFailed;
  } else if (!info_ || !info_->Installed) {
    look.action = GeoCardLook::Action::kInstall;
  } else if (info_->UpdateAvail) {
    look.action = GeoCardLook::Action::kUpdate;
  } else if (!info_->LatestVersion.empty()) {
    look.action = GeoCardLook::Action::kUpToDate;
  }
  look.action_enabled = !Running();
  return look;
}

GeoProgressLook GeoCard::ProgressLook() const {
  GeoProgressLook look;
  const services::GeoDownloadProgressEvent& p = progress_;
  if (p.Phase == "downloading") {
    look.phase = GeoProgressLook::Phase::kDownloading;
    look.percent = ProgressPercent(p.Downloaded, p.Total);
    // Uses the rounded percent, so 1 of 3 gives 0.33. At 0 percent a small value keeps the bar
    // visible.
    look.bar = look.percent == 0 ? 0.04 : look.percent / 100.0;
    look.speed = p.Speed > 0 ? p.Speed : 0;
    look.bytes = p.Downloaded >= 1;
    look.downloaded = p.Downloaded;
    look.total = p.Total >= 1 ? p.Total : 0;
  } else if (p.Phase == "done") {
    look.phase = GeoProgressLook::Phase::kDone;
    look.message = p.Message.empty() ? std::string() : env_.Translate(p.Message);
  } else if (p.Phase == "error") {
    look.phase = GeoProgressLook::Phase::kError;
    look.message = p.Message.empty() ? locales::Messages(env_.Locale()).CommonError() : env_.Translate(p.Message);
  }
  return look;
}

}  // namespace wrenmoor::gui::settings
