// bench-deps: gui
// The browser icon block's six previews: the first show renders each
// scheme's 256-pixel icon and decodes it (the time of that first call is
// reported once), and the same rendering and decoding repeated.
#include <benchmark/benchmark.h>

#include <QImage>
#include <chrono>
#include <string>

#include "browser/larkconfig/config.h"
#include "gui/settings/settings_component_cards.h"
#include "gui_application.h"

namespace {

using namespace wrenmoor;

QApplication& Application() { return wrenmoor::bench::GuiApplication(); }

void BM_PreviewsFirstShow(benchmark::State& state) {
  Application();
  static double first_ms = -1;
  if (first_ms < 0) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& id : browser::larkconfig::CustomIconThemes()) {
      benchmark::DoNotOptimize(gui::BrowserIconPreview(id).width());
    }
    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  for (auto _ : state) {
    int decoded = 0;
    for (const std::string& id : browser::larkconfig::CustomIconThemes()) {
      auto png = browser::larkconfig::RenderCustomIconPreview(id);
      QImage image;
      if (png.has_value())
        image.loadFromData(reinterpret_cast<const uchar*>(png->data()), static_cast<int>(png->size()), "PNG");
      decoded += image.isNull() ? 0 : 1;
    }
    if (decoded != 6) state.SkipWithError("a preview did not render");
  }
  state.counters["first_show_ms"] = first_ms;
}
BENCHMARK(BM_PreviewsFirstShow)->Unit(benchmark::kMillisecond);

}  // namespace
