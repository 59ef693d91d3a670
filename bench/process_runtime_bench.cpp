// The resource sampler over a tree of 500 processes, and the DevTools port
// owner check on a kernel the runtime started.
// bench-deps: browser browser_testing
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/native.h"
#include "browser/relay.h"
#include "browser/resources.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"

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

// The kernel the runtime started, as a launch starts it: the check that it
// owns the DevTools port it published.
void BM_ChromiumDevToolsPortOwner(benchmark::State& state) {
  namespace browser = wrenmoor::browser;
  auto standin = browser::testing::SharedStandInKernel();
  if (!standin) {
    state.SkipWithError(("no stand-in kernel: " + standin.error().message()).c_str());
    return;
  }
  wrenmoor::base::testing::TempDir tmp;
  const std::filesystem::path data = std::filesystem::canonical(tmp.path()) / "data";
  browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  browser::LarkspireManager manager(data);
  // The endpoint as the runtime publishes it, proven by its own checks.
  auto endpoint = [&]() -> wrenmoor::base::Result<browser::LarkspireRuntimeInfo> {
    WRENMOOR_ASSIGN_OR_RETURN(
        auto options, browser::testing::StandInLaunchOptions("owner", data / "profiles" / "owner",
                                                             standin->dir.parent_path(), std::stoll(standin->major)));
    WRENMOOR_ASSIGN_OR_RETURN(const std::int64_t pid, manager.Start(std::move(options)));
    (void)pid;
    WRENMOOR_ASSIGN_OR_RETURN(auto info, manager.RuntimeInfo("owner"));
    if (!info) return wrenmoor::base::Fail(wrenmoor::base::Error::New("none while it runs"));
    return *info;
  }();
  if (!endpoint) {
    state.SkipWithError(("the kernel's DevTools endpoint: " + endpoint.error().message()).c_str());
  } else {
    for (auto _ : state) {
      const bool owns = browser::LarkspireNativeOwnsDevToolsPort(static_cast<int>(endpoint->pid), endpoint->debug_port);
      if (!owns) {
        state.SkipWithError("the kernel the runtime started does not own its DevTools port");
        break;
      }
      benchmark::DoNotOptimize(owns);
    }
  }
  (void)manager.Stop("owner");
  browser::SetLarkspireRelayProgram({});
}
BENCHMARK(BM_ChromiumDevToolsPortOwner)->Unit(benchmark::kMicrosecond);

}  // namespace
