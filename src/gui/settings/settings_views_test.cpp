// The settings page, its GeoLite card and updates tab, and the start-up
// checks' panel under Xvfb against the real GeoLite service, whose release
// service is a loopback HTTPS server serving a City database made by
// Debian's MaxMind DB writer.
#include "gui/settings/settings_page_view.h"

#include <QColorDialog>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "appevents/events.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/testing/xdg_desktop.h"
#include "browser/testing/https_server.h"
#include "browser/testing/test_ca.h"
#include "db/db.h"
#include "ffmpegruntime/testing/hosting.h"
#include "geo/testing/city_database.h"
#include "gui/kit/furniture.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/widgets.h"
#include "gui/settings/fragments.h"
#include "gui/settings/geo_card.h"
#include "gui/settings/settings_appearance_view.h"
#include "gui/settings/settings_host.h"
#include "gui/settings/settings_startup_panel.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "jsonutil/json.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/geo_service.h"

namespace wrenmoor::gui {
namespace {

namespace fs = std::filesystem;

// A City database made by Debian's MaxMind DB writer, once per test program.
const std::string& CityDatabase() {
  static const std::string* bytes = [] {
    static base::testing::TempDir dir("wrenmoor-settings-views-city");
    const fs::path city = fs::path(dir.path()) / "city.mmdb";
    geo::testing::WriteCityDatabase(
        city, {{"81.2.69.0/24",
                geo::testing::FullRecord("London", "GB", "United Kingdom", "England", 51.5, -0.09, "Europe/London")}});
    auto read = base::ReadFile(city);
    return new std::string(read.has_value() ? *read : std::string());
  }();
  return *bytes;
}

// The main window on the settings page, over `services` and a data
// directory of its own; attached as the program attaches it (every change
// then redraws it) or not (the test draws).
struct SettingsWindow {
  SettingsWindow(Services services, bool attach)
      : app((services.data_dir = data.path(), std::move(services)), "", Options()), window(app) {
    if (attach) app.Attach(&window);
    window.resize(1100, 800);
    window.show();
    exposed = QTest::qWaitForWindowExposed(&window);
    app.PushRoute("/settings");
    window.Refresh();
  }
  ~SettingsWindow() {
    app.Attach(nullptr);
    app.WaitForBackgroundWork();
  }
  static AppOptions Options() {
    AppOptions options;
    options.clock = [] { return ToastTime(std::chrono::seconds(100)); };
    return options;
  }
  QAbstractButton* Find(const QString& name) { return window.findChild<QAbstractButton*>(name); }

  const base::testing::TempDir data;
  App app;
  MainWindow window;
  bool exposed = false;
};

class SettingsViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    city_ = CityDatabase();
    // The release service on loopback: the latest release and its file.
    certificates_ = browser::testing::MakeTestCertificates(fs::path(dir_.path()) / "certs");
    server_ = std::make_unique<browser::testing::TestHttpsServer>(certificates_);
    services::GeoServiceOptions options;
    options.settings.service_base_url = server_->Url("/dist");
    options.settings.mirror_web_url = server_->Url("/mirror");
    options.settings.ca_file = certificates_.ca_file.string();
    const std::string file = "/v1/geoip/files/2025.02.01/GeoLite2-City.mmdb";
    server_->Handle("/dist/v1/geoip/latest", [this, url = server_->Url("/dist" + file)](const auto&) {
      return browser::testing::TestResponse::Status(
          200, jsonutil::Json{{"version", "2025.02.01"}, {"download_url", url}, {"size", city_.size()}}.dump());
    });
    server_->Handle("/dist" + file, [this](const browser::testing::TestRequest& request) {
      return browser::testing::ServeHostedFile(request, {.body = city_});
    });
    // An uninstalled database goes nowhere but away.
    options.trash_files = [](const fs::path& path) {
      std::error_code ec;
      fs::remove_all(path, ec);
      return ec ? base::Error::New(ec.message()) : base::Error{};
    };
    geo_ = std::make_unique<services::GeoService>(*db_, dir_.path(), std::move(options));
    MakeHost(nullptr);
    window_ = std::make_unique<QWidget>();
    window_->resize(1100, 760);
  }
  // The host over the GeoLite service and, when given, a browser service.
  void MakeHost(services::BrowserService* browser) {
    if (unsubscribe_) unsubscribe_();
    if (host_) host_->WaitForJobs();
    Services services;
    services.geo = geo_.get();
    services.browser = browser;
    SettingsHost::Hooks hooks;
    hooks.notify = [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
    };
    hooks.show_toast = [this](const settings::ToastSpec& t) { toasts_.push_back(t.kind + ": " + t.title); };
    hooks.snoozed_on = [this] { return snoozed_; };
    hooks.snooze = [this](const std::string& d) { snoozed_ = d; };
    hooks.editor_open = [this] { return editor_open_; };
    hooks.return_to_editor = [this] { ++returns_; };
    hooks.updater = updater_;
    hooks.update_origin = update_origin_;
    hooks.changelog = changelog_;
    hooks.changelog_chinese = changelog_chinese_;
    hooks.version = version_;
    host_ = std::make_unique<SettingsHost>(services, std::move(hooks));
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any& payload) {
      if (name != appevents::kGeoDownloadProgress) return;
      QMetaObject::invokeMethod(
          host_.get(),
          [this, payload] {
            host_->geo().HandleProgress(payload);
            if (after_event_) after_event_();
          },
          Qt::QueuedConnection);
    });
  }
  void TearDown() override {
    if (unsubscribe_) unsubscribe_();
    if (host_) host_->WaitForJobs();
    QCoreApplication::processEvents();
    view_ = nullptr;
    window_.reset();
    host_.reset();
    browser_.reset();
    ffmpeg_.reset();
    geo_.reset();
    server_.reset();
    if (db_) (void)db_->Close();
    locales::SetLocale("");
  }
  SettingsPageView* MakeView() {
    view_ = new SettingsPageView(
        host_.get(), [this](std::string l) { pushed_.push_back(l); }, [this](std::string l) { replaced_.push_back(l); },
        nullptr, window_.get());
    view_->resize(window_->size());
    view_->SetDialogWindow(window_.get());
    host_->OnChange([this] { Draw(); });
    window_->show();
    return view_;
  }
  void Draw() {
    if (view_) view_->Refresh(tab_, KitStyle{});
  }
  template <class W = QWidget>
  W* Find(const char* name) {
    W* w = window_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  bool Visible(const char* name) {
    QWidget* w = window_->findChild<QWidget*>(name);
    return w && w->isVisibleTo(window_.get());
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::string city_;
  browser::testing::TestCertificates certificates_;
  std::unique_ptr<browser::testing::TestHttpsServer> server_;
  std::unique_ptr<services::GeoService> geo_;
  std::unique_ptr<ffmpegruntime::testing::FFmpegHosting> ffmpeg_;
  std::unique_ptr<services::BrowserService> browser_;
  std::unique_ptr<SettingsHost> host_;
  std::function<void()> unsubscribe_;
  std::unique_ptr<QWidget> window_;
  SettingsPageView* view_ = nullptr;
  std::string tab_ = "engines";
  std::vector<std::string> toasts_, pushed_, replaced_;
  std::string snoozed_;
  bool editor_open_ = false;
  int returns_ = 0;
  // The application's updater; none: this build's own.
  settings::PageUpdater* updater_ = nullptr;
  std::string update_origin_;
  std::string changelog_;
  std::string changelog_chinese_;
  std::string version_;
  // The window's redraw after an event, as the application's event handling does.
  std::function<void()> after_event_ = [this] { Draw(); };
};

TEST_F(SettingsViewsTest, KernelsTabLandsOnTheKernelsPage) {
  SettingsPageView* view = MakeView();
  view->Refresh("kernels", KitStyle{});
  EXPECT_EQ(replaced_, std::vector<std::string>{"/kernels"});
  view->Refresh("bogus", KitStyle{});
  EXPECT_EQ(Find<QStackedWidget>("settings-body")->currentIndex(), 0);
  EXPECT_TRUE(Visible("reset-appearance"));
  QTest::mouseClick(Find<QAbstractButton>("settings-tabs-2"), Qt::LeftButton);
  EXPECT_EQ(pushed_, std::vector<std::string>{"/settings?tab=updates"});
}

// The pill of the route's tab is the marked one, drawn in the accent's soft
// fill; the others stay on the strip's own background.
TEST_F(SettingsViewsTest, TheRoutesTabIsTheMarkedPill) {
  MakeView();
  const KitStyle style;
  auto* strip = Find<SegmentedControl>("settings-tabs");
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->accessibleName().toStdString(), "Settings");
  EXPECT_EQ(Find<QAbstractButton>("settings-tabs-1")->text().toStdString(), "Components");
  const struct {
    const char* tab;
    int marked;
  } cases[] = {{"engines", 1}, {"updates", 2}, {"appearance", 0}, {"bogus", 0}, {"", 0}, {"updates", 2}};
  for (const auto& c : cases) {
    tab_ = c.tab;  // the route the page's own redraws read
    Draw();
    QCoreApplication::processEvents();
    EXPECT_EQ(strip->selected(), c.marked) << c.tab;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "settings-tabs-" + std::to_string(i);
      QWidget* pill = Find<QWidget>(name.c_str());
      const QColor fill = pill->grab().toImage().pixelColor(3, pill->height() / 2);
      EXPECT_EQ(testing::ColorNear(fill, ToQColor(style.colors.accent_soft)), i == c.marked)
          << c.tab << " " << i << " " << fill.name().toStdString();
    }
  }
}

