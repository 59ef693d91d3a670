// bench-deps: gui gui_proxies
// The diagnostics dialog on Qt's offscreen platform: a live run of 10,000
// log lines received and copied, without the dialog and with it drawn
// after every line as the page draws it after each progress event. And a
// keystroke in the bulk import box over a library of 260 proxies, against
// the same keystroke in a lone text box of the same size (goal: the same
// cost, the library behind the dialog untouched).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui/proxies/proxies.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/proxies/proxies_tab_host.h"
#include "gui/proxies/proxies_views.h"
#include "gui/shell/app.h"
#include "gui_application.h"

namespace {

using namespace wrenmoor;
using namespace wrenmoor::gui;

QApplication& Application() { return wrenmoor::bench::GuiApplication(); }

// A live run of 10,000 lines, `drawn` after each, then the log copied.
void LiveRun(benchmark::State& state, bool draw) {
  Application();
  proxies::PageEnv page;
  page.clipboard = [](std::string_view text) {
    benchmark::DoNotOptimize(text.data());
    return base::Error();
  };
  ProxiesTabHost host(Services{}, std::move(page));
  // The dialog opens over a window, which owns it (without one the view
  // would be its own window and then a child of its own modal).
  QWidget window;
  window.resize(1280, 900);
  auto& view = *new ProxyDiagnosticsView(&host, &window);
  view.Restyle(KitStyle{});
  auto& d = host.diagnostics();
  for (auto _ : state) {
    d.OpenProxies("p", {db::Proxy{.ID = "p", .Name = "Tokyo", .Host = "10.0.0.1", .Port = 1080}});
    // A run in progress, as a start leaves it before its job returns.
    d.current = "run";
    d.runs.push_back({.id = "run", .targetID = "p", .mode = "download"});
    d.busy = "download";
    d.jumpToEnd = true;
    for (int i = 0; i < 10000; ++i) {
      d.HandleProgress({.SessionID = d.session,
                        .RunID = "run",
                        .Entry = {.Time = base::Time::Unix(1767225600, std::int64_t{i} * 1000000),
                                  .Level = "sample",
                                  .Message = "sample " + std::to_string(i) + ": 93.75 Mbps"}});
      if (draw) view.Refresh();
    }
    d.busy.clear();
    d.current.clear();
    d.Copy();
    benchmark::DoNotOptimize(d.runs.data());
    d.Close();
    if (draw) view.Refresh();
  }
}

void BM_DiagnosticLines(benchmark::State& state) { LiveRun(state, false); }
BENCHMARK(BM_DiagnosticLines)->Unit(benchmark::kMillisecond);

void BM_DiagnosticLinesDrawn(benchmark::State& state) { LiveRun(state, true); }
BENCHMARK(BM_DiagnosticLinesDrawn)->Unit(benchmark::kMillisecond);

// One character typed and taken back, each key drawn as the event loop
// draws it.
void Type(QWidget* box, benchmark::State& state) {
  box->setFocus();
  QCoreApplication::processEvents();
  for (auto _ : state) {
    for (auto [key, text] : {std::pair{Qt::Key_A, QStringLiteral("a")}, std::pair{Qt::Key_Backspace, QString()}}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
      QCoreApplication::sendEvent(box, &press);
      QCoreApplication::sendEvent(box, &release);
      QCoreApplication::processEvents();
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_ImportBoxKeystroke(benchmark::State& state) {
  Application();
  Prefs prefs;
  proxies::PageEnv env;
  env.prefs = [&prefs]() -> const Prefs& { return prefs; };
  env.set_prefs = [&prefs](const std::function<void(Prefs&)>& change) { change(prefs); };
  env.language = [] { return std::string("en"); };
  proxies::ProxiesPage page(env);
  for (int i = 0; i < 260; ++i) {
    page.proxies.push_back(db::Proxy{.ID = "p" + std::to_string(i),
                                     .Name = "Proxy " + std::to_string(i),
                                     .Protocol = i % 2 ? "socks5" : "http",
                                     .Host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                     .Port = 1080});
  }
  page.loaded = true;
  QWidget window;
  window.resize(1280, 720);
  auto* view = new ProxyLibraryView(page, &window);
  view->resize(window.size());
  view->Restyle(KitStyle{});
  window.show();
  page.OpenImport();
  view->Refresh();
  QCoreApplication::processEvents();
  auto* box = window.findChild<QPlainTextEdit*>("uri-lines");
  if (!box || !box->isVisible()) {
    state.SkipWithError("the import box is not shown");
    return;
  }
  box->setPlainText("socks5://127.0.0.1:1080");
  Type(box, state);
}
BENCHMARK(BM_ImportBoxKeystroke)->Unit(benchmark::kMillisecond);

// The peer: the same box on its own.
void BM_LoneTextBoxKeystroke(benchmark::State& state) {
  Application();
  QWidget window;
  window.resize(1280, 720);
  auto* box = new QPlainTextEdit(&window);
  box->setGeometry(416, 200, 400, 160);
  window.show();
  box->setPlainText("socks5://127.0.0.1:1080");
  Type(box, state);
}
BENCHMARK(BM_LoneTextBoxKeystroke)->Unit(benchmark::kMillisecond);

}  // namespace
