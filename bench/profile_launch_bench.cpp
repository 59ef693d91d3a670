// The launch of a direct profile through the browser service, with
// chromium as the kernel, interleaved with bare chromium started by hand:
// what the service's launch (the profile read and checked, its directory,
// payload, markers, the manager's start up to the first DevTools answer and
// the launch identity) adds to chromium's own start. The fingerprint asks
// for no exit-IP value, so no probe runs. Goal: a median at most 150 ms
// above bare chromium's over 10 runs.
// bench-deps: services browser browser_testing db chromium standin
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "services/browser_service.h"
#include "stand_in_launch.h"

namespace {

namespace services = wrenmoor::services;
using Clock = std::chrono::steady_clock;

void BM_ProfileLaunchOverBareChromium(benchmark::State& state) {
  wrenmoor::bench::StandInData setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  auto runtime = std::make_shared<wrenmoor::bench::StandInRuntime>(setup.data);
  services::BrowserService service(*setup.database, setup.data.string(), wrenmoor::bench::ServiceOptions(runtime));
  auto fingerprint = wrenmoor::bench::StandInFingerprint(service, setup.kernel);
  if (!fingerprint) {
    state.SkipWithError(fingerprint.error().message().c_str());
    return;
  }
  wrenmoor::bench::RunAgainstBareChromium(
      state, setup, *fingerprint, *runtime,
      [&](const std::string& id) -> wrenmoor::base::Result<double> {
        const auto begin = Clock::now();
        auto err = service.LaunchProfile(id);
        const double launch_ms = wrenmoor::bench::Millis(Clock::now() - begin);
        if (err) return wrenmoor::base::Fail(err);
        return launch_ms;
      },
      [&](const std::string& id) { (void)service.StopProfile(id); });
}
BENCHMARK(BM_ProfileLaunchOverBareChromium)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
