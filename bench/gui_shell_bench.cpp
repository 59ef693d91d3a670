// bench-deps: gui services kernels_larkspire db base_testing
// The main window's first frame (report): the App made on a fresh data
// directory, the window built, shown and drawn once, on Qt's offscreen
// platform and without a session bus; and from opening a data directory
// of 10,000 profiles to the first frame that lists them.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDBusConnection>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.h"
#include "chromium/fingerprint.h"
#include "db/profiles.h"
#include "gui/app.h"
#include "gui/main_window.h"
#include "gui/profiles_list_view.h"
#include "services/browser_service.h"
#include "services/profile_service.h"

namespace {

using namespace wrenmoor::gui;

QApplication& Application() {
  static int argc = 1;
  static char name[] = "gui_shell_bench";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return app;
}

void BM_MainWindowFirstFrame(benchmark::State& state) {
  Application();
  char pattern[] = "/tmp/wrenmoor-shell-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  for (auto _ : state) {
    AppOptions options;
    options.bus = QDBusConnection(QStringLiteral("wrenmoor-bench-no-bus"));
    App app(Services{.data_dir = dir}, "", std::move(options));
    MainWindow window(app);
    app.Attach(&window);
    window.resize(1200, 800);
    window.show();
    window.Refresh();
    window.repaint();
    QApplication::processEvents();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MainWindowFirstFrame)->Unit(benchmark::kMillisecond);

constexpr int kProfiles = 10'000;

// A data directory whose database holds kProfiles profiles, removed when
// the program ends.
const wrenmoor::bench::TempDataDir& StoreOf10000Profiles() {
  static wrenmoor::bench::TempDataDir dir;
  static const bool filled = [] {
    auto db = wrenmoor::bench::OpenOrDie(dir.path());
    wrenmoor::services::BrowserService browser(*db, dir.path(), wrenmoor::services::BrowserService::Options{});
    wrenmoor::chromium::GenerateRequest request;
    request.target.kernel = {.family = "larkspire", .major = 150, .selected_version = "150"};
    request.target.os = "linux";
    request.seed = "bench";
    auto fp = browser.GenerateFingerprint("larkspire", request);
    if (!fp) wrenmoor::bench::Check(fp.error(), "fingerprint");
    const std::string json = *wrenmoor::chromium::EncodeFingerprint(*fp);
    for (int i = 0; i < kProfiles; ++i) {
      wrenmoor::db::Profile p{.name = "Shop " + std::to_string(i), .kernel_family = "larkspire"};
      p.fingerprint.json = json;
      p.tags = std::vector<std::string>{"tag" + std::to_string(i % 200), "team"};
      wrenmoor::bench::Check(wrenmoor::db::Profiles(*db).CreateProfile(p), "profile");
    }
    wrenmoor::bench::Check(db->Close(), "close");
    return true;
  }();
  (void)filled;
  return dir;
}

void BM_FirstFrameOf10000Profiles(benchmark::State& state) {
  Application();
  const std::string data = StoreOf10000Profiles().path();
  for (auto _ : state) {
    auto db = wrenmoor::bench::OpenOrDie(data);
    {
      wrenmoor::services::BrowserService browser(*db, data, wrenmoor::services::BrowserService::Options{});
      wrenmoor::services::ProfileService profiles(*db, &browser);
      AppOptions options;
      options.bus = QDBusConnection(QStringLiteral("wrenmoor-bench-no-bus"));
      App app(Services{.profile = &profiles, .browser = &browser, .data_dir = data}, "", std::move(options));
      MainWindow window(app);
      app.Attach(&window);
      window.resize(1200, 800);
      window.show();
      window.Refresh();
      auto* list = static_cast<ProfilesListView*>(window.findChild<QWidget*>(QStringLiteral("profiles-page")));
      auto listed = [&] { return list->page().loaded && list->page().profiles.size() == static_cast<std::size_t>(kProfiles); };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!listed() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      if (!listed()) state.SkipWithError("the profiles did not load");
      window.Refresh();
      window.repaint();
      QApplication::processEvents();
      state.PauseTiming();
    }
    (void)db->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstFrameOf10000Profiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
