// bench-deps: gui services kernels_larkspire db base_testing
// The main window's first frame (report): the App made on a fresh data
// directory, the window built, shown and drawn once, on Qt's offscreen
// platform and without a session bus; and from opening a data directory
// of 10,000 profiles to the first frame that lists them; and the main
// thread's share of a core while the window idles over 5,000 profiles,
// nothing running, on each page and with the profile editor open (goal:
// at most 2 % of a core each).
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_db.h"
#include "chromium/fingerprint.h"
#include "db/profiles.h"
#include "gui/profiles/profiles_list_view.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui_application.h"
#include "services/browser_service.h"
#include "services/profile_service.h"

namespace {

using namespace wrenmoor::gui;

QApplication& Application() { return wrenmoor::bench::GuiApplication(); }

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

// A data directory whose database holds `count` profiles, removed when
// the program ends.
const wrenmoor::bench::TempDataDir& StoreOfProfiles(int count) {
  static std::map<int, std::unique_ptr<wrenmoor::bench::TempDataDir>> stores;
  std::unique_ptr<wrenmoor::bench::TempDataDir>& made = stores[count];
  if (made) return *made;
  made = std::make_unique<wrenmoor::bench::TempDataDir>();
  const wrenmoor::bench::TempDataDir& dir = *made;
  {
    auto db = wrenmoor::bench::OpenOrDie(dir.path());
    wrenmoor::services::BrowserService browser(*db, dir.path(), wrenmoor::services::BrowserService::Options{});
    wrenmoor::chromium::GenerateRequest request;
    request.target.kernel = {.family = "larkspire", .major = 150, .selected_version = "150"};
    request.target.os = "linux";
    request.seed = "bench";
    auto fp = browser.GenerateFingerprint("larkspire", request);
    if (!fp) wrenmoor::bench::Check(fp.error(), "fingerprint");
    const std::string json = *wrenmoor::chromium::EncodeFingerprint(*fp);
    for (int i = 0; i < count; ++i) {
      wrenmoor::db::Profile p{.name = "Shop " + std::to_string(i), .kernel_family = "larkspire"};
      p.fingerprint.json = json;
      p.tags = std::vector<std::string>{"tag" + std::to_string(i % 200), "team"};
      wrenmoor::bench::Check(wrenmoor::db::Profiles(*db).CreateProfile(p), "profile");
    }
    wrenmoor::bench::Check(db->Close(), "close");
  }
  return dir;
}

// The main window over the profiles of an open store, shown at `size`.
struct ListWindow {
  ListWindow(wrenmoor::db::DB& db, const std::string& data, QSize size)
      : browser(db, data, wrenmoor::services::BrowserService::Options{}),
        profiles(db, &browser),
        app(Services{.profile = &profiles, .browser = &browser, .data_dir = data}, "", NoBus()),
        window(app) {
    app.Attach(&window);
    window.resize(size);
    window.show();
    window.Refresh();
    list = static_cast<ProfilesListView*>(window.findChild<QWidget*>(QStringLiteral("profiles-page")));
  }
  ~ListWindow() {
    app.Shutdown();
    list->jobs().Wait();
    app.WaitForBackgroundWork();
  }
  static AppOptions NoBus() {
    AppOptions options;
    options.bus = QDBusConnection(QStringLiteral("wrenmoor-bench-no-bus"));
    return options;
  }
  // Runs the event loop until the list holds `count` profiles (for up to a
  // minute); whether it does.
  bool WaitListed(int count) {
    const auto listed = [&] {
      return list->page().loaded && list->page().profiles.size() == static_cast<std::size_t>(count);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listed() && std::chrono::steady_clock::now() < deadline) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return listed();
  }

  wrenmoor::services::BrowserService browser;
  wrenmoor::services::ProfileService profiles;
  App app;
  MainWindow window;
  ProfilesListView* list = nullptr;
};

void BM_FirstFrameOf10000Profiles(benchmark::State& state) {
  Application();
  const std::string data = StoreOfProfiles(kProfiles).path();
  for (auto _ : state) {
    auto db = wrenmoor::bench::OpenOrDie(data);
    {
      ListWindow shown(*db, data, QSize(1200, 800));
      if (!shown.WaitListed(kProfiles)) state.SkipWithError("the profiles did not load");
      shown.window.Refresh();
      shown.window.repaint();
      QApplication::processEvents();
      state.PauseTiming();
    }
    (void)db->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstFrameOf10000Profiles)->Unit(benchmark::kMillisecond)->Iterations(5);

// The CPU time of the calling thread.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The main thread's share of a core (in per cent) while its event loop
// runs for `seconds` with nothing asked of it.
double IdleCorePercent(double seconds) {
  const double start = ThreadSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  return 100 * (ThreadSeconds() - start) / (static_cast<double>(wall.elapsed()) / 1000);
}

void BM_IdleOf5000Profiles(benchmark::State& state) {
  Application();
  constexpr int kIdleProfiles = 5000;
  const std::string data = StoreOfProfiles(kIdleProfiles).path();
  for (auto _ : state) {
    auto db = wrenmoor::bench::OpenOrDie(data);
    {
      ListWindow shown(*db, data, QSize(1400, 900));
      if (!shown.WaitListed(kIdleProfiles)) state.SkipWithError("the profiles did not load");
      // What a page starts when first shown settles before it is measured.
      const auto settle = [] { IdleCorePercent(1.5); };
      for (const char* page : {"/proxies", "/groups", "/extensions", "/kernels", "/api", "/settings", "/profiles"}) {
        shown.app.PushRoute(page);
        shown.window.Refresh();
        settle();
        state.counters[std::string("core_percent ") + page] = IdleCorePercent(2);
      }
      if (auto* add = shown.list->findChild<QAbstractButton*>(QStringLiteral("new"))) add->click();
      settle();
      state.counters["core_percent editor"] = IdleCorePercent(2);
    }
    (void)db->Close();
  }
}
BENCHMARK(BM_IdleOf5000Profiles)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