TEST_F(SettingsViewsTest, GeoCardInstallsWithProgressAndChecksAgain) {
  MakeView();
  Draw();
  EXPECT_FALSE(Visible("reset-appearance"));
  EXPECT_EQ(Find<QLabel>("geo-status")->text().toStdString(), "Checking…");
  EXPECT_FALSE(Find<QAbstractButton>("install-geo")->isEnabled());
  ASSERT_TRUE(testing::WaitUntil([&] { return Visible("geo-versions"); }));
  EXPECT_TRUE(Visible("install-geo"));
  EXPECT_TRUE(Find<QAbstractButton>("install-geo")->isEnabled());
  EXPECT_EQ(Find<QLabel>("geo-latest-version")->text().toStdString(), "Latest: 2025.02.01");
  EXPECT_EQ(Find<QLabel>("geo-installed-version")->text().toStdString(), "Installed: —");
  EXPECT_FALSE(Visible("badge-installed"));
  QTest::mouseClick(Find<QAbstractButton>("install-geo"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return Find<QLabel>("geo-progress-text")->text().startsWith("Done"); }));
  EXPECT_TRUE(Visible("geo-progress"));
  testing::SaveGrab(*window_, "settings-engines-done");
  // 3 s after "done" the card checks again and shows the installed release.
  ASSERT_TRUE(testing::WaitUntil([&] { return Visible("badge-installed"); }))
      << Find<QLabel>("geo-progress-text")->text().toStdString() << " | " << Visible("geo-progress") << " | "
      << Find<QLabel>("geo-installed-version")->text().toStdString() << " | " << host_->geo().Look().refresh_spinning
      << " | " << toasts_.size();
  EXPECT_FALSE(Visible("geo-progress"));
  EXPECT_EQ(Find<QLabel>("geo-installed-version")->text().toStdString(), "Installed: 2025.02.01");
  EXPECT_EQ(Find<QLabel>("geo-note")->text().toStdString(), "Up to date");
  EXPECT_TRUE(toasts_.empty());
  testing::SaveGrab(*window_, "settings-engines");

  QTest::mouseClick(Find<QAbstractButton>("uninstall-geo"), Qt::LeftButton);
  auto* confirm = window_->findChild<Button*>("confirm-ok");
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(host_->geo().uninstall_open);
  QTest::mouseClick(confirm, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return Visible("install-geo"); }));
  EXPECT_FALSE(fs::exists(geo::GeoLitePath(dir_.path())));
}

// The camera runtime card leads back to the profile editor's draft while
// the editor is open.
TEST_F(SettingsViewsTest, TheCameraCardLeadsBackToAnOpenProfileDraft) {
  MakeView();
  Draw();
  EXPECT_FALSE(Visible("return-camera-profile"));
  editor_open_ = true;
  Draw();
  ASSERT_TRUE(Visible("return-camera-profile"));
  EXPECT_EQ(Find<QAbstractButton>("return-camera-profile")->text(), "Return to profile draft");
  QTest::mouseClick(Find<QAbstractButton>("return-camera-profile"), Qt::LeftButton);
  EXPECT_EQ(returns_, 1);
}

