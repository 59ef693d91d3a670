// bench-deps: services db base cookie
// The cookie import at its limit (reported, no fixed goal): a text of just
// under 10 MiB, 10,000 JSON cookies or Netscape lines, parsed, checked and
// stored with its pending marker.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_db.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/cookie_service.h"

namespace {

namespace fs = std::filesystem;
using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;

struct Fixture {
  TempDB store;
  wrenmoor::services::BrowserService browser{*store.db, store.dir.path(), {}};
  wrenmoor::services::CookieService cookies{*store.db, store.dir.path(), &browser};
  wrenmoor::db::Profile profile{.name = "big", .kernel_family = "larkspire"};
  Fixture() { Check(wrenmoor::db::Profiles(*store.db).CreateProfile(profile), "create"); }
};

std::string JSONImport(std::size_t bytes, std::size_t count) {
  const std::string head = R"({"domain":".example.com","name":"n","path":"/","secure":true,"value":")";
  const std::size_t value = bytes / count - head.size() - 3;
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += head;
    text.append(value, 'v');
    text += "\"}";
  }
  return text + "]";
}

std::string NetscapeImport(std::size_t bytes, std::size_t count) {
  const std::string head = ".example.com\tTRUE\t/\tTRUE\t0\tn\t";
  const std::size_t value = bytes / count - head.size() - 1;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += head;
    text.append(value, 'v');
    text += '\n';
  }
  return text;
}

void BM_ImportCookieText(benchmark::State& state, bool json) {
  Fixture f;
  const std::size_t bytes = wrenmoor::services::kCookieInputLimit - 4096;
  const std::string text = json ? JSONImport(bytes, 10000) : NetscapeImport(bytes, 10000);
  for (auto _ : state) {
    Check(f.cookies.ImportCookiesText(f.profile.id, text, ""), "import");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_ImportCookieText, json, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ImportCookieText, netscape, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
