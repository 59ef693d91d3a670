// The resource sampler over a tree of 500 processes, and the DevTools port
// owner check on a chromium browser process.
// bench-deps: browser browser_testing
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/native.h"
#include "browser/resources.h"
#include "browser/testing/kernel_process.h"

namespace {

using wrenmoor::browser::ResourceSampler;

// A shell leading 500 sleeping children in its own group.
struct ProcessTree {
  pid_t leader = -1;
  ProcessTree() {
    auto spawned = wrenmoor::browser::SpawnInOwnGroup(
        "/bin/sh", {"sh", "-c", "i=0; while [ $i -lt 500 ]; do sleep 600 & i=$((i+1)); done; wait"});
    if (!spawned) std::abort();
    leader = *spawned;
    for (int tries = 0; tries < 500; ++tries) {
      if (wrenmoor::browser::LarkspireNativeGroupMembers(leader).size() >= 500) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ProcessTree() {
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
};

void BM_SampleTreeOf500(benchmark::State& state) {
  static ProcessTree tree;
  ResourceSampler sampler;
  const std::map<std::string, std::int32_t> request = {{"p", tree.leader}};
  for (auto _ : state) {
    auto figures = sampler.Sample(request);
    benchmark::DoNotOptimize(figures);
  }
}
BENCHMARK(BM_SampleTreeOf500)->Unit(benchmark::kMillisecond);

void BM_ChromiumDevToolsPortOwner(benchmark::State& state) {
  wrenmoor::base::testing::TempDir dir;
  auto standin = wrenmoor::browser::testing::SharedStandInKernel();
  wrenmoor::browser::testing::KernelProcess kernel;
  std::string error = standin ? "" : standin.error().message();
  if (!standin || !kernel.Start(standin->executable, dir / "profile",
                                wrenmoor::browser::testing::ChromiumHeadlessSwitches(), &error)) {
    state.SkipWithError(("chromium did not start: " + error).c_str());
    return;
  }
  for (auto _ : state) {
    bool owns = wrenmoor::browser::LarkspireNativeOwnsDevToolsPort(kernel.pid(), kernel.devtools_port());
    if (!owns) state.SkipWithError("the browser process does not own its port");
    benchmark::DoNotOptimize(owns);
  }
}
BENCHMARK(BM_ChromiumDevToolsPortOwner)->Unit(benchmark::kMicrosecond);

}  // namespace