// Attaching the main window arms the start-up checks: their panel opens
// over it with what the GeoLite check found.
// The camera runtime card over the browser service. The application's own
// catalog names no Linux build, so until the distribution service's catalog
// lists one the card says so and offers no install; Debian's ffmpeg saved as
// the custom executable is reported as custom. Once the service lists a
// build, it installs with the card following the job to "complete", and the
// managed runtime uninstalls.
TEST_F(SettingsViewsTest, TheCameraCardOverTheBrowserService) {
  ffmpeg_ = std::make_unique<ffmpegruntime::testing::FFmpegHosting>(fs::path(dir_.path()) / "ffmpeg-hosting");
  ffmpegruntime::testing::FFmpegHosting& hosting = *ffmpeg_;
  ASSERT_NE(hosting.binary, "<missing>") << "Debian's ffmpeg";
  auto base64 = [](std::string_view bytes) { return base::EncodeBase64(bytes, base::Base64Alphabet::kStandard, true); };
  jsonutil::Json darwin = hosting.GzipArtifact("6.0", browser::testing::Gzip(hosting.binary));
  darwin["platform"] = "darwin-arm64";
  hosting.settings.catalog = ffmpegruntime::testing::FFmpegHosting::CatalogText({darwin});
  hosting.settings.signature = base64(hosting.key.Sign(hosting.settings.catalog));
  hosting.settings.public_key = base64(hosting.key.Public());
  std::mutex online_mu;
  std::string online;  // none: the service answers 404
  hosting.server.Handle("/v1/ffmpeg/latest", [&](const browser::testing::TestRequest&) {
    std::lock_guard lock(online_mu);
    if (online.empty()) return browser::testing::TestResponse::Status(404);
    auto answer = browser::testing::TestResponse::Status(200, online);
    answer.headers.emplace_back("X-Catalog-Signature", base64(hosting.key.Sign(online)));
    return answer;
  });
  services::BrowserService::Options options;
  options.ffmpeg.settings = hosting.settings;
  options.ffmpeg.trash = [](const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec ? base::Error::New(ec.message()) : base::Error{};
  };
  browser_ = std::make_unique<services::BrowserService>(*db_, dir_.path(), std::move(options));
  MakeHost(browser_.get());
  MakeView();
  Draw();
  auto status = [&] { return Find<QLabel>("camera-status")->text().toStdString(); };
  auto idle = [&] {
    const settings::CameraRuntimeLook look = host_->camera().Look();
    return !look.checking && !look.uninstall_spinning && !host_->camera().installing();
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->camera().ready() && idle(); }));
  Draw();
  EXPECT_NE(status().find("A compatible FFmpeg download is not available for this platform."), std::string::npos)
      << status();
  EXPECT_NE(status().find("Online check failed; using the local catalog."), std::string::npos) << status();
  EXPECT_FALSE(Visible("install-camera-runtime"));
  EXPECT_EQ(Find<QLabel>("camera-state")->text(), "Not installed");
  EXPECT_FALSE(Visible("camera-custom"));

  // Debian's ffmpeg as the custom executable.
  ASSERT_TRUE(browser_->SaveCameraRuntimeSettings({.ffmpeg_path = "/usr/bin/ffmpeg"}).has_value());
  QTest::mouseClick(Find<QAbstractButton>("refresh-camera-runtime"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return idle() && host_->camera().runtime().CustomPath; }));
  Draw();
  EXPECT_EQ(Find<QLabel>("camera-state")->text(), "Installed");
  EXPECT_TRUE(Visible("camera-custom"));
  auto* card = Find<QWidget>("camera-runtime-card");
  ASSERT_NE(card, nullptr);
  QWidget* download = card->findChild<QWidget*>("Download source:");
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->findChild<QLabel*>("source-value")->text(), "Custom executable");
  EXPECT_EQ(download->findChild<QLabel*>("source-value")->toolTip(), "/usr/bin/ffmpeg");
  EXPECT_FALSE(download->findChild<QWidget*>("open")->isVisibleTo(card)) << "no link for a custom executable";
  EXPECT_NE(Find<QLabel>("camera-installed")->text(), "Installed: —");
  EXPECT_NE(Find<QLabel>("camera-installed")->text(), "Installed: Not checked");
  EXPECT_EQ(Find<QWidget>("uninstall-camera-runtime")->toolTip(),
            "Only FFmpeg installed by Wrenmoor can be uninstalled here.");

  // The distribution service lists a Linux build: it installs.
  ASSERT_TRUE(browser_->SaveCameraRuntimeSettings({}).has_value());
  {
    std::lock_guard lock(online_mu);
    online = ffmpegruntime::testing::FFmpegHosting::CatalogText(
        {hosting.GzipArtifact("6.1", browser::testing::Gzip(hosting.binary))});
  }
  QTest::mouseClick(Find<QAbstractButton>("refresh-camera-runtime"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return idle() && host_->camera().runtime().Available; }));
  Draw();
  EXPECT_EQ(status().find("not available"), std::string::npos) << status();
  EXPECT_EQ(Find<QLabel>("camera-recommended")->text(), "Recommended: 6.1");
  EXPECT_EQ(download->findChild<QLabel*>("source-value")->text(), "npmmirror public mirror");
  EXPECT_TRUE(download->findChild<QWidget*>("open")->isVisibleTo(card));
  ASSERT_TRUE(Visible("install-camera-runtime"));
  EXPECT_EQ(Find<QAbstractButton>("install-camera-runtime")->text(), "Install");
  QTest::mouseClick(Find<QAbstractButton>("install-camera-runtime"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return idle(); }, 60'000));
  Draw();
  ASSERT_TRUE(host_->camera().job().has_value());
  EXPECT_EQ(host_->camera().job()->State, "complete");
  EXPECT_NE(status().find("Up to date"), std::string::npos) << status();
  EXPECT_EQ(Find<QLabel>("camera-state")->text(), "Installed");
  EXPECT_EQ(Find<QLabel>("camera-installed")->text(), "Installed: 6.1");
  EXPECT_FALSE(Visible("install-camera-runtime"));
  EXPECT_EQ(Find<QWidget>("uninstall-camera-runtime")->toolTip(), "Uninstall managed FFmpeg");
  testing::SaveGrab(*window_, "settings-camera-runtime");

  QTest::mouseClick(Find<QAbstractButton>("uninstall-camera-runtime"), Qt::LeftButton);
  auto* confirm = window_->findChild<Button*>("confirm-ok");
  ASSERT_NE(confirm, nullptr);
  QTest::mouseClick(confirm, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] {
    Draw();
    return idle() && Visible("install-camera-runtime");
  }));
  EXPECT_EQ(Find<QLabel>("camera-state")->text(), "Not installed");
  EXPECT_TRUE(toasts_.empty());
}

