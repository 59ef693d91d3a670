// The launch of a direct profile through the browser service, with
// chromium as the kernel, interleaved with bare chromium started by hand:
// what the service's launch (the profile read and checked, its directory,
// payload, markers, the manager's start up to the first DevTools answer and
// the launch identity) adds to chromium's own start. The fingerprint asks
// for no exit-IP value, so no probe runs. Goal: a median at most 150 ms
// above bare chromium's over 10 runs.
// bench-deps: services browser browser_testing db chromium
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "bare_chromium.h"
#include "base/testing/temp_dir.h"
#include "browser/devtools.h"
#include "browser/manager.h"
#include "browser/native.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "db/db.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/larkspire_manager_runtime.h"

namespace {

namespace fs = std::filesystem;
namespace browser = wrenmoor::browser;
namespace services = wrenmoor::services;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The manager's runtime with chromium as the stand-in kernel.
class StandInRuntime final : public services::LarkspireRuntime {
 public:
  explicit StandInRuntime(std::shared_ptr<browser::LarkspireManager> manager) : inner_(std::move(manager)) {}
  wrenmoor::base::Result<std::int64_t> Start(browser::LarkspireLaunchOptions options) override {
    browser::testing::UseStandIn(options);
    return inner_.Start(std::move(options));
  }
  std::optional<services::ProxyTrafficStats> ForwarderStats(std::string_view id) override {
    return inner_.ForwarderStats(id);
  }
  bool IsRunning(std::string_view id) override { return inner_.IsRunning(id); }
  void SetOnExit(services::ExitCallback callback) override { inner_.SetOnExit(std::move(callback)); }
  wrenmoor::base::Error Stop(std::string_view id) override { return inner_.Stop(id); }
  wrenmoor::base::Error StopAll() override { return inner_.StopAll(); }

 private:
  services::LarkspireManagerRuntime inner_;
};

void BM_ProfileLaunchOverBareChromium(benchmark::State& state) {
  wrenmoor::base::testing::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  fs::create_directories(data);
  auto kernel = browser::testing::InstallStandInKernel(data / "browsers" / "larkspire");
  if (!kernel) {
    state.SkipWithError(kernel.error().message().c_str());
    return;
  }
  auto opened = wrenmoor::db::DB::Open(data.string());
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  std::unique_ptr<wrenmoor::db::DB> database = std::move(*opened);
  browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  std::vector<double> bare, launched;
  {
    auto runtime = std::make_shared<StandInRuntime>(std::make_shared<browser::LarkspireManager>(data));
    services::BrowserService service(*database, data.string(), {.runtime = runtime});
    wrenmoor::chromium::GenerateRequest request;
    request.target.kernel.major = std::stoll(kernel->major);
    request.target.kernel.selected_version = kernel->major;
    request.target.os = "linux";
    request.seed = "bench";
    auto fp = service.GenerateFingerprint("larkspire", request);
    if (!fp) {
      state.SkipWithError(fp.error().message().c_str());
      return;
    }
    const std::string fingerprint = *wrenmoor::chromium::EncodeFingerprint(*fp);
    int n = 0;
    for (auto _ : state) {
      const double bare_ms = wrenmoor::bench::BareChromiumStart(*kernel, data / "bare" / std::to_string(n++));
      wrenmoor::db::Profile profile{.name = "bench", .kernel_family = "larkspire"};
      profile.fingerprint.json = fingerprint;
      if (bare_ms < 0 || !wrenmoor::db::Profiles(*database).CreateProfile(profile).ok()) {
        state.SkipWithError("bare chromium or the profile failed");
        break;
      }
      const auto begin = Clock::now();
      auto err = service.LaunchProfile(profile.id);
      const double launch_ms = wrenmoor::bench::Millis(Clock::now() - begin);
      if (err) {
        state.SkipWithError(err.message().c_str());
        break;
      }
      (void)service.StopProfile(profile.id);
      bare.push_back(bare_ms);
      launched.push_back(launch_ms);
    }
  }
  browser::SetLarkspireRelayProgram({});
  (void)database->Close();
  if (bare.empty()) return;
  state.counters["bare_p50_ms"] = Median(bare);
  state.counters["launch_p50_ms"] = Median(launched);
  state.counters["overhead_p50_ms"] = Median(launched) - Median(bare);
}
BENCHMARK(BM_ProfileLaunchOverBareChromium)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
