// bench-deps: geo geo_testing
// LookupIP opens the database for every lookup: 8 threads on a database of
// 100,000 networks.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/sprintf.h"
#include "base/testing/remove_at_exit.h"
#include "base/testing/temp_dir.h"
#include "geo/geolite.h"
#include "geo/testing/city_database.h"

namespace wrenmoor::geo {
namespace {

namespace fs = std::filesystem;

const fs::path& DataDir() {
  static base::testing::TempDir* dir = [] {
    auto* d = new base::testing::TempDir("wrenmoor-bench-geo");
    base::testing::RemoveAtExit(d->path());
    fs::create_directories(fs::path(d->path()) / "runtimes/geoip");
    testing::WriteLargeCityDatabase(GeoLitePath(d->path()), 100000);
    return d;
  }();
  static const fs::path path = dir->path();
  return path;
}

void BM_LookupIP(benchmark::State& state) {
  const fs::path& data = DataDir();
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const int n = i++ % 100000;
    const std::string ip = base::Sprintf("2001:db8:%x:%x::1", n >> 16, n & 0xffff);
    auto result = LookupIP(data, ip);
    if (!result) state.SkipWithError("no record");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupIP)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace wrenmoor::geo
