// The profile list's models over 10,000 profiles with 200,000 stored
// traffic sessions: the filter pass of a first paint (search texts built),
// a search keystroke, the page switch (one page of rows and their column
// widths), the stored totals of one page, the running-state poll of 2,000
// ids and the tag order over 2,000 tags (goal: each frame's work within
// 16 ms); and the preparation of an 8192 × 8192 JPEG as a group icon, with
// how far it raises the resident peak.
// bench-deps: gui_profiles services kernels_larkspire db base_testing imagecheck_testing
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/remove_at_exit.h"
#include "bench_db.h"
#include "chromium/fingerprint.h"
#include "db/profiles.h"
#include "gui/profiles/columns.h"
#include "gui/profiles/custom_icon.h"
#include "gui/profiles/filters.h"
#include "gui/profiles/page.h"
#include "imagecheck/testing/test_images.h"
#include "locales/current_locale.h"
#include "proc_status.h"
#include "services/browser_service.h"
#include "services/profile_service.h"

namespace wrenmoor::gui::profiles {
namespace {

constexpr int kProfiles = 10000;
constexpr int kSessions = 200000;
constexpr int kPageRows = 100;

class NoJobs : public JobRunner {
 public:
  void Start(std::function<std::function<void()>()>) override {}
  void After(std::chrono::milliseconds, std::function<void()>) override {}
  void Post(std::function<void()>) override {}
};

struct World {
  World() {
    base::testing::RemoveAtExit(store.dir.path());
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
    auto listed = profile_service->ListProfiles();
    if (!listed) bench::Check(listed.error(), "list");
    profiles = std::move(*listed);
    auto key = browser->GetProfileTrafficTotals(profiles.front().id);
    if (!key) bench::Check(key.error(), "totals");
    bench::Check(store.db->Exec(R"sql(INSERT INTO traffic_sessions
        (id, profile_id, proxy_key, started_at, stopped_at, rx_bytes, tx_bytes)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1),
             p(id, k) AS (SELECT id, row_number() OVER (ORDER BY id) - 1 FROM profiles)
        SELECT 's' || n.i, p.id, ?, '2026-01-01 00:00:00', '2026-01-01 01:00:00', n.i, 2 * n.i
        FROM n JOIN p ON p.k = n.i % ?)sql",
                                kSessions, key->proxy_key, kProfiles),
                 "sessions");
  }
  PageEnv Env() {
    PageEnv env;
    env.profiles = profile_service.get();
    env.browser = browser.get();
    env.jobs = &jobs;
    return env;
  }

  bench::TempDB store;
  std::unique_ptr<services::BrowserService> browser;
  std::unique_ptr<services::ProfileService> profile_service;
  std::vector<db::Profile> profiles;
  NoJobs jobs;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// A page given its list without a load (which would make the search texts
// on its background task): every search text is made during the first
// searched pass.
void BM_FirstSearchPass(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    auto page = std::make_unique<ProfilesPage>(w.Env());
    page->profiles = w.profiles;
    page->Changed();
    page->search = "shop 12";
    state.ResumeTiming();
    benchmark::DoNotOptimize(page->Filtered().size());
  }
}
BENCHMARK(BM_FirstSearchPass)->Unit(benchmark::kMillisecond);

// A page over every profile whose search texts are made.
std::unique_ptr<ProfilesPage> SearchedPage(World& w) {
  auto page = std::make_unique<ProfilesPage>(w.Env());
  page->profiles = w.profiles;
  page->Changed();
  page->search = "shop 1";
  page->Filtered();
  return page;
}

void BM_SearchKeystroke(benchmark::State& state) {
  auto searched = SearchedPage(TheWorld());
  ProfilesPage& page = *searched;
  int i = 0;
  for (auto _ : state) {
    page.search = (i++ % 2) ? "shop 1" : "shop 12";
    benchmark::DoNotOptimize(page.Filtered().size());
  }
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

// A redrawn frame with nothing changed.
void BM_UnchangedFrame(benchmark::State& state) {
  auto page = SearchedPage(TheWorld());
  for (auto _ : state) benchmark::DoNotOptimize(page->Filtered().size());
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kMicrosecond);

// The rows of another page: their widths' inputs and the widths.
void BM_PageSwitch(benchmark::State& state) {
  World& w = TheWorld();
  int page = 0;
  for (auto _ : state) {
    std::vector<RowTexts> rows;
    const int first = (page++ % (kProfiles / kPageRows)) * kPageRows;
    for (int i = first; i < first + kPageRows; ++i) {
      const db::Profile& p = w.profiles[i];
      rows.push_back({.name = p.name, .kernel_major = ProfileKernelMajor(p), .notes = p.notes});
    }
    auto widths = TableColumnWidths(1600, rows, 13, [](std::string_view t, float size) { return t.size() * size / 2; });
    benchmark::DoNotOptimize(widths);
  }
}
BENCHMARK(BM_PageSwitch)->Unit(benchmark::kMillisecond);

void BM_PageTotals(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    std::int64_t rx = 0;
    for (int i = 0; i < kPageRows; ++i) {
      auto totals = w.browser->GetProfileTrafficTotals(w.profiles[i].id);
      if (totals) rx += totals->rx_bytes;
    }
    benchmark::DoNotOptimize(rx);
  }
}
BENCHMARK(BM_PageTotals)->Unit(benchmark::kMillisecond);

void BM_StatePoll2000(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(w.profiles[i].id);
  for (auto _ : state) benchmark::DoNotOptimize(w.browser->GetProfileRunningStates(ids));
}
BENCHMARK(BM_StatePoll2000)->Unit(benchmark::kMillisecond);

void BM_SortTagOptions2000(benchmark::State& state) {
  std::vector<std::string> tags;
  for (int i = 0; i < 2000; ++i) {
    tags.push_back((i % 3 == 0 ? "客户" : i % 3 == 1 ? "team " : "#") + std::to_string(i * 7919 % 2000));
  }
  const char* locale = state.range(0) ? "zh-Hans" : "en";
  for (auto _ : state) {
    std::vector<std::string> sorted = tags;
    SortTagOptions(sorted, locale);
    benchmark::DoNotOptimize(sorted);
  }
}
BENCHMARK(BM_SortTagOptions2000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PrepareIcon8192Jpeg(benchmark::State& state) {
  bench::TempDataDir dir;
  const std::string path = (std::filesystem::path(dir.path()) / "huge.jpg").string();
  {
    const imagecheck::testing::Bytes jpeg = imagecheck::testing::EncodeJpeg(8192, 8192, false, 40);
    if (static_cast<std::int64_t>(jpeg.size()) > kMaxIconFileBytes) {
      state.SkipWithError("the sample JPEG is larger than an icon file may be");
      return;
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    state.counters["file_kib"] = static_cast<double>(jpeg.size()) / 1024;
  }
  // The peak from here on: making the sample must not count.
  bench::ResetResidentPeak();
  const long before = bench::StatusKiB("VmRSS:");
  for (auto _ : state) {
    auto url = PrepareCustomIcon(path);
    if (!url) {
      state.SkipWithError(url.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(url->size());
  }
  // 8192² RGBA is 256 MiB decoded; the horizontal pass adds 8192 rows of
  // 128 premultiplied float pixels (16 MiB).
  state.counters["peak_rss_growth_mib"] = static_cast<double>(bench::StatusKiB("VmHWM:") - before) / 1024;
}
BENCHMARK(BM_PrepareIcon8192Jpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace wrenmoor::gui::profiles
