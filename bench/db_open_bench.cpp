// bench-deps: db
// Open + verify of a database holding N profiles and N proxies. Verification
// reads the schema catalogue and counts rows; its cost must stay linear in
// the row count (compare the 1k and 10k runs, or the reported complexity).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_db.h"
#include "db/db.h"
#include "db/migrate.h"

namespace {

using wrenmoor::bench::Check;
using wrenmoor::bench::OpenOrDie;
using wrenmoor::bench::TempDataDir;
using wrenmoor::db::DB;
using wrenmoor::db::Schema;

// One database per row count, built once with plain SQL.
const std::string& DataDirWith(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<TempDataDir>> built;
  auto& slot = built[n];
  if (slot) return slot->path();
  slot = std::make_unique<TempDataDir>();

  auto db = OpenOrDie(slot->path());
  auto err = db->InTx([n](wrenmoor::db::Tx& tx) -> wrenmoor::base::Error {
    return tx->ExecScript(
        "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " + std::to_string(n) +
        ")\n"
        "INSERT INTO proxies (id, name, protocol, host, port, username, password, upstream_proxy_id)\n"
        "SELECT 'proxy-' || i, 'Proxy ' || i, 'socks5', '10.0.' || (i / 256 % 256) || '.' || (i % 256), 1080,\n"
        "       'user', 'secret', CASE WHEN i % 10 = 0 THEN 'proxy-' || (i - 1) END FROM seq;\n"
        "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
        std::to_string(n) +
        ")\n"
        "INSERT INTO profiles (id, name, kernel_family, proxy_id, status, fingerprint, tags)\n"
        "SELECT 'profile-' || i, 'Profile ' || i, 'larkspire', 'proxy-' || i,\n"
        "       CASE WHEN i % 7 = 0 THEN 'running' ELSE 'stopped' END, '{\"seed\":' || i || '}', '[\"a\",\"b\"]'\n"
        "FROM seq;\n"
        "INSERT INTO profile_display_ids (display_id, profile_id) SELECT rowid, id FROM profiles;");
  });
  Check(err, "fill");
  return slot->path();
}

void BM_OpenAndVerify(benchmark::State& state) {
  const std::string& dir = DataDirWith(state.range(0));
  for (auto _ : state) {
    auto db = DB::Open(dir);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(db->get());
    (void)(*db)->Close();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenAndVerify)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// The verification alone, on a handle that stays open.
void BM_Verify(benchmark::State& state) {
  auto db = DB::Open(DataDirWith(state.range(0)));
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto err = Schema(*(*db)).Migrate(false);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Verify)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