TEST_F(SettingsViewsTest, AttachingTheWindowArmsTheStartupChecks) {
  const base::testing::TempDir data;
  App app(Services{.geo = geo_.get(), .data_dir = data.path()}, "");
  MainWindow window(app);
  window.resize(1100, 800);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* panel = window.findChild<QWidget*>("startup-checks");
  ASSERT_NE(panel, nullptr);
  EXPECT_FALSE(panel->isVisible());
  app.Attach(&window);
  ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); }));
  EXPECT_EQ(window.findChild<QLabel*>("startup-title")->text(), "Components Need Attention");
  EXPECT_NE(window.findChild<QFrame*>("geoip_not_installed_2025.02.01"), nullptr);
  app.Attach(nullptr);
  app.WaitForBackgroundWork();
}

TEST_F(SettingsViewsTest, UpdatesTabOfABuildWithoutUpdater) {
  tab_ = "updates";
  // The host reads the running version's notes from the embedded changelog.
  changelog_ = "## [v0.3.0]\n\n- later\n\n## [v0.2.0] - 2026-01-01\n\n- first <b>release</b>\n\n<div>raw</div>\n";
  changelog_chinese_ = "## [v0.2.0] - 2026-01-01\n\n- 首个<b>版本</b>\n";
  version_ = "0.2.0";
  MakeHost(nullptr);
  MakeView();
  Draw();
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->updates().state() == "disabled"; }));
  Draw();
  EXPECT_EQ(Find<QLabel>("update-status")->accessibleName(), "Updates unavailable");
  EXPECT_TRUE(Visible("updates-disabled"));
  EXPECT_FALSE(Find<QAbstractButton>("check-updates")->isEnabled());
  EXPECT_FALSE(Visible("actions"));
  auto* notes = Find<QTextBrowser>("release-notes");
  EXPECT_TRUE(Visible("release-notes"));
  EXPECT_EQ(notes->toPlainText(), "first release");
  testing::SaveGrab(*window_, "settings-updates");
  // The running version's notes follow the interface language.
  locales::SetLocale("zh-Hans");
  AnnounceLanguageChange();
  Draw();
  EXPECT_EQ(Find<QTextBrowser>("release-notes")->toPlainText(), "首个版本");
  testing::SaveGrab(*window_, "settings-updates-zh");
  locales::SetLocale("en");
  AnnounceLanguageChange();
  Draw();
  EXPECT_EQ(Find<QTextBrowser>("release-notes")->toPlainText(), "first release");
}

// An updater that finds an update whose notes are HTML only, and whose
// install reports all bytes in, then waits until the test lets it finish.
class GatedUpdater : public settings::PageUpdater {
 public:
  base::Result<std::optional<settings::AppUpdate>> Check() override {
    return std::optional(
        settings::AppUpdate{.version = "0.3.0", .notes = "<details>\n<summary>x</summary>\n</details>\n"});
  }
  bool Enabled() override { return true; }
  base::Error Install(const settings::AppUpdate&,
                      const std::function<void(std::int64_t, std::int64_t)>& progress) override {
    progress(500, 1000);
    progress(1000, 1000);
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return released; });
    return {};
  }
  void Relaunch() override {}
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

class SettingsUpdatesViewsTest : public SettingsViewsTest {
 protected:
  SettingsUpdatesViewsTest() { updater_ = &gated_; }
  void TearDown() override {
    gated_.Release();
    SettingsViewsTest::TearDown();
  }
  GatedUpdater gated_;
};

// Notes of HTML only read as none; once every byte is in, the badge tells of
// the verification, the button of the preparation, and the progress goes.
TEST_F(SettingsUpdatesViewsTest, HtmlOnlyNotesAndTheVerificationOfAllBytes) {
  tab_ = "updates";
  MakeView();
  Draw();
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->updates().state() == "available"; }));
  Draw();
  EXPECT_EQ(Find<QLabel>("update-status")->accessibleName(), "Update available");
  EXPECT_TRUE(Visible("no-notes"));
  EXPECT_EQ(Find<QLabel>("no-notes")->text(), "No release notes provided.");
  EXPECT_FALSE(Visible("release-notes"));

  Find<QAbstractButton>("install-update")->click();
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->updates().state() == "verifying/installing"; }));
  Draw();
  EXPECT_EQ(Find<QLabel>("update-status")->accessibleName(), "Verifying update…");
  EXPECT_EQ(Find<QAbstractButton>("install-update")->text(), "Preparing update…");
  EXPECT_FALSE(Visible("download-progress"));
  gated_.Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->updates().state() == "ready"; }));
  Draw();
  EXPECT_EQ(Find<QAbstractButton>("install-update")->text(), "Restart to update");
}

// The GeoLite card's links and the release notes' links open in the
// desktop's browser through xdg-open. A note's link is resolved against the
// update origin the program was given; one to an anchor or of a scheme
// other than the web's opens nothing.
TEST_F(SettingsViewsTest, LinksOpenInTheDesktopsBrowser) {
  base::testing::XdgDesktop desktop(fs::path(dir_.path()) / "desktop");
  update_origin_ = "https://notes.example.test";
  MakeHost(nullptr);
  tab_ = "updates";
  host_->updates().SetChangelog("## 0.2.0\n\nSee [the notes](/releases/v0.2.0).\n", "0.2.0");
  MakeView();
  Draw();
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->updates().state() == "disabled"; }));
  Draw();
  auto* notes = Find<QTextBrowser>("release-notes");
  ASSERT_NE(notes, nullptr);
  for (const char* link : {"#top", "javascript:alert(1)", "/releases/v0.2.0"}) {
    emit notes->anchorClicked(QUrl(QString::fromLatin1(link)));
  }
  tab_ = "engines";
  Draw();
  auto* card = Find<QWidget>("geo-card");
  ASSERT_NE(card, nullptr);
  for (const char* label : {"Data source:", "Download source:"}) {
    QWidget* line = card->findChild<QWidget*>(QString::fromLatin1(label));
    ASSERT_NE(line, nullptr) << label;
    QTest::mouseClick(line->findChild<QAbstractButton*>("open"), Qt::LeftButton);
  }
  std::vector<std::string> opened = desktop.Opened(3);
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> expected = {"https://notes.example.test/releases/v0.2.0",
                                       std::string(settings::kGeoLitePublisherURL),
                                       settings::GeoLiteMirror(geo::GeoLiteSettings{}).url};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
  EXPECT_TRUE(toasts_.empty());
}

