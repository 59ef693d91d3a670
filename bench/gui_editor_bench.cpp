// The profile editor's fingerprint model: the summary the editor rebuilds on
// every frame (10,000 builds per iteration), one tab edit merged as a patch,
// a generated fingerprint folded into the edited one, and one change on the
// device tab with the binding calls it makes (the frame's facts, the kernel
// binding, the compatibility of every offered system version, the summary);
// a pass of the fingerprint tab's font list over the whole catalog, as typed
// into its search and after a click on one font.
// bench-deps: gui_editor kernels_larkspire
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gui/editor/device_tab.h"
#include "gui/editor/font_editor.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/fpdata.h"
#include "gui/editor/larkfp.h"
#include "gui/editor/summary.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::editor {
namespace {

c::Fingerprint Edited() {
  locales::SetLocale("en");
  auto fp = NormalizeLarkFingerprint(NewProfileFingerprint("darwin"));
  SetFingerprintOS(fp, "macos:14");
  SetFingerprintKernelVersion(fp, "150");
  fp.noise.canvas = {true, 987654321};
  fp.noise.audio = {true, 123456789};
  fp.locale.mode = "custom";
  fp.locale.languages = c::Texts{"en-US", "de", "fr"};
  fp.fonts.mode = "custom";
  fp.fonts.allowed = c::Texts{"Arial", "Menlo"};
  fp.generation.profile_id = "mbp-10";
  return fp;
}

DeviceDetails Template() {
  DeviceDetails d;
  d.MarketingModel = "MacBook Pro";
  d.CPUCores = 10;
  d.GPUCores = 16;
  d.PhysicalMemoryGB = 16;
  d.HardwareOptions = {{"mbp-10", 10, 16, 16, 8}, {"mbp-12", 12, 16, 32, 16}};
  return d;
}

c::Fingerprint Generated() {
  auto binding = GuiBinding("larkspire");
  c::GenerateRequest request;
  request.target.kernel.family = "larkspire";
  request.target.kernel.major = 150;
  request.target.kernel.selected_version = "150";
  request.target.os = "macos";
  request.target.os_version = "14";
  request.seed = "bench";
  return *binding->generator->Generate(request);
}

void BM_BuildSummary10000(benchmark::State& state) {
  const auto fp = Edited();
  const auto device = Template();
  auto binding = GuiBinding("larkspire");
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      auto groups = GroupSummary(BuildSummary(&device, fp, &*binding));
      benchmark::DoNotOptimize(groups);
    }
  }
}
BENCHMARK(BM_BuildSummary10000)->Unit(benchmark::kMillisecond);

void BM_MergePatch(benchmark::State& state) {
  const auto fp = Edited();
  c::Fingerprint patch;
  patch.hardware.cpu_cores = 12;
  patch.geo.position = c::Coordinates{45.1, 7.5, 100};
  for (auto _ : state) benchmark::DoNotOptimize(MergeFingerprint(fp, patch));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergePatch);

void BM_MergeGenerated(benchmark::State& state) {
  const auto fp = Edited();
  const auto generated = Generated();
  auto binding = GuiBinding("larkspire");
  auto plain = [](const base::Error& err) { return err.message(); };
  for (auto _ : state) benchmark::DoNotOptimize(MergeGeneratedFingerprint("", fp, generated, &*binding, plain));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeGenerated);

void BM_DeviceTabChange(benchmark::State& state) {
  auto fp = Edited();
  const auto device = Template();
  const KernelLists lists{{"150", "149", "148"}, {"150.0.7000.12"}, {"151", "152"}};
  ResolutionState resolution;
  int n = 0;
  for (auto _ : state) {
    WriteSeedBlank(fp, [&](c::Fingerprint& f) { f.hardware.device_name = "box-" + std::to_string(n++ % 8); });
    ChangeResolutionMode(fp, resolution, n % 2 ? "custom" : "preset");
    auto frame = DeviceTabFrameOf(fp, &device, lists);
    auto binding = GuiBinding(fp.kernel.family);
    int compatible = 0;
    for (const auto& family : OSFamilies()) {
      for (auto version : family.versions) {
        compatible += IsCompatibleSystemVersion(std::string(family.id) + ":" + std::string(version),
                                                frame.kernel_version, &*binding);
      }
    }
    auto rows = BuildSummary(&device, fp, &*binding);
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(compatible);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceTabChange);

// One frame of the font list: every catalog font with its tick, for the
// empty search and for a search that keeps a few.
void BM_FontEditorPass(benchmark::State& state) {
  const auto fp = Edited();
  const char* query = state.range(0) == 0 ? "" : "sans";
  std::size_t shown = 0;
  for (auto _ : state) {
    auto rows = FontEditorRows(fp, "macos", query);
    shown = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["fonts"] = static_cast<double>(shown);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FontEditorPass)->Arg(0)->Arg(1);

// A click on a font: the allowed list rebuilt with the base fonts, merged
// into the fingerprint, and the list drawn again.
void BM_FontEditorToggle(benchmark::State& state) {
  auto fp = Edited();
  const auto& all = EmbeddedFontCatalog().at("all");
  std::size_t n = 0;
  for (auto _ : state) {
    c::Fingerprint patch;
    patch.fonts.allowed = ToggleFont(fp, "macos", all[n++ % all.size()]);
    fp = MergeFingerprint(fp, patch);
    auto rows = FontEditorRows(fp, "macos", "");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FontEditorToggle);

}  // namespace
}  // namespace wrenmoor::gui::editor
