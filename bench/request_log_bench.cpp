// bench-deps: db api
// The REST request log with 1,000,000 rows: the first page, a method page, a
// status page, a text search (with the operation-name matches of the
// document), the summary, and a deep OFFSET page.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "api/openapi.h"
#include "base/time.h"
#include "bench_db.h"
#include "db/request_log.h"
#include "request_log_rows.h"

namespace {

using wrenmoor::base::Time;
using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;
using wrenmoor::db::RequestLogQuery;
using wrenmoor::db::RequestLogStore;

constexpr int kRows = 1'000'000;

struct Log : TempDB {
  Log() {
    wrenmoor::bench::FillRequestLog(*db, kRows);
    auto opened = RequestLogStore::OpenPersistent(*db, wrenmoor::api::OpenAPIEndpoints);
    if (!opened) Check(opened.error(), "open log");
    store = std::move(*opened);
  }
  std::unique_ptr<RequestLogStore> store;
};

Log& Shared() {
  static Log log;
  return log;
}

void Query(benchmark::State& state, RequestLogQuery q) {
  auto& store = *Shared().store;
  for (auto _ : state) {
    auto page = store.Query(q);
    if (!page) Check(page.error(), "query");
    benchmark::DoNotOptimize(page->Items.size());
  }
}

void BM_FirstPage(benchmark::State& s) { Query(s, {.page_size = 50}); }
void BM_MethodPage(benchmark::State& s) { Query(s, {.page_size = 50, .method = "DELETE"}); }
void BM_StatusPage(benchmark::State& s) { Query(s, {.page_size = 50, .status = "failure"}); }
void BM_TextSearch(benchmark::State& s) { Query(s, {.page_size = 50, .search = "create profile"}); }
void BM_DeepOffsetPage(benchmark::State& s) { Query(s, {.page = 19'000, .page_size = 50}); }
void BM_Summary(benchmark::State& state) {
  auto& store = *Shared().store;
  const Time now = Time::Date(2026, 1, 1, 12, 0, 0);
  for (auto _ : state) {
    auto s = store.Summary(now);
    if (!s) Check(s.error(), "summary");
    benchmark::DoNotOptimize(s->Today);
  }
}

BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MethodPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepOffsetPage)->Unit(benchmark::kMillisecond);

}  // namespace
