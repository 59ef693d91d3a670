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

namespace {

using wrenmoor::base::Time;
using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;
using wrenmoor::db::RequestLogQuery;
using wrenmoor::db::RequestLogStore;

constexpr int kRows = 1'000'000;

struct Log : TempDB {
  Log() {
    Check(db->InTx([](auto& tx) -> wrenmoor::base::Error {
      auto st = tx->Prepare(
          "INSERT INTO api_request_logs (time, method, path, status, latency_ms, client_ip, request_id, route, "
          "query, request_bytes, response_bytes, error_code, batch_total, batch_failed) "
          "VALUES (?, ?, ?, ?, ?, '127.0.0.1', ?, ?, '', -1, 120, ?, 0, 0)");
      if (!st) return st.error();
      const Time start = Time::Date(2026, 1, 1, 0, 0, 0);
      static const char* kRoutes[] = {"/api/v1/profiles", "/api/v1/profiles/{id}", "/api/v1/proxies", "/api/v1/health"};
      static const char* kMethods[] = {"GET", "GET", "POST", "PATCH", "DELETE"};
      for (int i = 0; i < kRows; ++i) {
        const bool failed = i % 17 == 0;
        Check(st->Reset(), "reset");
        Check(st->BindAll(wrenmoor::base::FormatRFC3339Nano(start.Add(std::chrono::milliseconds(i * 37LL))),
                          kMethods[i % 5], kRoutes[i % 4], failed ? 404 : 200, std::int64_t{i % 1500},
                          "18f" + std::to_string(i), kRoutes[i % 4], failed ? "not_found" : ""),
              "bind");
        Check(st->Run(), "insert");
      }
      return {};
    }),
          "rows");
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

void BM_FirstPage(benchmark::State& s) { Query(s, {.PageSize = 50}); }
void BM_MethodPage(benchmark::State& s) { Query(s, {.PageSize = 50, .Method = "DELETE"}); }
void BM_StatusPage(benchmark::State& s) { Query(s, {.PageSize = 50, .Status = "failure"}); }
void BM_TextSearch(benchmark::State& s) { Query(s, {.PageSize = 50, .Search = "create profile"}); }
void BM_DeepOffsetPage(benchmark::State& s) { Query(s, {.Page = 19'000, .PageSize = 50}); }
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
