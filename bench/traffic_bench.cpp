// bench-deps: db
// Traffic history of a profile with 200,000 sessions (half of them through a
// saved proxy): the page at offset 199,000 (20 a page), the first page, the
// middle page (the costliest: the sort keeps half the history), and the
// proxy's deepest page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/time.h"
#include "bench_db.h"
#include "db/db.h"
#include "db/traffic_sessions.h"
#include "traffic_history.h"

namespace {

using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;
using wrenmoor::db::DB;
using wrenmoor::db::TrafficSessions;

constexpr int kSessions = 200'000;
constexpr int kPageSize = 20;

struct History : TempDB {
  History() { wrenmoor::bench::FillTrafficHistory(*db, kSessions); }
};

History& Shared() {
  static History history;
  return history;
}

void Page(benchmark::State& state, bool proxy, int page) {
  DB& db = *Shared().db;
  for (auto _ : state) {
    auto got = proxy ? TrafficSessions(db).ListProxyTrafficPage("x", page, kPageSize)
                     : TrafficSessions(db).ListProfileTrafficPage("p", page, kPageSize);
    if (!got) Check(got.error(), "page");
    if (got->Sessions.size() != std::size_t(kPageSize)) std::abort();
    benchmark::DoNotOptimize(got->Sessions.front().ProxyIP);
  }
}

void BM_ProfilePageAtOffset199000(benchmark::State& state) { Page(state, false, 199'000 / kPageSize + 1); }
void BM_ProfileFirstPage(benchmark::State& state) { Page(state, false, 1); }
void BM_ProfileMiddlePage(benchmark::State& state) { Page(state, false, kSessions / 2 / kPageSize); }
void BM_ProxyLastPage(benchmark::State& state) { Page(state, true, kSessions / 2 / kPageSize); }

BENCHMARK(BM_ProfilePageAtOffset199000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfileFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfileMiddlePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyLastPage)->Unit(benchmark::kMillisecond);

}  // namespace
