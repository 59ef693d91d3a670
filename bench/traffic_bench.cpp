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

namespace {

using wrenmoor::base::Time;
using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;
using wrenmoor::db::Conn;
using wrenmoor::db::DB;
using wrenmoor::db::TrafficSessions;

constexpr int kSessions = 200'000;
constexpr int kPageSize = 20;

struct History : TempDB {
  History() {
    Check(db->Exec("INSERT INTO profiles (id, name, kernel_family) VALUES ('p', 'Profile', 'larkspire')"), "profile");
    Check(db->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (1, 'p')"), "display id");
    Check(db->Exec("INSERT INTO proxies (id, name, protocol, host, port) VALUES ('x', 'Exit', 'socks5', "
                   "'203.0.113.5', 1080)"),
          "proxy");
    Check(db->InTx([](auto& tx) -> wrenmoor::base::Error {
      auto st = tx->Prepare(
          "INSERT INTO traffic_sessions (id, profile_id, proxy_id, proxy_key, proxy_label, started_at, stopped_at,\n"
          "  rx_bytes, tx_bytes) VALUES (?, 'p', ?, ?, ?, ?, ?, ?, ?)");
      if (!st) return st.error();
      const Time base = Time::Date(2024, 1, 1, 0, 0, 0);
      for (int i = 0; i < kSessions; ++i) {
        // Started out of order, so the sort has work to do.
        const Time started = base.Add(std::chrono::seconds((i * 7919LL) % kSessions * 60));
        const bool saved = i % 2 == 0;
        Check(st->Reset(), "reset");
        Check(st->BindAll("s" + std::to_string(i), saved ? std::optional<std::string>("x") : std::nullopt,
                          saved ? "saved:x" : "legacy", saved ? "socks5://user:pw@203.0.113.5:1080" : "Direct", started,
                          started.Add(std::chrono::minutes(30)), std::int64_t{i} * 1000, std::int64_t{i}),
              "bind");
        Check(st->Run(), "insert");
      }
      return {};
    }),
          "sessions");
  }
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
