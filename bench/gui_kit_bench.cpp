// bench-deps: gui
// The kit's per-frame rules and its background runner, on Qt's offscreen
// platform: 10,000 posts through Async (every completion once; the time
// from the last work's return until every completion ran is reported), the label
// width rule and the number runs over 100 rows, and the decoding of 50
// custom group icons (the pixels they hold and the rise of the resident
// peak reported).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "gui/kit/button_style.h"
#include "gui/kit/group_icons.h"
#include "gui/kit/tags.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui_application.h"
#include "proc_status.h"

namespace {

using namespace wrenmoor;
using namespace wrenmoor::gui;

QApplication& Application() { return wrenmoor::bench::GuiApplication(); }

void BM_AsyncPosts(benchmark::State& state) {
  Application();
  const auto dir = std::filesystem::temp_directory_path() / ("gui-kit-bench-" + std::to_string(::getpid()));
  App app(Services{.data_dir = dir}, "");
  MainWindow window(app);
  app.Attach(&window);
  constexpr int kPosts = 10000;
  double latency_total = 0;
  for (auto _ : state) {
    std::vector<int> order;
    order.reserve(kPosts);
    std::atomic<int> finished{0};
    std::chrono::steady_clock::time_point last_return;
    for (int i = 0; i < kPosts; ++i) {
      app.Async<int>(
          [i, &finished, &last_return]() -> base::Result<int> {
            if (finished.fetch_add(1) == kPosts - 1) last_return = std::chrono::steady_clock::now();
            return i;
          },
          [&order](base::Result<int> r) { order.push_back(*r); });
    }
    while (static_cast<int>(order.size()) < kPosts) QApplication::processEvents(QEventLoop::AllEvents, 5);
    latency_total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last_return).count();
    app.WaitForBackgroundWork();
    std::sort(order.begin(), order.end());
    for (int i = 0; i < kPosts; ++i) {
      if (order[static_cast<std::size_t>(i)] != i) state.SkipWithError("a completion was lost or repeated");
    }
  }
  state.counters["last_completion_ms"] = latency_total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kPosts);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AsyncPosts)->Unit(benchmark::kMillisecond)->Iterations(5);

std::vector<std::string> Rows() {
  std::vector<std::string> rows;
  for (int i = 0; i < 100; ++i) {
    rows.push_back(i % 3 == 0   ? "客户 " + std::to_string(i)
                   : i % 3 == 1 ? "Profile " + std::to_string(i * 37)
                                : "VIP 工作 " + std::to_string(i));
  }
  return rows;
}

void BM_TextMinWidth100Rows(benchmark::State& state) {
  Application();
  ThemeRecord theme;
  theme.font = "Noto Sans, Noto Sans CJK SC";
  const auto rows = Rows();
  for (auto _ : state) {
    double total = 0;
    for (const std::string& row : rows) total += TextMinWidth(theme, row, 400, 12);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TextMinWidth100Rows)->Unit(benchmark::kMicrosecond);

void BM_NumericRuns100Rows(benchmark::State& state) {
  std::vector<std::string> rows;
  for (int i = 0; i < 100; ++i)
    rows.push_back(std::to_string(i * 20 + 1) + "–" + std::to_string(i * 20 + 20) + " / 2000");
  for (auto _ : state) {
    std::size_t runs = 0;
    for (const std::string& row : rows) runs += NumericRuns(row).size();
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_NumericRuns100Rows)->Unit(benchmark::kMicrosecond);

// 50 distinct 128 x 128 PNG icons, as the icon picker makes them.
std::vector<std::string> Icons() {
  std::vector<std::string> icons;
  for (int i = 0; i < 50; ++i) {
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(QColor::fromHsv(i * 7, 200, 200));
    for (int y = 0; y < 128; y += 4) image.setPixelColor(i % 128, y, Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    icons.push_back("data:image/png;base64," +
                    base::EncodeBase64(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                       base::Base64Alphabet::kStandard, true));
  }
  return icons;
}

void BM_CustomGroupIcons50(benchmark::State& state) {
  Application();
  const auto icons = Icons();
  // The peak from here on: making the icons above must not count.
  bench::ResetResidentPeak();
  const long before = bench::StatusKiB("VmRSS:");
  double held_kib = 0;
  for (auto _ : state) {
    CustomIconCache cache;
    held_kib = 0;
    for (const std::string& icon : icons) {
      if (const auto image = cache.Get(icon)) held_kib += static_cast<double>(image->sizeInBytes()) / 1024;
    }
    // The second frame finds every icon in the cache.
    for (const std::string& icon : icons) benchmark::DoNotOptimize(cache.Get(icon));
    if (cache.decodes() != 50) state.SkipWithError("an icon was decoded twice");
  }
  // The pixels the cache holds, and how far the resident peak rose above
  // the start (freed heap the decoder reuses does not show there).
  state.counters["decoded_kib"] = held_kib;
  state.counters["peak_rss_growth_kib"] = static_cast<double>(bench::StatusKiB("VmHWM:") - before);
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_CustomGroupIcons50)->Unit(benchmark::kMillisecond);

}  // namespace
