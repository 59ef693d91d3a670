// bench-deps: gui gui_profiles services kernels_larkspire db base_testing
// The profile list page's frames over 10,000 profiles on Qt's offscreen
// platform: the first paint of a page of 100 rows after the page's load
// (the filter pass, the rows' column widths, the cells and the paint), a
// search keystroke typed into the box to the page painted once with its
// answer, a switch to the next page, and a scroll step through a page of
// 100 rows (goal: each within a 16 ms frame); a page switch of 100 cards in the card view; and the search
// keystroke over the list grown to 100,000 profiles (goal: 16 ms).
#include <benchmark/benchmark.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/testing/remove_at_exit.h"
#include "bench_db.h"
#include "chromium/fingerprint.h"
#include "db/profiles.h"
#include "gui/profiles/fingerprint_summary.h"
#include "gui/profiles/profiles_list_view.h"
#include "gui_application.h"
#include "locales/current_locale.h"
#include "services/browser_service.h"
#include "services/profile_service.h"

namespace wrenmoor::gui {
namespace {

constexpr int kProfiles = 10000;
constexpr int kGrownProfiles = 100000;
constexpr int kPageRows = 100;

QApplication& Application() { return wrenmoor::bench::GuiApplication(); }

struct World {
  World() {
    base::testing::RemoveAtExit(store.dir.path());
    Application();
    locales::SetLocale("en");
    browser =
        std::make_unique<services::BrowserService>(*store.db, store.dir.path(), services::BrowserService::Options{});
    profile_service = std::make_unique<services::ProfileService>(*store.db, browser.get());
    chromium::GenerateRequest request;
    request.target.kernel = {.family = "larkspire", .major = 150, .selected_version = "150"};
    request.target.os = "linux";
    request.seed = "bench";
    auto fp = browser->GenerateFingerprint("larkspire", request);
    if (!fp) bench::Check(fp.error(), "fingerprint");
    const std::string json = *chromium::EncodeFingerprint(*fp);
    for (int i = 0; i < kProfiles; ++i) {
      db::Profile p{.name = "Shop " + std::to_string(i), .kernel_family = "larkspire"};
      p.fingerprint.json = json;
      p.tags = std::vector<std::string>{"tag" + std::to_string(i % 200), "team"};
      p.notes = i % 7 == 0 ? "call back on monday" : "";
      bench::Check(db::Profiles(*store.db).CreateProfile(p), "profile");
    }
    auto stored = profile_service->ListProfiles();
    if (!stored) bench::Check(stored.error(), "list");
    profiles = std::move(*stored);
    for (const db::Profile& p : profiles) {
      listing.emplace(p.id, profiles::ListProfile(p).listed);
    }
  }

  // The stored list grown to kGrownProfiles in memory: copies of the
  // stored profiles under new ids, names and numbers.
  void Grow() {
    if (!grown.empty()) return;
    grown.reserve(kGrownProfiles);
    for (int i = 0; i < kGrownProfiles; ++i) {
      db::Profile p = profiles[static_cast<std::size_t>(i % kProfiles)];
      if (i >= kProfiles) {
        p.id += "-" + std::to_string(i / kProfiles);
        p.name = "Shop " + std::to_string(i);
        p.display_id = i + 1;
      }
      grown_listing.emplace(p.id, profiles::ListProfile(p).listed);
      grown.push_back(std::move(p));
    }
  }

  // A page over the list as a load gives it (the profiles and what the
  // load made of each off the event loop) at 1600 × 900, shown.
  std::unique_ptr<ProfilesListView> View(std::string mode = "table", bool grown_list = false) {
    profiles::PageEnv env;
    ProfilesShell shell;
    shell.page_size = [] { return kPageRows; };
    shell.view_mode = [mode] { return mode; };
    auto view = std::make_unique<ProfilesListView>(std::move(env), std::move(shell));
    view->page().profiles = grown_list ? grown : profiles;
    view->page().SetListed(grown_list ? grown_listing : listing);
    view->page().loaded = true;
    view->page().Changed();
    view->Restyle(KitStyle{});
    view->resize(1600, 900);
    view->show();
    return view;
  }