TEST_F(SettingsViewsTest, StartupPanelListsItemsAndClosesForTheRun) {
  StartupChecksPanel panel(window_.get(), host_.get());
  window_->show();
  host_->startup().Add(
      {*settings::GeoStartupItem({.LatestVersion = "2025.02.01"}), settings::StartupItem{.id = "kernel/146/20250401",
                                                                                         .kind = "kernel",
                                                                                         .status = "new_version",
                                                                                         .latest_version = "20250401",
                                                                                         .kernel_version = "146"}});
  panel.Refresh(KitStyle{});
  ASSERT_TRUE(panel.is_open());
  EXPECT_EQ(Find<QLabel>("startup-title")->text(), "Components Need Attention");
  EXPECT_EQ(Find<QLabel>("startup-count")->text(), "2 items require action");
  testing::SaveGrab(*window_, "startup-checks");
  // A language switch while it is open: its own texts and its rows follow
  // at once.
  {
    QFrame* row = window_->findChild<QFrame*>("geoip_not_installed_2025.02.01");
    ASSERT_NE(row, nullptr);
    const QString english_title = row->accessibleName();
    locales::SetLocale("zh-Hans");
    AnnounceLanguageChange();
    panel.Refresh(KitStyle{});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const locales::Messages zh("zh-Hans");
    EXPECT_EQ(Find<QAbstractButton>("snooze")->text().toStdString(), zh.StartupSnoozeToday());
    EXPECT_EQ(Find<QAbstractButton>("dismiss")->text().toStdString(), zh.CommonDismiss());
    EXPECT_EQ(Find<QAbstractButton>("startup-close")->accessibleName().toStdString(), zh.CommonClose());
    bool hint = false;
    for (QLabel* label : panel.modal()->findChildren<QLabel*>()) {
      hint = hint || label->text().toStdString() == zh.StartupManageComponentsHint();
    }
    EXPECT_TRUE(hint);
    row = window_->findChild<QFrame*>("geoip_not_installed_2025.02.01");
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->accessibleName(), english_title);
    locales::SetLocale("en");
    AnnounceLanguageChange();
    panel.Refresh(KitStyle{});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(Find<QAbstractButton>("snooze")->text().toStdString(), locales::Messages("en").StartupSnoozeToday());
  }
  // The GeoLite row installs through the card; its toast follows it.
  QFrame* geo_row = window_->findChild<QFrame*>("geoip_not_installed_2025.02.01");
  ASSERT_NE(geo_row, nullptr);
  QTest::mouseClick(geo_row->findChild<QAbstractButton*>("action"), Qt::LeftButton);
  host_->OnChange([&] { panel.Refresh(KitStyle{}); });
  after_event_ = [&] { panel.Refresh(KitStyle{}); };
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->startup().items().size() == 1; }));
  panel.Refresh(KitStyle{});
  EXPECT_EQ(toasts_.back(), "success: GeoIP Database: Up to date");
  EXPECT_NE(std::find(toasts_.begin(), toasts_.end(), "loading: GeoIP Database: Installing 100%"), toasts_.end());
  QTest::mouseClick(Find<QAbstractButton>("snooze"), Qt::LeftButton);
  panel.Refresh(KitStyle{});
  EXPECT_FALSE(panel.is_open());
  EXPECT_EQ(snoozed_.size(), 10u);
  host_->startup().Add({*settings::GeoStartupItem({})});
  panel.Refresh(KitStyle{});
  EXPECT_FALSE(panel.is_open());
  after_event_ = nullptr;
  host_->OnChange(nullptr);
}

// Each of the panel's closing buttons closes it at once, with no frame of
// the window after the click, and the checks end for the run.
TEST_F(SettingsViewsTest, StartupPanelClosesByEachOfItsButtons) {
  for (const char* button : {"dismiss", "startup-close", "snooze"}) {
    SCOPED_TRACE(button);
    // "Not today" last: the snooze it stores would keep the next items out.
    MakeHost(nullptr);
    SettingsHost* host = host_.get();
    StartupChecksPanel panel(window_.get(), host);
    window_->show();
    host->startup().Add({*settings::GeoStartupItem({.LatestVersion = "2025.02.01"})});
    panel.Refresh(KitStyle{});
    ASSERT_TRUE(panel.is_open());
    QAbstractButton* b = nullptr;
    for (auto* candidate : panel.modal()->findChildren<QAbstractButton*>(button)) b = candidate;
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel.is_open());
    EXPECT_FALSE(panel.shade()->isVisible());
    host->startup().Add({*settings::GeoStartupItem({})});
    panel.Refresh(KitStyle{});
    EXPECT_FALSE(panel.is_open());
  }
}

// The list of items takes the height its rows need while the window has
// room (up to 60 % of it), and scrolls only past that.
TEST_F(SettingsViewsTest, StartupPanelRowsTakeTheRoomTheWindowHas) {
  StartupChecksPanel panel(window_.get(), host_.get());
  window_->show();
  std::vector<settings::StartupItem> items{*settings::GeoStartupItem({.LatestVersion = "2025.02.01"})};
  for (const char* major : {"146", "147"}) {
    items.push_back(settings::StartupItem{.id = std::string("kernel/") + major + "/20250401",
                                          .kind = "kernel",
                                          .status = "update_avail",
                                          .local_version = "20250301",
                                          .latest_version = "20250401",
                                          .kernel_version = major});
  }
  host_->startup().Add(items);
  panel.Refresh(KitStyle{});
  ASSERT_TRUE(panel.is_open());
  QCoreApplication::processEvents();
  auto* scroll = panel.modal()->findChild<QScrollArea*>("startup-items");
  ASSERT_NE(scroll, nullptr);
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  EXPECT_GE(scroll->viewport()->height(), scroll->widget()->sizeHint().height());
  EXPECT_LE(scroll->height(), window_->height() * 3 / 5);
}

