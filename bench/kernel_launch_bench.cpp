// The launch with chromium as the kernel, interleaved with bare chromium
// started by hand: what Start adds up to the first DevTools answer (goal
// 150 ms at most), and Stop through DevTools until the exit is processed,
// for chromium and for the fake kernel.
// bench-deps: browser browser_testing standin
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bare_chromium.h"
#include "base/testing/temp_dir.h"
#include "browser/devtools.h"
#include "browser/manager.h"
#include "browser/native.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace browser = wrenmoor::browser;
using Clock = std::chrono::steady_clock;

void BM_LaunchOverheadOverBareChromium(benchmark::State& state) {
  auto kernel = browser::testing::SharedStandInKernel();
  if (!kernel) {
    state.SkipWithError(kernel.error().message().c_str());
    return;
  }
  wrenmoor::base::testing::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  fs::create_directories(data);
  browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  browser::LarkspireManager manager(data);
  // One launch first, unmeasured: what the stand-in gives chromium, for the
  // bare starts.
  wrenmoor::base::Result<wrenmoor::bench::ChromiumLaunch> anchor =
      wrenmoor::base::Fail(wrenmoor::base::Error::New("the first launch failed"));
  if (auto options = browser::testing::StandInLaunchOptions("warm", data / "profiles" / "warm",
                                                            kernel->dir.parent_path(), std::stoll(kernel->major))) {
    if (auto pid = manager.Start(std::move(*options))) {
      anchor = wrenmoor::bench::StandInChromiumLaunch(static_cast<pid_t>(*pid));
    } else {
      anchor = wrenmoor::base::Fail(pid.error());
    }
    (void)manager.Stop("warm");
  }
  if (!anchor) {
    state.SkipWithError(anchor.error().message().c_str());
    return;
  }
  double bare_total = 0, start_total = 0, stop_total = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "bench" + std::to_string(n);
    const double bare = wrenmoor::bench::BareChromiumStart(*kernel, *anchor, data / "bare" / id);
    auto options = browser::testing::StandInLaunchOptions(id, data / "profiles" / id, kernel->dir.parent_path(),
                                                          std::stoll(kernel->major));
    if (bare < 0 || !options) {
      state.SkipWithError("bare chromium or the launch options failed");
      return;
    }
    const auto begin = Clock::now();
    auto pid = manager.Start(std::move(*options));
    const double started = wrenmoor::bench::Millis(Clock::now() - begin);
    if (!pid) {
      state.SkipWithError(pid.error().message().c_str());
      return;
    }
    const auto stop_begin = Clock::now();
    (void)manager.Stop(id);
    stop_total += wrenmoor::bench::Millis(Clock::now() - stop_begin);
    bare_total += bare;
    start_total += started;
    ++n;
  }
  state.counters["bare_ms"] = bare_total / n;
  state.counters["start_ms"] = start_total / n;
  state.counters["overhead_ms"] = (start_total - bare_total) / n;
  state.counters["stop_ms"] = stop_total / n;
  browser::SetLarkspireRelayProgram({});
}
BENCHMARK(BM_LaunchOverheadOverBareChromium)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_StopThroughDevToolsFakeKernel(benchmark::State& state) {
  wrenmoor::base::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  if (!browser::testing::InstallFakeKernel(root / "kernels")) {
    state.SkipWithError("fake kernel");
    return;
  }
  browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  browser::LarkspireManager manager(root / "data");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "fake" + std::to_string(n++);
    auto options = browser::testing::FakeLaunchOptions(id, root / "data" / "profiles" / id, root / "kernels");
    if (!options) {
      state.SkipWithError(options.error().message().c_str());
      return;
    }
    auto pid = manager.Start(std::move(*options));
    if (!pid) {
      state.SkipWithError(pid.error().message().c_str());
      return;
    }
    state.ResumeTiming();
    (void)manager.Stop(id);
  }
  browser::SetLarkspireRelayProgram({});
}
BENCHMARK(BM_StopThroughDevToolsFakeKernel)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
