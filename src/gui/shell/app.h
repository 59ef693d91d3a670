// The root of the GUI: one per process. It owns the preferences, the
// router, the page state and the main window's reference, brings the
// results of background work and the back end's events onto the main loop
// (Update is the only way to touch GUI state from another thread), and
// reports outcomes as toasts.
#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "gui/kit/prefs.h"
#include "gui/kit/theme.h"
#include "gui/kit/toasts.h"
#include "gui/shell/network_status.h"
#include "gui/shell/pages.h"
#include "gui/shell/routes.h"
#include "gui/shell/tray_sampling.h"

namespace wrenmoor::services {
class ProfileService;
class ProxyService;
class SubscriptionService;
class DiagnosticService;
class GroupService;
class ExtensionService;
class BrowserService;
class CookieService;
class GeoService;
class APIService;
class NetworkService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui::apipage {
class ApiPage;
}

namespace wrenmoor::gui {

class MainWindow;
class KernelsHost;
class SystemAppearanceWatcher;
class TrayPanelView;

// The back-end handles of the GUI; pages reach the back end only through
// them. Any of them may be missing (a page then shows nothing to load).
struct Services {
  services::ProfileService* profile = nullptr;
  services::ProxyService* proxy = nullptr;
  services::SubscriptionService* subscription = nullptr;
  services::DiagnosticService* diagnostic = nullptr;
  services::GroupService* group = nullptr;
  services::ExtensionService* extension = nullptr;
  services::BrowserService* browser = nullptr;
  services::CookieService* cookie = nullptr;
  services::GeoService* geo = nullptr;
  services::APIService* api = nullptr;
  services::NetworkService* network = nullptr;
  std::filesystem::path data_dir;
};

// One running profile as the tray panel lists it.
struct TrayProfileRow {
  std::string id;
  std::string name;
  std::optional<std::int64_t> number;  // the display number
  std::string platform;                // the fingerprint's platform, empty when unknown
  std::string ui_status;               // the row's transient status ("stopping", ...), empty when none
};

// What the tray panel reads of the profile list.
struct TrayProfiles {
  bool loading = false;
  std::string error;
  std::vector<TrayProfileRow> running;  // in the list's order
};

// The profile list as the tray panel uses it, given by its owner.
struct TrayProfileSource {
  std::function<TrayProfiles()> list;
  // A panel opened: running states at once, a first load if none ran.
  std::function<void()> attached;
  // Once per frame of an open panel.
  std::function<void()> poll;
  std::function<void(const std::string& id)> stop;
};

struct AppOptions {
  // The session bus the system appearance is read from.
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The toasts' clock; a steady clock when unset.
  std::function<ToastTime()> clock;
  // Where the release notes' relative links point; empty: the update
  // server's own origin.
  std::string update_origin;
  // The embedded changelogs (Markdown, newest release first), in English
  // and in Chinese: the updates tab shows the running version's section of
  // the one in the interface language.
  std::string changelog;
  std::string changelog_chinese;
};

// A router with history: each entry is a location and its title.
struct RouterState {
  struct Entry {
    std::string location;
    std::string title;
  };
  std::vector<Entry> history;
  std::string location() const { return history.empty() ? std::string(kStartPath) : history.back().location; }
};

class App : public QObject {
 public:
  App(Services services, std::string_view logo_png, AppOptions options = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Keeps the window; from now on Update runs its operations.
  void Attach(MainWindow* window);
  bool attached() const noexcept { return attached_.load(); }
  // Keeps the open tray panel (none once it closed); it is redrawn with
  // the main window.
  void AttachTrayPanel(TrayPanelView* panel);
  TrayPanelView* tray_panel() const noexcept { return tray_panel_; }
  void SetTrayProfileSource(TrayProfileSource source) { tray_profiles_ = std::move(source); }
  TrayProfiles TrayProfileList() const;
  void StopTrayProfile(const std::string& id);
  // Once per frame of an open panel: the profile list's poll and, when the
  // schedule allows, a sampling pass; the panel's next frame after `redraw`.
  void PollTrayResources(const std::function<void(std::chrono::milliseconds)>& redraw);

  // Starts a connectivity check unless one runs.
  void RefreshNetwork();
  // The colour of a tone.
  static Color NetworkColor(const Theme& theme, std::string_view tone);

  // Runs `op` on the main loop, then redraws (one redraw for the
  // operations queued before it); dropped while no window is attached and
  // once the App is shutting down. Safe from any thread.
  void Update(std::function<void()> op);

  // From now on every post is dropped, also those already queued (at quit,
  // before the window and the services go away).
  void Shutdown();
  bool shutting_down() const noexcept { return shutting_down_.load(); }

  // Runs `work` on a new thread and hands its error to `completion`
  // through Update. An exception leaving `work` arrives as an error.
  void Run(std::function<base::Error()> work, std::function<void(base::Error)> completion);

  // Waits until every piece of background work has returned.
  void WaitForBackgroundWork();

  // Runs `work` on a new thread and hands its result to `completion`
  // through Update. An exception leaving `work` arrives as an error.
  template <class T>
  void Async(std::function<base::Result<T>()> work, std::function<void(base::Result<T>)> completion) {
    StartBackground([this, work = std::move(work), completion = std::move(completion)]() mutable {
      auto result = std::make_shared<base::Result<T>>(Guarded<base::Result<T>>(
          work, [](base::Error err) { return base::Result<T>(std::unexpected(std::move(err))); }));
      Update([completion = std::move(completion), result] { completion(std::move(*result)); });
    });
  }

  // As Async for work whose value travels whatever its error (a value that
  // failed part-way, or the zero value when it failed early).
  template <class T>
  void AsyncValue(std::function<std::pair<T, base::Error>()> work, std::function<void(T, base::Error)> completion) {
    StartBackground([this, work = std::move(work), completion = std::move(completion)]() mutable {
      auto result = std::make_shared<std::pair<T, base::Error>>(Guarded<std::pair<T, base::Error>>(
          work, [](base::Error err) { return std::pair<T, base::Error>(T{}, std::move(err)); }));
      Update([completion = std::move(completion), result] {
        completion(std::move(result->first), std::move(result->second));
      });
    });
  }

  // Pushes `location` onto the router (through Update).
  void Navigate(std::string location);

  // The event-bus subscriber: posts ApplyEvent through Update.
  void HandleEvent(std::string_view name, const std::any& payload);
  // The reactions of the pages to one event (main loop).
  void ApplyEvent(std::string_view name, const std::any& payload);

  // Preference changes (main loop); each saves a copy.
  void SetPrefs(const std::function<void(Prefs&)>& change);
  void SetLocale(std::string locale);
  void ResetPrefs();
  const Prefs& prefs() const noexcept { return prefs_; }
  // Moves on with every change of the preferences.
  std::uint64_t prefs_revision() const noexcept { return prefs_revision_; }
  PrefsStore& prefs_store() noexcept { return *store_; }

  // "Open Wrenmoor", "Settings", "Settings…", "Check for Updates",
  // "Quit Wrenmoor" in the interface language.
  std::vector<std::string> MenuLabels() const;

  // The theme of the current frame, rebuilt from the preferences and the
  // system's appearance.
  const Theme& ApplyTheme();
  const Theme& theme() const noexcept { return theme_; }
  const SystemAppearance& system_appearance() const;

  // The router (main loop).
  RouterState& router() noexcept { return router_; }
  void PushRoute(std::string location);

  // The kernels and extensions pages' models with the one followed kernel
  // install job (made on first use).
  KernelsHost& kernels();

  // The sidebar's trailing counts: -1 while unknown.
  std::int64_t ProfileCount() const;
  std::int64_t ProxyCount() const;
  std::int64_t GroupCount() const;
  std::int64_t ExtensionCount();
  std::int64_t KernelCount();
  // The API's running state from the API page's model (loaded on first
  // ask), none while unknown or without a page.
  std::optional<bool> ApiStatus();
  void AttachApiPage(apipage::ApiPage* page) noexcept { api_page_ = page; }

  // Toasts, from any thread.
  std::string ShowToast(Toast toast) { return toasts_.Show(std::move(toast)); }
  std::string Notify(std::string_view kind, std::string_view text) { return toasts_.Notify(kind, text); }
  std::string Success(std::string_view text) { return Notify("success", text); }
  std::string Failure(std::string_view text) { return Notify("error", text); }
  std::string Warning(std::string_view text) { return Notify("warning", text); }
  std::string Loading(std::string_view text) { return Notify("loading", text); }
  void Failed(const base::Error& err, std::string_view fallback);
  void Dismiss(std::string_view id) { toasts_.Dismiss(id); }
  // Moves the pending toasts into a window's root (main loop, per frame).
  void FlushToasts(ToastRoot& root) { toasts_.Flush(root); }
  ToastTime Now() const { return clock_(); }
  const std::string& update_origin() const noexcept { return update_origin_; }
  const std::string& changelog() const noexcept { return changelog_; }
  const std::string& changelog_chinese() const noexcept { return changelog_chinese_; }

  const QImage& logo() const noexcept { return logo_; }
  const Services& services() const noexcept { return services_; }

  // Page state (main loop).
  ProfileListState profiles;
  GroupsPageState groups;
  ProxyLibraryState proxies;
  ExtensionsPageState extensions;
  SettingsPageState settings;
  NetworkState network;
  TraySampling tray;

 private:
  // The error an exception leaving background work becomes.
  static base::Error WorkFailed(std::string_view what);
  template <class R, class Work, class OnError>
  static R Guarded(Work& work, OnError on_error) {
    try {
      return work();
    } catch (const std::exception& e) {
      return on_error(WorkFailed(e.what()));
    } catch (...) {
      return on_error(WorkFailed("unknown exception"));
    }
  }
  void StartBackground(std::function<void()> job);
  void ScheduleRedraw();
  void Redraw();
  void SaveCopy();

  Services services_;
  std::function<ToastTime()> clock_;
  std::string update_origin_;
  std::string changelog_;
  std::string changelog_chinese_;
  std::unique_ptr<PrefsStore> store_;
  Prefs prefs_;
  std::uint64_t prefs_revision_ = 0;
  Theme theme_;
  RouterState router_;
  QImage logo_;
  std::unique_ptr<SystemAppearanceWatcher> appearance_;
  ToastQueue toasts_;
  std::atomic<bool> attached_{false};
  std::atomic<bool> shutting_down_{false};
  bool redraw_pending_ = false;  // main loop only
  MainWindow* window_ = nullptr;
  TrayPanelView* tray_panel_ = nullptr;
  apipage::ApiPage* api_page_ = nullptr;
  TrayProfileSource tray_profiles_;
  std::unique_ptr<KernelsHost> kernels_;
  std::function<void()> unsubscribe_;

  std::mutex work_mu_;
  std::condition_variable work_done_;
  int work_in_flight_ = 0;
};

}  // namespace wrenmoor::gui
