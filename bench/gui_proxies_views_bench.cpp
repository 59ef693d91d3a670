// bench-deps: gui gui_proxies
// The diagnostics dialog on Qt's offscreen platform: a live run of 10,000
// log lines received and copied, without the dialog and with it drawn
// after every line as the page draws it after each progress event.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gui/app.h"
#include "gui/proxies_tab_host.h"
#include "gui/proxies_views.h"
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
  ProxyDiagnosticsView view(&host);
  view.resize(1180, 860);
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

}  // namespace