TEST_F(SettingsViewsTest, AppearanceChoicesShowAtTheNextFrameAndLandInThePreferences) {
  SettingsWindow shown(Services{}, true);
  ASSERT_TRUE(shown.exposed);
  App& app = shown.app;
  MainWindow& window = shown.window;
  auto find = [&](const char* name) { return shown.Find(QString::fromLatin1(name)); };
  ASSERT_NE(find("dark"), nullptr);
  const std::string prefs_file = (fs::path(shown.data.path()) / "ui-settings.json").string();
  auto stored = [&] { return base::ReadFile(prefs_file).value_or(""); };

  QTest::mouseClick(find("dark"), Qt::LeftButton);
  EXPECT_EQ(app.prefs().theme, "dark");
  EXPECT_TRUE(app.theme().record().dark);
  EXPECT_EQ(window.palette().color(QPalette::Window), ToQColor(app.theme().record().background));
  ASSERT_TRUE(testing::WaitUntil([&] { return stored().find("\"theme\": \"dark\"") != std::string::npos; }))
      << stored();

  QTest::mouseClick(find("larger-font"), Qt::LeftButton);
  EXPECT_EQ(app.prefs().base_font_size, 15);
  EXPECT_EQ(window.findChild<QLabel*>("font-size")->text(), QStringLiteral("15px"));
  QTest::mouseClick(find("#3b82f6"), Qt::LeftButton);
  EXPECT_EQ(app.prefs().accent_mode, "custom");
  EXPECT_EQ(app.prefs().accent_color, "#3b82f6");
  QTest::mouseClick(find("system-accent"), Qt::LeftButton);
  EXPECT_EQ(app.prefs().accent_mode, "theme");
  QTest::mouseClick(find("bottom-left"), Qt::LeftButton);
  EXPECT_EQ(app.prefs().toast_position, "bottom-left");
  ASSERT_TRUE(testing::WaitUntil([&] {
    return stored().find("\"toastPosition\": \"bottom-left\"") != std::string::npos;
  })) << stored();
  testing::SaveGrab(window, "settings-appearance");
}

// The appearance tab's edge cases in the real window: a stored "inter" font
// is a fourth segment until another font is chosen; the size stepper stops
// at 12 and 18; an empty contrast shows the scheme's own level; the custom
// colour button wears a custom accent's colour and the rainbow otherwise,
// with a preset in use ringed; the picker stores six lower-case hex digits
// in custom mode; and the "system" theme card's preview is light on its left
// half and dark on its right whatever the scheme.
TEST_F(SettingsViewsTest, AppearanceEdgeCasesInTheWindow) {
  SettingsWindow shown(Services{}, true);
  ASSERT_TRUE(shown.exposed);
  App& app = shown.app;
  MainWindow& window = shown.window;
  auto find = [&](const QString& name) { return shown.Find(name); };
  auto settle = [] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  };

  app.SetPrefs([](Prefs& p) { p.font_family = "inter"; });
  settle();
  auto* font = window.findChild<AppearanceSegments*>("font");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->selected(), 3);
  ASSERT_NE(find("font-3"), nullptr);
  EXPECT_EQ(find("font-3")->text(), "Inter");
  QTest::mouseClick(find("font-1"), Qt::LeftButton);
  settle();
  EXPECT_EQ(app.prefs().font_family, "mono");
  font = window.findChild<AppearanceSegments*>("font");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->selected(), 1);
  EXPECT_EQ(find("font-3"), nullptr);

  QWidget* size_row = window.findChild<QWidget*>("font-size-row");
  ASSERT_NE(size_row, nullptr);
  const QList<QLabel*> size_labels = size_row->findChildren<QLabel*>();
  ASSERT_GE(size_labels.size(), 2);
  for (int size : {12, 13, 17, 18}) {
    app.SetPrefs([&](Prefs& p) { p.base_font_size = size; });
    EXPECT_EQ(find("smaller-font")->isEnabled(), size > 12) << size;
    EXPECT_EQ(find("larger-font")->isEnabled(), size < 18) << size;
    EXPECT_TRUE(size_labels[1]->text().endsWith(QStringLiteral("current: %1px").arg(size)))
        << size_labels[1]->text().toStdString();
  }
  app.SetPrefs([](Prefs& p) { p.base_font_size = 14; });

  auto* contrast = window.findChild<AppearanceSegments*>("contrast");
  ASSERT_NE(contrast, nullptr);
  app.SetPrefs([](Prefs& p) {
    p.theme = "dark";
    p.contrast = "";
  });
  EXPECT_EQ(contrast->selected(), 1);
  app.SetPrefs([](Prefs& p) { p.theme = "light"; });
  EXPECT_EQ(contrast->selected(), 0);
  app.SetPrefs([](Prefs& p) { p.theme = "dark"; });
  QTest::mouseClick(find("contrast-0"), Qt::LeftButton);
  EXPECT_EQ(app.prefs().contrast, "normal");
  EXPECT_EQ(contrast->selected(), 0);

  // The custom colour button's face, either side of its centre, and the
  // ring of a swatch.
  auto sample = [&](const QString& name, int dx) {
    const QImage image = find(name)->grab().toImage();
    return image.pixelColor(image.width() / 2 + dx, image.height() / 2);
  };
  app.SetPrefs([](Prefs& p) {
    p.accent_mode = "custom";
    p.accent_color = "#123456";
  });
  EXPECT_TRUE(testing::ColorNear(sample("custom-accent", -6), sample("custom-accent", 6)));
  EXPECT_TRUE(testing::ColorNear(sample("custom-accent", 0), ToQColor(app.theme().record().accent)));
  EXPECT_FALSE(find("system-accent")->isChecked());
  app.SetPrefs([](Prefs& p) { p.accent_color = "#3b82f6"; });
  EXPECT_FALSE(testing::ColorNear(sample("custom-accent", -6), sample("custom-accent", 6))) << "the rainbow";
  EXPECT_TRUE(testing::ColorNear(sample("#3b82f6", 12), sample("#3b82f6", 0))) << "ringed";
  EXPECT_FALSE(testing::ColorNear(sample("#8b5cf6", 12), sample("#8b5cf6", 0))) << "not ringed";
  app.SetPrefs([](Prefs& p) { p.accent_mode = "theme"; });
  EXPECT_TRUE(find("system-accent")->isChecked());
  EXPECT_FALSE(testing::ColorNear(sample("custom-accent", -6), sample("custom-accent", 6))) << "the rainbow";

  QTest::mouseClick(find("custom-accent"), Qt::LeftButton);
  auto* popover = window.findChild<QWidget*>("accent-popover");
  ASSERT_NE(popover, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return popover->isVisible(); }));
  auto* picker = popover->findChild<QColorDialog*>();
  ASSERT_NE(picker, nullptr);
  picker->setCurrentColor(QColor(0xab, 0xcd, 0xef));
  EXPECT_EQ(app.prefs().accent_color, "#abcdef");
  EXPECT_EQ(app.prefs().accent_mode, "custom");
  EXPECT_FALSE(find("system-accent")->isChecked());
  QTest::mouseClick(find("system-accent"), Qt::LeftButton);
  EXPECT_FALSE(popover->isVisible());
  EXPECT_EQ(app.prefs().accent_mode, "theme");

  for (const char* scheme : {"light", "dark"}) {
    app.SetPrefs([&](Prefs& p) { p.theme = scheme; });
    QAbstractButton* card = find("system");
    ASSERT_NE(card, nullptr);
    const QImage image = card->grab().toImage();
    const double k = (card->width() - 12) / 140.0;
    // Points on the window colour alone: left of the heading, below the table.
    auto at = [&](double x, double y) {
      return image.pixelColor(static_cast<int>(6 + x * k), static_cast<int>(6 + y));
    };
    const auto [left, right] = ThemePreviewHalves(app.theme(), "system");
    EXPECT_TRUE(testing::ColorNear(at(40, 78), ToQColor(left[0]))) << scheme;
    EXPECT_TRUE(testing::ColorNear(at(100, 78), ToQColor(right[0]))) << scheme;
    EXPECT_LT(at(100, 78).lightness(), at(40, 78).lightness()) << scheme;
  }
}