  bench::TempDB store;
  std::unique_ptr<services::BrowserService> browser;
  std::unique_ptr<services::ProfileService> profile_service;
  std::vector<db::Profile> profiles;
  std::unordered_map<std::string, profiles::ListedProfile> listing;
  std::vector<db::Profile> grown;
  std::unordered_map<std::string, profiles::ListedProfile> grown_listing;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// One frame: the page's state drawn into the widgets and painted.
void Paint(ProfilesListView& view) {
  view.Refresh();
  QCoreApplication::processEvents();
  benchmark::DoNotOptimize(view.grab().width());
}

void BM_FirstPaint(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    auto view = w.View();
    state.ResumeTiming();
    Paint(*view);
    state.PauseTiming();
    view.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstPaint)->Unit(benchmark::kMillisecond);

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A key typed into the page's search box as a person types it, then the
// event loop until the page has drawn its frame for the new text and the
// rows have been painted once after it: the wait between the key and the
// answer on screen. False when the rows were not painted after it.
bool Keystroke(ProfilesListView& view, QLineEdit& input, const PaintCounter& rows, int key, const QString& text) {
  // The page also draws a frame each second while it is shown: the first
  // frame after the key is the one that reads the new text.
  int painted_at_frame = -1;
  view.OnFrame([&] {
    if (painted_at_frame < 0) painted_at_frame = rows.paints;
  });
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&input, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&input, &release);
  for (int pass = 0; pass < 1000; ++pass) {
    QCoreApplication::processEvents();
    if (painted_at_frame >= 0 && rows.paints > painted_at_frame) break;
  }
  view.OnFrame(nullptr);
  return painted_at_frame >= 0 && rows.paints > painted_at_frame;
}

// Over the stored list, or over the list grown to 100,000 profiles: "2"
// typed after "shop 1" and taken back again, so that every other keystroke
// widens the search.
void BM_SearchKeystroke(benchmark::State& state) {
  World& w = TheWorld();
  const bool grown = state.range(0) == kGrownProfiles;
  if (grown) w.Grow();
  auto view = w.View("table", grown);
  view->page().search = "shop 1";
  Paint(*view);
  auto* input = view->findChild<QWidget*>("search")->findChild<QLineEdit*>("input");
  const PaintCounter rows(view->table()->rows()->viewport());
  std::int64_t narrowed = 0;
  int i = 0;
  for (auto _ : state) {
    const bool type = i++ % 2 == 0;
    if (!Keystroke(*view, *input, rows, type ? Qt::Key_2 : Qt::Key_Backspace, type ? QStringLiteral("2") : QString())) {
      state.SkipWithError("the rows were not painted after the keystroke");
      break;
    }
    narrowed += view->page().search == "shop 12" ? 1 : 0;
  }
  // Keystrokes that typed the "2" (half of them, unless a key went astray).
  state.counters["typed"] = benchmark::Counter(static_cast<double>(narrowed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchKeystroke)->Arg(kProfiles)->Arg(kGrownProfiles)->Unit(benchmark::kMillisecond);

void BM_PageSwitch(benchmark::State& state) {
  auto view = TheWorld().View();
  Paint(*view);
  int i = 0;
  for (auto _ : state) {
    view->page().page = 1 + (i++ % 2);
    Paint(*view);
  }
}
BENCHMARK(BM_PageSwitch)->Unit(benchmark::kMillisecond);

void BM_CardPageSwitch(benchmark::State& state) {
  auto view = TheWorld().View("card");
  Paint(*view);
  int i = 0;
  for (auto _ : state) {
    view->page().page = 1 + (i++ % 2);
    Paint(*view);
  }
}
BENCHMARK(BM_CardPageSwitch)->Unit(benchmark::kMillisecond);

// Three rows further down the page each frame, back to the top at its end.
void BM_ScrollPage(benchmark::State& state) {
  auto view = TheWorld().View();
  Paint(*view);
  QScrollBar* bar = view->table()->rows()->verticalScrollBar();
  std::int64_t moved = 0;
  for (auto _ : state) {
    const int before = bar->value();
    bar->setValue(before >= bar->maximum() ? 0 : before + 3 * 68);
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(view->grab().width());
    moved += bar->value() != before ? 1 : 0;
  }
  // Frames that scrolled (all of them unless the page did not scroll).
  state.counters["scrolled"] = benchmark::Counter(static_cast<double>(moved), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScrollPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wrenmoor::gui
