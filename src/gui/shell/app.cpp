#include "gui/shell/app.h"

#include <QByteArray>
#include <QMetaObject>
#include <chrono>

#include "appevents/events.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/apipage/page.h"
#include "gui/kernels/kernels_host.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/shell/main_window.h"
#include "gui/shell/system_appearance.h"
#include "gui/shell/tray_panel.h"
#include "locales/catalog.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "services/network_service.h"

namespace wrenmoor::gui {
namespace {

ToastTime SteadyNow() {
  return std::chrono::duration_cast<ToastTime>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

App::App(Services services, std::string_view logo_png, AppOptions options)
    : services_(std::move(services)),
      clock_(options.clock ? std::move(options.clock) : std::function<ToastTime()>(SteadyNow)),
      update_origin_(std::move(options.update_origin)),
      changelog_(std::move(options.changelog)),
      changelog_chinese_(std::move(options.changelog_chinese)),
      toasts_(clock_, [this] {
        if (attached_.load())
          QMetaObject::invokeMethod(
              this, [this] { Redraw(); }, Qt::QueuedConnection);
      }) {
  store_ = std::make_unique<PrefsStore>(services_.data_dir / "ui-settings.json");
  router_.history.push_back({std::string(kStartPath), ""});
  prefs_ = store_->Load();
  locales::SetLocale(prefs_.locale);
  FollowToolkitLanguage();
  if (!logo_png.empty()) {
    logo_ = QImage::fromData(QByteArray(logo_png.data(), static_cast<qsizetype>(logo_png.size())), "PNG");
  }
  appearance_ = std::make_unique<SystemAppearanceWatcher>(options.bus);
  appearance_->OnChanged([this] { Redraw(); });
  unsubscribe_ =
      appevents::Subscribe([this](std::string_view name, const std::any& payload) { HandleEvent(name, payload); });
}

App::~App() {
  Shutdown();
  if (unsubscribe_) unsubscribe_();
  WaitForBackgroundWork();
}

void App::Shutdown() {
  shutting_down_.store(true);
  if (kernels_) kernels_->install().Shutdown();
}

KernelsHost& App::kernels() {
  if (!kernels_) {
    kernels_ = std::make_unique<KernelsHost>(
        services_, [this](std::string_view kind, std::string_view text) { return Notify(kind, text); }, this);
    kernels_->OnChange([this] { ScheduleRedraw(); });
    kernels_->env().dark = [this] { return theme_.record().dark; };
  }
  return *kernels_;
}

base::Error App::WorkFailed(std::string_view what) { return base::Errorf("后台任务意外中止：%s", std::string(what)); }

void App::WaitForBackgroundWork() {
  std::unique_lock lock(work_mu_);
  work_done_.wait(lock, [&] { return work_in_flight_ == 0; });
}

void App::Attach(MainWindow* window) {
  window_ = window;
  attached_.store(window != nullptr);
  if (window) {
    RefreshNetwork();
    window->Attached();
  }
  Redraw();
}

void App::AttachTrayPanel(TrayPanelView* panel) {
  tray_panel_ = panel;
  tray.Attach(panel != nullptr);
  if (!panel) return;
  if (tray_profiles_.attached) tray_profiles_.attached();
  const bool old = !network.result || base::Time::Now().Sub(network.result->CheckedAt) >= NetworkState::kRecheck;
  if (old) RefreshNetwork();
  Redraw();
}

TrayProfiles App::TrayProfileList() const { return tray_profiles_.list ? tray_profiles_.list() : TrayProfiles{}; }

void App::StopTrayProfile(const std::string& id) {
  if (tray_profiles_.stop) tray_profiles_.stop(id);
}

void App::PollTrayResources(const std::function<void(std::chrono::milliseconds)>& redraw) {
  if (!tray.open()) return;
  if (tray_profiles_.poll) tray_profiles_.poll();
  const auto now = TraySampling::Clock::now();
  if (!tray.Begin(now)) {
    redraw(tray.RedrawAfterRefusal(now));
    return;
  }
  redraw(tray.RedrawAfterStart());
  std::vector<std::string> ids;
  for (const TrayProfileRow& row : TrayProfileList().running) ids.push_back(row.id);
  services::BrowserService* browser = services_.browser;
  const std::uint64_t generation = tray.generation();
  const bool first = tray.first_pass();
  base::Context::Ptr ctx = tray.context();
  Async<TraySample>(
      [browser, ids = std::move(ids), first, ctx]() -> base::Result<TraySample> {
        if (browser == nullptr) return TraySample{};
        return SampleTray(*browser, ids, first, ctx);
      },
      [this, generation](base::Result<TraySample> sample) {
        if (sample) tray.Apply(generation, std::move(*sample));
      });
}

void App::RefreshNetwork() {
  if (!network.Start(NetworkState::Clock::now())) return;
  services::NetworkService* service = services_.network;
  Async<services::NetworkCheckResult>(
      [service]() -> base::Result<services::NetworkCheckResult> {
        if (service == nullptr)
          return base::Fail(base::Errorf("%s", locales::Messages(AppLocale()).SidebarNoResponse()));
        return service->CheckConnectivity();
      },
      [this](base::Result<services::NetworkCheckResult> result) {
        if (result) {
          network.Finish(std::move(*result), std::nullopt);
        } else {
          network.Finish(std::nullopt, RuntimeError(result.error()));
        }
      });
}

Color App::NetworkColor(const Theme& theme, std::string_view tone) {
  const DesignColors colors = Colors(theme);
  if (tone == "healthy") return colors.network_positive;
  if (tone == "stale" || tone == "partial" || tone == "checking") return colors.network_caution;
  if (tone == "failed" || tone == "unavailable") return colors.network_negative;
  return theme.record().text_muted;
}

void App::Update(std::function<void()> op) {
  if (!attached_.load() || shutting_down_.load()) return;
  QMetaObject::invokeMethod(
      this,
      [this, op = std::move(op)] {
        if (!attached_.load() || shutting_down_.load()) return;
        op();
        ScheduleRedraw();
      },
      Qt::QueuedConnection);
}

// One redraw follows a run of posted operations: a window refresh restyles
// every part, far more than a completion costs.
void App::ScheduleRedraw() {
  if (redraw_pending_) return;
  redraw_pending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        redraw_pending_ = false;
        Redraw();
      },
      Qt::QueuedConnection);
}

void App::StartBackground(std::function<void()> job) {
  {
    std::lock_guard lock(work_mu_);
    ++work_in_flight_;
  }
  std::thread([this, job = std::move(job)] {
    job();
    std::lock_guard lock(work_mu_);
    if (--work_in_flight_ == 0) work_done_.notify_all();
  }).detach();
}

void App::Run(std::function<base::Error()> work, std::function<void(base::Error)> completion) {
  StartBackground([this, work = std::move(work), completion = std::move(completion)] {
    base::Error err = Guarded<base::Error>(work, [](base::Error failed) { return failed; });
    Update([completion, err] { completion(err); });
  });
}

void App::Navigate(std::string location) {
  Update([this, location = std::move(location)] { PushRoute(location); });
}

void App::PushRoute(std::string location) {
  const ResolvedRoute route = ResolveRoute(location);
  std::string title = router_.history.empty() ? std::string() : router_.history.back().title;
  if (route.title_key) title = locales::Registered().Format(AppLocale(), *route.title_key);
  router_.history.push_back({std::move(location), std::move(title)});
}

void App::HandleEvent(std::string_view name, const std::any& payload) {
  // Shown even when it comes before the window: toasts take any thread.
  if (name == appevents::kStoreDamaged) {
    const auto* path = std::any_cast<std::string>(&payload);
    Failure(locales::Messages(AppLocale()).AppStoreDamaged(path ? *path : std::string()));
    return;
  }
  Update([this, name = std::string(name), payload] { ApplyEvent(name, payload); });
}

void App::ApplyEvent(std::string_view name, const std::any& payload) {
  if (name == appevents::kGroupsChanged) {
    profiles.ReloadGroups();
    groups.Invalidate();
  } else if (name == appevents::kProxiesChanged) {
    profiles.ReloadProxies();
  } else if (name == appevents::kProfilesChanged) {
    groups.Invalidate();
    if (services_.browser) kernels().section().ProfilesChanged();
  } else if (name == appevents::kExtensionsInstalled) {
    extensions.install_noticed = true;
    extensions.Reload();
    if (services_.extension) kernels().extensions().InstalledEvent();
  } else if (name == appevents::kGeoDownloadProgress) {
    settings.geo_progress = payload;
    if (settings.geo_progress_sink) settings.geo_progress_sink(payload);
  } else if (name == appevents::kSubscriptionsChanged) {
    if (proxies.events) proxies.events(name, payload);
    profiles.ReloadProxies();
  } else if (name == appevents::kSubscriptionProbeProgress || name == appevents::kProxyDiagnosticProgress) {
    if (proxies.events) proxies.events(name, payload);
  }
}

void App::SaveCopy() {
  ++prefs_revision_;
  store_->Save(prefs_);
}

void App::SetPrefs(const std::function<void(Prefs&)>& change) {
  const Prefs before = prefs_;
  change(prefs_);
  if (prefs_.accent_color != before.accent_color && prefs_.accent_mode == before.accent_mode) {
    prefs_.accent_mode = "custom";
  }
  prefs_ = NormalizePrefs(std::move(prefs_));
  SaveCopy();
  if (window_) Redraw();
}

void App::SetLocale(std::string locale) {
  SetPrefs([&](Prefs& p) { p.locale = std::move(locale); });
  locales::SetLocale(prefs_.locale);
  AnnounceLanguageChange();
  if (window_) Redraw();
}

void App::ResetPrefs() {
  prefs_ = gui::ResetPrefs(prefs_);
  locales::SetLocale("");
  AnnounceLanguageChange();
  SaveCopy();
  if (window_) Redraw();
}

std::vector<std::string> App::MenuLabels() const {
  const locales::Messages m(AppLocale());
  return {m.MenuOpen(), m.NavSettings(), m.MenuSettings(), m.MenuCheckUpdates(), m.MenuQuit()};
}

const SystemAppearance& App::system_appearance() const { return appearance_->appearance(); }

const Theme& App::ApplyTheme() {
  const SystemAppearance& system = system_appearance();
  theme_.Rebuild(prefs_, system, SchemeIsDark(prefs_, system));
  return theme_;
}

std::int64_t App::ProfileCount() const { return profiles.loaded ? profiles.profile_count : -1; }

std::int64_t App::ProxyCount() const {
  if (proxies.loaded) return proxies.proxy_count;
  return profiles.proxies_loaded ? profiles.proxy_count : -1;
}

std::int64_t App::GroupCount() const {
  if (groups.loaded) return groups.group_count;
  return profiles.groups_loaded ? profiles.group_count : -1;
}

std::int64_t App::ExtensionCount() {
  if (services_.extension) return kernels().extensions().Count();
  if (!extensions.loaded && !extensions.loading && services_.extension) extensions.Reload();
  return extensions.loaded ? extensions.extension_count : -1;
}

std::int64_t App::KernelCount() {
  if (services_.browser) return kernels().section().InstalledCount();
  if (!settings.kernels_loaded && !settings.installed_loaded && !settings.installed_loading && services_.browser) {
    settings.installed_loading = true;
  }
  return settings.installed_loaded && !settings.installed_error ? settings.supported_installed : -1;
}

std::optional<bool> App::ApiStatus() {
  if (!api_page_) return std::nullopt;
  if (!api_page_->loaded && !api_page_->loading && services_.api) api_page_->Load();
  return api_page_->state ? std::optional<bool>(api_page_->state->running) : std::nullopt;
}

void App::Failed(const base::Error& err, std::string_view fallback) {
  if (!err) return;
  const std::string text = RuntimeError(err);
  Failure(base::TrimSpace(text).empty() ? fallback : std::string_view(text));
}

void App::Redraw() {
  if (shutting_down_.load()) return;
  if (window_) window_->Refresh();
  if (tray_panel_) tray_panel_->Refresh();
}

}  // namespace wrenmoor::gui
