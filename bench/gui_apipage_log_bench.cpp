// The API page's call log over 1,000,000 stored requests, through the page's
// rules and the API service: the first page after entering the tab, a
// search page, and one live reread of page 1.
// bench-deps: gui_apipage db api services
#include <benchmark/benchmark.h>

#include "api/openapi.h"
#include "bench_db.h"
#include "db/request_log.h"
#include "gui/apipage/page.h"
#include "request_log_rows.h"
#include "services/api_service.h"

namespace wrenmoor::gui::apipage {
namespace {

using bench::Check;

constexpr int kRows = 1'000'000;

// Runs each job and its completion at once.
class InlineJobs : public JobRunner {
 public:
  void Start(std::function<std::function<void()>()> work) override { work()(); }
};

struct Log : bench::TempDB {
  Log() {
    bench::FillRequestLog(*db, kRows);
    auto opened = db::RequestLogStore::OpenPersistent(*db, api::OpenAPIEndpoints);
    if (!opened) Check(opened.error(), "open log");
    store = std::move(*opened);
    services::APIServiceOptions o;
    o.settings = services::DatabaseSettings(*db);
    o.log_store = store.get();
    service = std::make_unique<services::APIService>(std::move(o));
    env.service = service.get();
    env.jobs = &jobs;
    env.now = [this] { return now; };
  }
  std::unique_ptr<db::RequestLogStore> store;
  std::unique_ptr<services::APIService> service;
  InlineJobs jobs;
  base::Time now = base::Time::Date(2026, 2, 1, 0, 0, 0);
  PageEnv env;
};

Log& Shared() {
  static Log log;
  return log;
}

void Expect(const ApiLogs& logs, const char* what) {
  if (!logs.result || logs.result->items.empty()) Check(base::Error::New("no rows"), what);
}

void BM_CallLogFirstPage(benchmark::State& state) {
  Log& log = Shared();
  ApiLogs logs(&log.env);
  for (auto _ : state) {
    logs.Init();
    logs.Poll();
    Expect(logs, "first page");
  }
}
BENCHMARK(BM_CallLogFirstPage)->Unit(benchmark::kMillisecond);

void BM_CallLogSearchPage(benchmark::State& state) {
  Log& log = Shared();
  ApiLogs logs(&log.env);
  for (auto _ : state) {
    state.PauseTiming();
    logs.Init();
    logs.Poll();
    state.ResumeTiming();
    logs.Filters("create profile", "all", "all");
    logs.Poll();
    Expect(logs, "search page");
  }
}
BENCHMARK(BM_CallLogSearchPage)->Unit(benchmark::kMillisecond);

// Live following rereads page 1 once 1.5 s have passed since the last read.
void BM_CallLogLiveReread(benchmark::State& state) {
  Log& log = Shared();
  ApiLogs logs(&log.env);
  logs.Init();
  logs.Poll();
  for (auto _ : state) {
    log.now = log.now.Add(std::chrono::milliseconds(1500));
    logs.Poll();
    Expect(logs, "reread");
  }
}
BENCHMARK(BM_CallLogLiveReread)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wrenmoor::gui::apipage