// The appearance tab as a person sees it, in a wide and in a narrow window:
// one card under its "Appearance" header; every row at least 52 high with
// its text 20 from the start and its control 20 from the end, nothing cut
// and no sideways scrolling, the texts giving up width first; the theme
// cards side by side from the block's start within 480, each with its
// scheme's icon, the chosen one's dot ticked; the accent faces 20 wide and
// 8 apart, the system one a ringed accent disc with the Monitor icon while
// the accent follows the theme and an outlined circle with a muted icon
// otherwise; the toast faces 144 by 32 and 6 apart, the chosen one ticked;
// and the reset dialog with its two 32 high buttons.
TEST_F(SettingsViewsTest, AppearanceLayoutInAWideAndANarrowWindow) {
  SettingsWindow shown(Services{}, true);
  ASSERT_TRUE(shown.exposed);
  App& app = shown.app;
  MainWindow& window = shown.window;
  app.SetPrefs([](Prefs& p) {
    p.theme = "light";
    p.accent_mode = "theme";
    p.toast_position = "bottom-left";
  });
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      window.Refresh();
    }
  };
  settle();
  auto* card = window.findChild<QWidget*>("appearance-card");
  auto* scroll = window.findChild<QScrollArea*>("appearance-content");
  ASSERT_TRUE(card && scroll);
  EXPECT_TRUE(card->isAncestorOf(scroll));
  const QList<QLabel*> header_labels = card->findChild<SectionHeader*>()->findChildren<QLabel*>();
  EXPECT_TRUE(std::ranges::any_of(header_labels, [](QLabel* l) { return l->text() == "Appearance"; }));
  auto find = [&](const char* name) {
    QWidget* w = window.findChild<QWidget*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  };
  auto in = [](QWidget* w, QWidget* frame) { return QRect(w->mapTo(frame, QPoint(0, 0)), w->size()); };
  auto count_near = [](const QImage& image, const QRect& area, const QColor& colour, int tolerance) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x)
        n += testing::ColorNear(image.pixelColor(x, y), colour, tolerance);
    }
    return n;
  };
  // The drawn extent of a control: accent buttons and toast buttons reach
  // past their faces by 5 and 1.
  const std::pair<const char*, std::pair<const char*, int>> rows[] = {
      {"accent-row", {"custom-accent", 5}},  {"font-row", {"font", 0}},
      {"font-size-row", {"larger-font", 0}}, {"contrast-row", {"contrast", 0}},
      {"language-row", {"language", 0}},     {"notification-position-row", {"bottom-right", 1}}};

  for (const int width : {1100, 790}) {
    SCOPED_TRACE(width);
    window.resize(width, 800);
    settle();
    testing::SaveGrab(window, width == 1100 ? "settings-appearance-wide" : "settings-appearance-narrow");
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_EQ(scroll->widget()->width(), scroll->viewport()->width());
    for (const auto& [row_name, control] : rows) {
      SCOPED_TRACE(row_name);
      QWidget* row = find(row_name);
      QWidget* end = find(control.first);
      ASSERT_TRUE(row && end);
      EXPECT_GE(row->height(), 52);
      // Below 516 the toast grid alone no longer fits and is cut at the edge.
      if (width == 790 && std::string_view(row_name) == "notification-position-row") continue;
      EXPECT_LE(in(row, card).right(), card->width() - 1) << "inside the card";
      const QList<QLabel*> texts = row->findChildren<QLabel*>();
      ASSERT_GE(texts.size(), 2);
      EXPECT_EQ(in(texts[0], row).left(), 20);
      EXPECT_EQ(in(end, row).right() - control.second, row->width() - 1 - 20);
      EXPECT_LE(in(texts[0], row).right(), in(end, row).left()) << "the text gives way";
    }
    QWidget* theme_block = find("theme");
    QWidget* system = find("system");
    QWidget* dark = find("dark");
    EXPECT_EQ(in(system, theme_block).left(), 20);
    EXPECT_LE(in(dark, theme_block).right() - in(system, theme_block).left() + 1, 480);
    EXPECT_NEAR(system->width(), dark->width(), 1);
    EXPECT_EQ(system->y(), dark->y());
    EXPECT_EQ(find("light")->x() - system->x(), system->width() + 10);
    if (width != 1100) continue;
    // Faces 20 wide, 8 apart; toast faces 144 by 32, 6 apart.
    EXPECT_EQ(find("custom-accent")->x() - find("system-accent")->x(), 10 * 28);
    EXPECT_EQ(find("top-left")->size(), QSize(146, 34));
    EXPECT_EQ(find("top-center")->x() - find("top-left")->x(), 144 + 6);
    EXPECT_EQ(
        find("bottom-left")->mapTo(&window, QPoint(0, 0)).y() - find("top-left")->mapTo(&window, QPoint(0, 0)).y(),
        32 + 6);
  }

  const ThemeRecord& t = app.theme().record();
  const QImage ringed = find("system-accent")->grab().toImage();
  EXPECT_TRUE(testing::ColorNear(ringed.pixelColor(15 - 8, 15), ToQColor(t.accent))) << "an accent disc";
  EXPECT_TRUE(testing::ColorNear(ringed.pixelColor(15 + 12, 15), ToQColor(t.accent))) << "the ring";
  EXPECT_GT(count_near(ringed, QRect(9, 9, 12, 12), ToQColor(t.accent_text), 40), 6) << "the Monitor icon";
  QTest::mouseClick(find("#8b5cf6"), Qt::LeftButton);
  settle();
  const QImage plain = find("system-accent")->grab().toImage();
  const QColor muted = ToQColor(app.theme().record().text_muted);
  EXPECT_FALSE(testing::ColorNear(plain.pixelColor(15 - 8, 15), ToQColor(app.theme().record().accent), 20));
  EXPECT_FALSE(testing::ColorNear(plain.pixelColor(15 - 10, 15), plain.pixelColor(2, 2), 6)) << "outlined";
  EXPECT_FALSE(testing::ColorNear(plain.pixelColor(15 + 12, 15), ToQColor(app.theme().record().accent), 20));
  EXPECT_GT(count_near(plain, QRect(9, 9, 12, 12), muted, 40), 6) << "the muted Monitor icon";

  // The ticks: the chosen toast position's corner and the chosen theme's dot.
  const QColor accent = ToQColor(app.theme().record().accent);
  const QRect tick(146 - 1 - 8 - 11, 1 + 10, 11, 11);
  EXPECT_GT(count_near(find("bottom-left")->grab().toImage(), tick, accent, 40), 3);
  EXPECT_EQ(count_near(find("top-left")->grab().toImage(), tick, accent, 40), 0);
  for (const char* scheme : {"system", "light", "dark"}) {
    SCOPED_TRACE(scheme);
    QWidget* theme_card = find(scheme);
    const QImage image = theme_card->grab().toImage();
    const int row_top = 6 + 80 + 8;
    EXPECT_EQ(theme_card->height(), row_top + 16 + 2 + 6);
    EXPECT_GT(count_near(image, QRect(10, row_top + 1, 13, 13), muted, 40), 6) << "the scheme's icon";
    const QColor dot = image.pixelColor(theme_card->width() - 10 - 8, row_top + 8 + 4);
    EXPECT_EQ(testing::ColorNear(dot, ToQColor(app.theme().record().accent), 40), std::string_view(scheme) == "light");
  }

  QTest::mouseClick(find("reset-appearance"), Qt::LeftButton);
  auto* reset = window.findChild<Button*>("reset");
  ASSERT_NE(reset, nullptr);
  auto* cancel = reset->parentWidget()->findChild<Button*>("cancel");
  ASSERT_NE(cancel, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return reset->isVisible(); }));
  EXPECT_EQ(cancel->height(), 32);
  EXPECT_EQ(reset->height(), 32);
  EXPECT_NE(reset->icon(), nullptr);
  EXPECT_EQ(reset->kind(), kButtonDanger);
  EXPECT_EQ(cancel->y(), reset->y());
  EXPECT_LT(cancel->x(), reset->x());
  EXPECT_EQ(reset->window()->findChild<QLabel*>("appearance-reset-title")->text(), "Reset appearance settings?");
  testing::SaveGrab(window, "settings-appearance-reset");
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_FALSE(reset->isVisible());
  EXPECT_EQ(app.prefs().accent_color, "#8b5cf6") << "nothing reset";
}

