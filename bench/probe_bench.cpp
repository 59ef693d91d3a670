// bench-deps: proxy proxy_testing proxy_engine
// The ad-block rule set: compiling a 16 MiB filter list, matching names
// against it, and starting an engine with it loaded; a probe straight out
// on loopback with its runtime; the speed diagnostic with eight workers.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "proxy/adblock.h"
#include "proxy/diagnostics.h"
#include "proxy/engine/route/adguard.h"
#include "proxy/engine/route/rule_set_file.h"
#include "proxy/probe.h"
#include "proxy/runtime.h"
#include "proxy/testing/http_server.h"

namespace {

using namespace wrenmoor;
namespace route = proxy::engine::route;

// A list shaped like the public one: mostly "||name^" lines, some hosts
// lines, exceptions, expressions and comments, up to 16 MiB.
const std::string& BigList() {
  static const std::string list = [] {
    std::mt19937 random(7);
    std::string out = "! Title: benchmark list\n";
    auto name = [&] {
      std::string n;
      for (int i = 0, len = 6 + static_cast<int>(random() % 10); i < len; ++i) n.push_back('a' + random() % 26);
      return n + (random() % 2 ? ".com" : ".example.net");
    };
    for (std::size_t i = 0; out.size() < (std::size_t{16} << 20) - 128; ++i) {
      switch (i % 50) {
        case 0:
          out += "! comment " + std::to_string(i) + "\n";
          break;
        case 1:
          out += "0.0.0.0 " + name() + "\n";
          break;
        case 2:
          out += "@@||" + name() + "^\n";
          break;
        case 3:
          out += "||" + name() + "^$important\n";
          break;
        default:
          out += "||" + name() + "^\n";
          break;
      }
      if (i == 1000) out += "/^ads[0-9]+\\.example\\.org$/\n||track*.example.org^\n";
    }
    return out;
  }();
  return list;
}

void BM_CompileFilterList(benchmark::State& state) {
  const auto& list = BigList();
  for (auto _ : state) {
    auto converted = route::ConvertAdGuardFilter(list);
    auto bytes = route::WriteRuleSet(converted->rules);
    auto read = route::ReadRuleSet(*bytes);
    auto matcher = route::CompileRuleSet(*read);
    benchmark::DoNotOptimize(matcher);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_CompileFilterList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MillionMatches(benchmark::State& state) {
  auto converted = route::ConvertAdGuardFilter(BigList());
  auto matcher = route::CompileRuleSet(converted->rules);
  std::vector<std::string> names;
  std::mt19937 random(11);
  for (int i = 0; i < 1000; ++i) {
    std::string n = "www.";
    for (int j = 0; j < 10; ++j) n.push_back('a' + random() % 26);
    names.push_back(n + ".example.net");
  }
  for (auto _ : state) {
    std::size_t hits = 0;
    for (int i = 0; i < 1000000; ++i) hits += (*matcher)->MatchDomain(names[i % names.size()]);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_MillionMatches)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EngineStartWithRuleSet(benchmark::State& state) {
  base::testing::TempDir dir;
  auto converted = route::ConvertAdGuardFilter(BigList());
  auto bytes = route::WriteRuleSet(converted->rules);
  auto path = std::filesystem::path(dir.path()) / "set.srs";
  std::ofstream(path, std::ios::binary) << *bytes;
  proxy::NetworkPolicy policy;
  policy.Settings.DNSMode = "system";
  policy.Settings.DNSStrategy = "prefer_ipv4";
  policy.Settings.AdBlockEnabled = true;
  policy.Settings.AdBlockURL = "https://filters.example/list.txt";
  policy.RuleSetPath = path.string();
  const proxy::NetworkPolicy* policies[] = {&policy};
  for (auto _ : state) {
    auto runtime = proxy::Runtime::New({}, "127.0.0.1:0", policies);
    if (!runtime) state.SkipWithError(runtime.error().message().c_str());
    benchmark::DoNotOptimize(runtime);
  }
}
BENCHMARK(BM_EngineStartWithRuleSet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProbeDirect(benchmark::State& state) {
  proxy::testing::TestHttpServer server;
  server.Handle("/generate_204", [](const proxy::testing::Request&) { return proxy::testing::Reply{204}; });
  server.Handle("/cdn-cgi/trace", [](const proxy::testing::Request&) {
    return proxy::testing::Reply{200, {}, "ip=192.0.2.1\nloc=NL\n"};
  });
  for (auto _ : state) {
    auto result = proxy::TestNodesWithURLs(base::Context::Background(), {}, server.Url("/generate_204"),
                                           server.Url("/cdn-cgi/trace"), {});
    if (!result) state.SkipWithError(result.error().message().c_str());
  }
}
BENCHMARK(BM_ProbeDirect)->Unit(benchmark::kMillisecond);

void BM_SpeedDiagnosticEightWorkers(benchmark::State& state) {
  proxy::testing::TestHttpServer server;
  server.Handle("/big", [](const proxy::testing::Request&) { return proxy::testing::Reply{200, {}, "", 1 << 30}; });
  auto runtime = proxy::Runtime::New({}, "", {});
  proxy::DiagnosticOptions options;
  options.Duration = std::chrono::seconds(2);
  options.Concurrency = 8;
  options.MaxBytes = std::int64_t{1} << 40;
  options.DownloadURL = server.Url("/big");
  for (auto _ : state) {
    auto result = proxy::RunDiagnostics(base::Context::Background(), **runtime, "download", {}, options);
    state.counters["Mbps"] = result.AverageMbps;
  }
}
BENCHMARK(BM_SpeedDiagnosticEightWorkers)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
