// bench-deps: gui
// One frame's theme rebuild (goal 2 µs): the base palette, the accent, the
// 28 design colours, contrast on 47 colours and the palette table entry.
#include <benchmark/benchmark.h>

#include "gui/kit/theme.h"

namespace {

using wrenmoor::gui::Prefs;
using wrenmoor::gui::SystemAppearance;
using wrenmoor::gui::Theme;

void BM_ThemeRebuild(benchmark::State& state) {
  Prefs prefs;
  prefs.contrast = state.range(0) ? "high" : "normal";
  prefs.accent_mode = "custom";
  prefs.accent_color = "#8b5cf6";
  SystemAppearance system;
  system.text_scale = 1.25;
  Theme theme;
  bool dark = false;
  for (auto _ : state) {
    theme.Rebuild(prefs, system, dark);
    benchmark::DoNotOptimize(theme.record());
    dark = !dark;
  }
}
BENCHMARK(BM_ThemeRebuild)->Arg(0)->Arg(1);

}  // namespace
