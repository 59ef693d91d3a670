#include "gui/settings/settings_host.h"

#include <QDesktopServices>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <chrono>

#include "gui/kit/runtime_text.h"
#include "gui/kit/toasts.h"
#include "gui/settings/release_notes.h"
#include "gui/shell/app.h"
#include "i18n/translate.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/geo_service.h"

namespace wrenmoor::gui {

class SettingsHost::Loop : public settings::Loop {
 public:
  explicit Loop(SettingsHost* host) : host_(host) { pool_.setMaxThreadCount(8); }
  ~Loop() override { pool_.waitForDone(); }
  void Start(std::function<std::function<void()>()> work) override {
    pool_.start([this, work = std::move(work)] { Post(work()); });
  }
  void After(std::chrono::milliseconds delay, std::function<void()> op) override {
    QMetaObject::invokeMethod(
        host_,
        [host = host_, delay, op = std::move(op)]() mutable {
          QTimer::singleShot(static_cast<int>(delay.count()), host, [host, op = std::move(op)] {
            op();
            host->Changed();
          });
        },
        Qt::QueuedConnection);
  }
  void Post(std::function<void()> op) override {
    QMetaObject::invokeMethod(
        host_,
        [host = host_, op = std::move(op)] {
          if (op) op();
          host->Changed();
        },
        Qt::QueuedConnection);
  }
  void Wait() { pool_.waitForDone(); }

 private:
  SettingsHost* host_;
  QThreadPool pool_;
};

SettingsHost::SettingsHost(const Services& services, Hooks hooks, QObject* parent)
    : QObject(parent),
      loop_(std::make_unique<Loop>(this)),
      editor_open_(std::move(hooks.editor_open)),
      return_to_editor_(std::move(hooks.return_to_editor)),
      update_origin_(hooks.update_origin.empty() ? std::string(settings::kUpdateOrigin)
                                                 : std::move(hooks.update_origin)) {
  env_.loop = loop_.get();
  if (hooks.notify) env_.notify = hooks.notify;
  if (hooks.show_toast) env_.show_toast = hooks.show_toast;
  env_.next_toast_id = [] { return NextToastID(); };
  env_.runtime_text = [](std::string_view t) { return RuntimeText(t); };
  env_.runtime_error = [](const base::Error& e) { return RuntimeError(e); };
  env_.locale = [] { return AppLocale(); };
  env_.backend_language = [] { return BackendLanguage(); };
  env_.today = [] { return settings::LocalDate(std::chrono::system_clock::now()); };

  geo_ = std::make_unique<settings::GeoCard>(env_, services.geo);
  settings::PageUpdater* updater = hooks.updater;
  if (!updater) {
    native_updater_ = std::make_unique<settings::NativePageUpdater>();
    updater = native_updater_.get();
  }
  updates_ = std::make_unique<settings::AppUpdates>(env_, updater);
  updates_->SetChangelog(hooks.changelog, hooks.version);
  if (!hooks.changelog_chinese.empty()) updates_->SetChangelog(hooks.changelog_chinese, hooks.version, i18n::kChinese);
  settings::StartupSources sources;
  if (services::GeoService* geo = services.geo) sources.geo = [geo] { return geo->GetGeoLiteVersionInfo(); };
  if (services::BrowserService* browser = services.browser) {
    sources.kernels = [browser] { return browser->GetAvailableLarkspireKernels(); };
  }
  sources.snoozed_on = std::move(hooks.snoozed_on);
  sources.snooze = std::move(hooks.snooze);
  startup_ = std::make_unique<settings::StartupChecks>(env_, geo_.get(), hooks.kernels, std::move(sources));
  camera_ = std::make_unique<settings::CameraRuntimeCard>(env_, services.browser, std::move(hooks.camera));
  browser_icon_ = std::make_unique<settings::BrowserIconChoice>(env_, services.browser, std::move(hooks.icon_check),
                                                                std::move(hooks.icon_save));
  geo_->OnProgress([this](const services::GeoDownloadProgressEvent& e) { startup_->GeoProgress(e); });
}

SettingsHost::~SettingsHost() {
  loop_->Wait();
  browser_icon_.reset();
  camera_.reset();
  startup_.reset();
  updates_.reset();
  geo_.reset();
}

void SettingsHost::WaitForJobs() { loop_->Wait(); }

void SettingsHost::Changed() {
  if (changed_) changed_();
}

void SettingsHost::EnterTab(std::string_view tab) {
  geo_->MarkLoaded();
  const settings::TabChange change = tabs_.Enter(tab);
  if (change.check_geo) geo_->Refresh();
  if (change.check_updates) updates_->Check();
}

void SettingsHost::OpenURL(const std::string& url) {
  if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) {
    env_.Notify("error", locales::Messages(AppLocale()).SidebarOpenFailed());
  }
}

}  // namespace wrenmoor::gui
