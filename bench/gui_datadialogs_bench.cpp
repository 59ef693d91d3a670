// bench-deps: gui_datadialogs gui_proxies services db base
// The data dialogs' loads through their back end, as the dialogs run them
// on their background thread:
//   - the usage figures of a profile directory of 200,000 files in 2,000
//     directories (a fifth of them in the cache), reported;
//   - the last page (10 rows) of a profile's history of 1,000,000 traffic
//     sessions (goal: 50 ms), and its first page for comparison;
//   - the start times of a page's 10 rows in the local zone, with a
//     formatter made for each row or one for the page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_db.h"
#include "db/profiles.h"
#include "gui/datadialogs/env.h"
#include "gui/proxies/local_dates.h"
#include "services/browser_service.h"
#include "traffic_history.h"

namespace {

namespace fs = std::filesystem;
using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;
using wrenmoor::gui::datadialogs::DataBackend;
using wrenmoor::services::BrowserService;

void BM_UsageWalkOf200000Files(benchmark::State& state) {
  constexpr int kFiles = 200'000;
  TempDB store;
  BrowserService service(*store.db, store.dir.path(), {});
  wrenmoor::db::Profile profile{.name = "big", .kernel_family = "larkspire"};
  Check(wrenmoor::db::Profiles(*store.db).CreateProfile(profile), "create");
  const fs::path dir = fs::path(store.dir.path()) / "profiles" / profile.id;
  const std::string content(256, 'x');
  for (int i = 0; i < kFiles; ++i) {
    const fs::path sub =
        dir / (i % 5 == 0 ? "Default/Cache/Cache_Data" : "Default/IndexedDB") / ("d" + std::to_string(i / 100));
    fs::create_directories(sub);
    std::ofstream(sub / ("f" + std::to_string(i)), std::ios::binary) << content;
  }
  DataBackend backend(&service, nullptr);
  for (auto _ : state) {
    auto info = backend.GetProfileDataInfo(profile.id);
    if (!info) Check(info.error(), "usage");
    if (info->total_bytes != std::int64_t{kFiles} * 256) std::abort();
    benchmark::DoNotOptimize(info->cache_bytes);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_UsageWalkOf200000Files)->Unit(benchmark::kMillisecond)->MinTime(3.0);

constexpr int kSessions = 1'000'000;
constexpr int kPageSize = 10;

struct History {
  TempDB store;
  std::optional<BrowserService> service;
  History() {
    wrenmoor::bench::FillTrafficHistory(*store.db, kSessions);
    service.emplace(*store.db, store.dir.path(), BrowserService::Options{});
  }
};

History& Shared() {
  static History history;
  return history;
}

void Page(benchmark::State& state, int page) {
  DataBackend backend(&*Shared().service, nullptr);
  for (auto _ : state) {
    auto got = backend.ProfileTrafficPage("p", page, kPageSize);
    if (!got) Check(got.error(), "page");
    if (got->Sessions.size() != std::size_t(kPageSize) || got->Page != page) std::abort();
    benchmark::DoNotOptimize(got->Sessions.front().ProxyIP);
  }
}

void BM_LastPageOf1000000Sessions(benchmark::State& state) { Page(state, kSessions / kPageSize); }
void BM_FirstPageOf1000000Sessions(benchmark::State& state) { Page(state, 1); }
BENCHMARK(BM_LastPageOf1000000Sessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageOf1000000Sessions)->Unit(benchmark::kMillisecond);

void StartCells(benchmark::State& state, bool shared) {
  const wrenmoor::base::Time start = wrenmoor::base::Time::Date(2024, 1, 1, 0, 0, 0);
  for (auto _ : state) {
    std::optional<wrenmoor::gui::proxies::SkeletonFormatter> page;
    if (shared) page.emplace("yMdjms", "en");
    for (int row = 0; row < kPageSize; ++row) {
      const wrenmoor::base::Time t = start.Add(std::chrono::minutes(row));
      std::string text = shared ? page->Format(t) : wrenmoor::gui::proxies::FormatLocalSkeleton(t, "yMdjms", "en");
      if (text.empty()) std::abort();
      benchmark::DoNotOptimize(text);
    }
  }
}
void BM_StartCellsOfAPageEachWithItsFormatter(benchmark::State& state) { StartCells(state, false); }
void BM_StartCellsOfAPageWithOneFormatter(benchmark::State& state) { StartCells(state, true); }
BENCHMARK(BM_StartCellsOfAPageEachWithItsFormatter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartCellsOfAPageWithOneFormatter)->Unit(benchmark::kMicrosecond);

}  // namespace