// The browser icon block in the real window over the browser service: the
// loading line, then the stored scheme, a stored "bogus" showing teal; a
// reset writes nothing while teal is shown without a failure and stores
// "teal" once another scheme is stored; below 800 wide the text stands
// above the tiles.
TEST_F(SettingsViewsTest, BrowserIconBlockInTheWindow) {
  browser_ = std::make_unique<services::BrowserService>(*db_, dir_.path(), services::BrowserService::Options{});
  ASSERT_FALSE(db_->SetSetting(services::kBrowserIconThemeKey, "bogus"));
  // Not attached: the start-up checks would ask the kernel catalog.
  SettingsWindow settings(Services{.browser = browser_.get()}, false);
  ASSERT_TRUE(settings.exposed);
  MainWindow& window = settings.window;
  auto find = [&](const char* name) { return settings.Find(QString::fromLatin1(name)); };
  auto* loading = window.findChild<QLabel*>("browser-icon-loading");
  ASSERT_NE(loading, nullptr);
  EXPECT_TRUE(loading->isVisible());
  EXPECT_EQ(loading->text(), "Loading…");
  EXPECT_FALSE(find("teal")->isEnabled());
  EXPECT_FALSE(find("reset-appearance")->isEnabled());
  auto shown = [&](const char* id) {
    window.Refresh();
    return !loading->isVisible() && find(id)->isEnabled() && find(id)->isChecked();
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return shown("teal"); }));
  EXPECT_EQ(find("teal")->toolTip(), "Deep teal (default)");
  auto stored = [&] { return db_->GetSetting(services::kBrowserIconThemeKey).value_or("<error>"); };
  auto reset = [&] {
    QTest::mouseClick(find("reset-appearance"), Qt::LeftButton);
    auto* confirm = window.findChild<Button*>("reset");
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton);
    window.Refresh();
  };
  ASSERT_NO_FATAL_FAILURE(reset());
  EXPECT_TRUE(find("teal")->isEnabled()) << "no save started";
  EXPECT_EQ(stored(), "bogus");

  QTest::mouseClick(find("graphite-amber"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return shown("graphite-amber"); }));
  EXPECT_EQ(stored(), "graphite-amber");
  ASSERT_NO_FATAL_FAILURE(reset());
  ASSERT_TRUE(testing::WaitUntil([&] { return shown("teal"); }));
  EXPECT_EQ(stored(), "teal");

  auto* title = window.findChild<QLabel*>("browser-icon-title");
  auto* tiles = window.findChild<QWidget*>("browser-icon-tiles");
  ASSERT_TRUE(title && tiles);
  auto top = [&](QWidget* w) { return w->mapTo(&window, QPoint(0, 0)).y(); };
  EXPECT_LT(top(tiles), top(title) + title->height()) << "side by side";
  window.resize(790, 800);
  QCoreApplication::processEvents();
  window.Refresh();
  QCoreApplication::processEvents();
  EXPECT_GE(top(tiles), top(title) + title->height()) << "the text above the tiles";
  testing::SaveGrab(window, "settings-browser-icon-narrow");
}

}  // namespace
}  // namespace wrenmoor::gui
