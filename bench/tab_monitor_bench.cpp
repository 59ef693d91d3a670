// The CPU the tab monitors take: 1, 10 and 50 fake kernels, each with two
// pages and its own monitor polling every 500 ms, measured as this
// process's CPU time over 5 s of wall time (percent of one core).
// bench-deps: browser browser_testing
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/tab_monitor.h"
#include "browser/testing/kernel_process.h"

namespace {

namespace fs = std::filesystem;
using namespace wrenmoor::browser;

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Browser {
  testing::KernelProcess kernel;
  std::shared_ptr<LarkspireProcess> process = std::make_shared<LarkspireProcess>();
};

void BM_TabsMonitorCpu(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  wrenmoor::base::testing::TempDir temp;
  LarkspireManager manager(temp / "data");
  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < count; ++i) {
    auto browser = std::make_unique<Browser>();
    const fs::path profile = manager.data_dir() / "profiles" / std::to_string(i);
    fs::create_directories(profile);
    std::string error;
    if (!browser->kernel.Start(testing::FakeKernelPath(), profile,
                               {"http://127.0.0.1:1/a.html", "http://127.0.0.1:1/b.html"}, &error)) {
      state.SkipWithError(("fake kernel did not start: " + error).c_str());
      return;
    }
    auto inspected = InspectLarkspireNativeProcess(browser->kernel.pid());
    auto& record = browser->process->record;
    record.profile_id = std::to_string(i);
    record.profile_dir = profile;
    record.executable = inspected.process.executable;
    record.pid = browser->kernel.pid();
    record.identity = inspected.process.identity;
    record.started_at = wrenmoor::base::Time::Now();
    browsers.push_back(std::move(browser));
  }
  for (auto& browser : browsers) StartLarkspireTabsMonitor(manager, *browser->process);
  // Every monitor has taken its first snapshot.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& browser : browsers) {
    while (browser->process->tabs.RestoreSnapshotForExit().snapshot == std::nullopt &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (auto _ : state) {
    const double cpu_before = ProcessCpuSeconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * (ProcessCpuSeconds() - cpu_before) / wall;
  }
  int with_snapshot = 0;
  for (auto& browser : browsers) {
    with_snapshot += browser->process->tabs.RestoreSnapshotForExit().snapshot.has_value();
    StopLarkspireTabsMonitor(*browser->process);
  }
  state.counters["browsers_with_snapshot"] = with_snapshot;
}
BENCHMARK(BM_TabsMonitorCpu)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
