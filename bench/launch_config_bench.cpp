// The launch configuration of one profile: Build in memory (goal: under
// 1 ms) and Write with its fsyncs and the icon render (p50 and p99 are
// reported as the 50th and 99th percentile repetitions).
// bench-deps: kernels_larkspire browser_larkconfig
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kernels/larkspire/applier.h"
#include "kernels/larkspire/generator.h"

namespace {

namespace c = wrenmoor::chromium;
namespace lark = wrenmoor::kernels::larkspire;

c::Fingerprint Identity(const std::string& os, const std::string& version) {
  c::GenerateRequest r;
  r.target.kernel.family = "larkspire";
  r.target.kernel.major = 150;
  r.target.os = os;
  r.target.os_version = version;
  r.seed = "bench";
  auto fp = lark::Generator().Generate(r);
  if (!fp) std::abort();
  fp->fonts.mode = "custom";
  fp->fonts.allowed = c::Texts{"Arial", "Calibri", "Segoe UI"};
  return *fp;
}

c::LaunchInput Input(const std::string& dir) {
  c::LaunchInput l;
  l.id = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
  l.user_id = "1234";
  l.profile_dir = dir;
  l.cookies = "[{\"domain\":\".a.com\",\"name\":\"n\",\"value\":\"v\",\"path\":\"/\"}]";
  return l;
}

void BM_Build(benchmark::State& state) {
  const c::Fingerprint fp = Identity(state.range(0) == 0 ? "windows" : "ios", state.range(0) == 0 ? "11" : "18");
  const lark::Applier applier;
  const c::LaunchInput in = Input("/tmp/wrenmoor-bench-never-written");
  for (auto _ : state) {
    auto built = applier.Build(fp, in);
    if (!built) state.SkipWithError(built.error().message().c_str());
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_Build)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Write(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("wrenmoor-launch-bench-" + std::to_string(::getpid()));
  const c::Fingerprint fp = Identity("windows", "11");
  const lark::Applier applier;
  const c::LaunchInput in = Input(dir.string());
  for (auto _ : state) {
    state.PauseTiming();
    auto built = applier.Build(fp, in);
    if (!built) state.SkipWithError(built.error().message().c_str());
    state.ResumeTiming();
    auto written = applier.Write(**built);
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Write)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("p50",
                        [](const std::vector<double>& v) {
                          auto s = v;
                          std::sort(s.begin(), s.end());
                          return s[s.size() / 2];
                        })
    ->ComputeStatistics("p99", [](const std::vector<double>& v) {
      auto s = v;
      std::sort(s.begin(), s.end());
      return s[std::min(s.size() - 1, s.size() * 99 / 100)];
    });

}  // namespace
