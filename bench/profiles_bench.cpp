// bench-deps: db
// Profiles repository:
//   - ListProfiles over 10,000 profiles whose fingerprints are 4 KB each
//     (target: well under 100 ms a call);
//   - 10,000 creations one after another, with every display-number rule
//     in force (counter, runtime identities, assigned numbers): the last
//     hundred may cost at most twice the first hundred, so the per-creation
//     cost must not grow with the number of profiles already stored.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "bench_db.h"
#include "db/db.h"
#include "db/profiles.h"

namespace {

using wrenmoor::bench::OpenOrDie;
using wrenmoor::bench::TempDataDir;
using wrenmoor::db::DB;
using wrenmoor::db::Profile;
using wrenmoor::db::Profiles;

[[noreturn]] void Die(const char* what, const wrenmoor::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::abort();
}

// A fingerprint-like JSON object of about `bytes` bytes.
std::string Fingerprint(int seed, std::size_t bytes) {
  std::string fp = "{\"seed\":" + std::to_string(seed) + ",\"ua\":\"Mozilla/5.0 (Macintosh)\",\"fonts\":[";
  for (int i = 0; fp.size() + 40 < bytes; ++i)
    fp += (i ? ",\"" : "\"") + std::string("Font Family ") + std::to_string(i) + "\"";
  return fp + "],\"screen\":{\"width\":1920,\"height\":1080}}";
}

Profile Sample(int i, std::size_t fingerprint_bytes) {
  Profile p;
  p.name = "Profile " + std::to_string(i);
  p.kernel_family = "larkspire";
  p.fingerprint.json = Fingerprint(i, fingerprint_bytes);
  p.kernel_settings.json = R"({"headless":false})";
  p.tags = std::vector<std::string>{"shop", "vip"};
  p.open_urls = std::vector<std::string>{"https://example.com/"};
  return p;
}

void BM_ListProfiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDataDir dir;
  auto db = OpenOrDie(dir.path());
  // Filled with plain SQL in one transaction; the read path is what counts.
  auto err = db->InTx([&](wrenmoor::db::Tx& tx) -> wrenmoor::base::Error {
    for (int i = 0; i < n; ++i) {
      std::string id = "profile-" + std::to_string(i);
      WRENMOOR_RETURN_IF_ERROR(
          tx->Exec("INSERT INTO profiles (id, name, kernel_family, fingerprint, kernel_settings, tags, open_urls) "
                   "VALUES (?,?,?,?,?,?,?)",
                   id, "Profile " + std::to_string(i), "larkspire", Fingerprint(i, 4096), R"({"headless":false})",
                   R"(["shop","vip"])", R"(["https://example.com/"])"));
      WRENMOOR_RETURN_IF_ERROR(
          tx->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (?,?)", i + 1, id));
    }
    return {};
  });
  if (!err.ok()) Die("fill", err);
  for (auto _ : state) {
    auto list = Profiles(*db).ListProfiles();
    if (!list || list->size() != static_cast<std::size_t>(n))
      Die("list", list ? wrenmoor::base::Error() : list.error());
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListProfiles)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One run of n creations; reports the mean and the median cost of one
// creation among the first and among the last hundred, and the ratios.
// (A WAL checkpoint landing in one window moves the mean; the median shows
// the steady cost.)
void BM_CreateProfilesOneByOne(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> cost(static_cast<std::size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    TempDataDir dir;
    auto db = OpenOrDie(dir.path());
    // Runtime identities of some launched profiles, as the browser service
    // leaves them: every creation checks them.
    for (int i = 0; i < 50; ++i) {
      std::string id = "launched-" + std::to_string(i);
      auto e = db->SetSetting("larkspire_runtime:" + id, "{\"profile_dir\":\"/p/" + id + "\",\"user_id\":\"" +
                                                             std::to_string(20000 + i) + "\",\"profile_id\":\"" + id +
                                                             "\",\"ready\":true}");
      if (!e.ok()) Die("identity", e);
    }
    state.ResumeTiming();
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < n; ++i) {
      Profile p = Sample(i, 1024);
      Clock::time_point start = Clock::now();
      if (auto e = Profiles(*db).CreateProfile(p); !e.ok()) Die("create", e);
      cost[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  auto summary = [&](std::size_t from) {
    std::vector<double> window(cost.begin() + static_cast<std::ptrdiff_t>(from),
                               cost.begin() + static_cast<std::ptrdiff_t>(from + 100));
    double mean = std::accumulate(window.begin(), window.end(), 0.0) / 100;
    std::nth_element(window.begin(), window.begin() + 50, window.end());
    return std::pair{mean, window[50]};
  };
  auto [first_mean, first_median] = summary(0);
  auto [last_mean, last_median] = summary(static_cast<std::size_t>(n) - 100);
  state.counters["first100_mean_us"] = first_mean;
  state.counters["last100_mean_us"] = last_mean;
  state.counters["mean_ratio"] = last_mean / first_mean;
  state.counters["first100_median_us"] = first_median;
  state.counters["last100_median_us"] = last_median;
  state.counters["median_ratio"] = last_median / first_median;
}
BENCHMARK(BM_CreateProfilesOneByOne)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
