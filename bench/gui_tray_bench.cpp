// One sampling pass of the tray panel over 50 running chromium browsers
// (Debian's chromium as the stand-in kernel, headless): the resources of
// every process tree and each profile's relay traffic.
// bench-deps: gui services browser_testing
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "db/db.h"
#include "gui/tray_sampling.h"
#include "services/browser_service.h"
#include "services/larkspire_runtime.h"

namespace {

using namespace wrenmoor;

// The started browsers as the service's runtime sees them.
class Browsers final : public services::LarkspireRuntime, public services::ProfilePIDSource {
 public:
  std::optional<services::ProxyTrafficStats> ForwarderStats(std::string_view) override {
    return services::ProxyTrafficStats{.total_rx = 1 << 20, .total_tx = 1 << 16, .rate_rx = 2048, .rate_tx = 512};
  }
  bool IsRunning(std::string_view id) override { return pids.contains(std::string(id)); }
  void SetOnExit(services::ExitCallback) override {}
  base::Error Stop(std::string_view) override { return {}; }
  base::Error StopAll() override { return {}; }
  std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> ids) const override {
    std::map<std::string, std::int32_t> out;
    for (const std::string& id : ids) {
      if (auto it = pids.find(id); it != pids.end()) out.emplace(id, it->second);
    }
    return out;
  }
  std::map<std::string, std::int32_t> pids;
};

void BM_TrayPollOf50Chromium(benchmark::State& state) {
  base::testing::TempDir dir;
  auto standin = browser::testing::SharedStandInKernel();
  if (!standin) {
    state.SkipWithError(("no chromium: " + standin.error().message()).c_str());
    return;
  }
  auto runtime = std::make_shared<Browsers>();
  std::vector<std::unique_ptr<browser::testing::KernelProcess>> kernels;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto kernel = std::make_unique<browser::testing::KernelProcess>();
    std::string error;
    const std::string id = "profile-" + std::to_string(i);
    if (!kernel->Start(standin->executable, dir / id, browser::testing::ChromiumHeadlessSwitches(), &error, 60)) {
      state.SkipWithError(("chromium did not start: " + error).c_str());
      return;
    }
    runtime->pids[id] = kernel->pid();
    ids.push_back(id);
    kernels.push_back(std::move(kernel));
  }
  std::filesystem::create_directories(dir / "data");
  auto database = db::DB::Open(dir / "data");
  if (!database) {
    state.SkipWithError(database.error().message().c_str());
    return;
  }
  {
    services::BrowserService::Options options;
    options.runtime = runtime;
    services::BrowserService service(**database, dir / "data", std::move(options));
    const base::Context::Ptr ctx = base::Context::WithCancel(base::Context::Background());
    gui::SampleTray(service, ids, true, ctx);  // the first pass resets and primes the sampler
    for (auto _ : state) {
      gui::TraySample sample = gui::SampleTray(service, ids, false, ctx);
      if (sample.resources.size() != ids.size()) state.SkipWithError("a browser was not sampled");
      benchmark::DoNotOptimize(sample);
    }
  }
  (void)(*database)->Close();
}
BENCHMARK(BM_TrayPollOf50Chromium)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
