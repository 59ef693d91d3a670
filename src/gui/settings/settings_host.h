// The Qt side of the settings page's models: background work on a pool
// whose completions are queued to the event loop, one-shot timers, the
// interface texts, and the models themselves (the GeoLite card, the
// application updates and the start-up checks). Views redraw through the
// change callback, which runs after every completion, post and timer.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gui/settings/app_updates.h"
#include "gui/settings/browser_icon.h"
#include "gui/settings/camera_runtime_card.h"
#include "gui/settings/env.h"
#include "gui/settings/geo_card.h"
#include "gui/settings/route.h"
#include "gui/settings/startup_checks.h"

namespace wrenmoor::gui {

struct Services;

class SettingsHost : public QObject {
 public:
  struct Hooks {
    // A toast of a kind with its lifetime, and one added or replaced by id.
    std::function<void(std::string_view kind, std::string_view text)> notify;
    std::function<void(const settings::ToastSpec&)> show_toast;
    // The stored "Not today" date and its change.
    std::function<std::string()> snoozed_on;
    std::function<void(const std::string&)> snooze;
    // Whether the profile editor holds a draft, and the way back to it.
    std::function<bool()> editor_open;
    std::function<void()> return_to_editor;
    // The kernels page's installer, when there is one.
    settings::KernelInstaller* kernels = nullptr;
    // The application's updater; none: this build's own (it has none).
    settings::PageUpdater* updater = nullptr;
    // Replace the browser service's calls of the two cards (tests).
    settings::CameraRuntimeOps camera;
    settings::BrowserIconChoice::Check icon_check;
    settings::BrowserIconChoice::Save icon_save;
    // Where the release notes' relative links point; empty: the update
    // server's own origin.
    std::string update_origin;
    // The embedded changelogs, English and Chinese, and the running version
    // whose notes they hold.
    std::string changelog;
    std::string changelog_chinese;
    std::string version;
  };

  SettingsHost(const Services& services, Hooks hooks, QObject* parent = nullptr);
  ~SettingsHost() override;

  // Called after every completion, post and timer (main loop).
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }
  // Waits for the background work (tests and teardown).
  void WaitForJobs();

  const settings::Env& env() const noexcept { return env_; }
  settings::TabTracker& tabs() noexcept { return tabs_; }
  settings::GeoCard& geo() noexcept { return *geo_; }
  settings::AppUpdates& updates() noexcept { return *updates_; }
  settings::StartupChecks& startup() noexcept { return *startup_; }
  settings::CameraRuntimeCard& camera() noexcept { return *camera_; }
  settings::BrowserIconChoice& browser_icon() noexcept { return *browser_icon_; }
  // The profile editor is open; back to its draft.
  bool EditorOpen() const { return editor_open_ && editor_open_(); }
  void ReturnToEditor() {
    if (return_to_editor_) return_to_editor_();
  }
  // Opens a link of the page in the system browser; a failure is a toast.
  void OpenURL(const std::string& url);
  const std::string& update_origin() const noexcept { return update_origin_; }
  // The settings page was drawn with this tab query: what entering it sets
  // off runs once per change of tab.
  void EnterTab(std::string_view tab);

 private:
  class Loop;
  void Changed();

  std::unique_ptr<Loop> loop_;
  settings::Env env_;
  settings::TabTracker tabs_;
  std::function<void()> changed_;
  std::function<bool()> editor_open_;
  std::function<void()> return_to_editor_;
  std::string update_origin_;
  std::unique_ptr<settings::NativePageUpdater> native_updater_;
  std::unique_ptr<settings::GeoCard> geo_;
  std::unique_ptr<settings::AppUpdates> updates_;
  std::unique_ptr<settings::StartupChecks> startup_;
  std::unique_ptr<settings::CameraRuntimeCard> camera_;
  std::unique_ptr<settings::BrowserIconChoice> browser_icon_;
};

}  // namespace wrenmoor::gui
