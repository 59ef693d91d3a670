// Bare chromium started by hand, as the measure the kernel launch
// benchmarks compare their starts with: Debian's chromium itself, with the
// switches and environment the stand-in kernel gives it in a launch of the
// same kind.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/strings.h"
#include "browser/devtools.h"
#include "browser/launch.h"
#include "browser/native.h"
#include "browser/testing/kernel_process.h"
#include "standin/launch_plan.h"

namespace wrenmoor::bench {

inline double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// What the stand-in gives chromium: its switches and the variables it adds
// to the environment.
struct ChromiumLaunch {
  std::vector<std::string> switches;
  std::vector<std::string> environment;
};

// The chromium launch of the running stand-in kernel `kernel_pid`, planned
// by the stand-in's own code from the kernel's command line (while the
// kernel runs, the files that command line names are there).
inline base::Result<ChromiumLaunch> StandInChromiumLaunch(pid_t kernel_pid) {
  auto cmdline = base::ReadFile("/proc/" + std::to_string(kernel_pid) + "/cmdline");
  if (!cmdline) return base::Fail(cmdline.error());
  std::vector<std::string> args = base::Split(*cmdline, std::string_view("\0", 1));
  if (!args.empty() && args.back().empty()) args.pop_back();
  if (args.empty()) return base::Fail(base::Error::New("the kernel's command line is empty"));
  args.erase(args.begin());
  auto plan = standin::ReadLaunchPlan(args, ::geteuid() == 0);
  if (!plan) return base::Fail(plan.error());
  return ChromiumLaunch{std::move(plan->switches), std::move(plan->environment)};
}

// Milliseconds from the spawn of the kernel tree's chromium with `launch`
// on the new profile directory `profile` to its first /json/version answer;
// -1 when it never came. Its DevTools listen on a port it picks (the
// stand-in talks to it over a pipe instead), so that the answer can be
// timed. The browser is killed afterwards.
inline double BareChromiumStart(const browser::testing::StandInKernel& kernel, const ChromiumLaunch& launch,
                                const std::filesystem::path& profile) {
  using Clock = std::chrono::steady_clock;
  const std::filesystem::path chromium = kernel.dir / "chromium" / "chromium";
  std::vector<std::string> argv{chromium.string()};
  for (const auto& flag : launch.switches) {
    if (flag.starts_with("--remote-debugging-") || flag.starts_with("--user-data-dir=")) continue;
    argv.push_back(flag);
  }
  argv.push_back("--user-data-dir=" + profile.string());
  argv.push_back("--remote-debugging-port=0");
  browser::SpawnOptions options;
  options.environment = browser::LarkspireNativeEnvironment(launch.environment, {});
  const auto begin = Clock::now();
  auto pid = browser::SpawnInOwnGroup(chromium, argv, options);
  if (!pid) return -1;
  double took = -1;
  while (Clock::now() - begin < std::chrono::seconds(30)) {
    if (!browser::LarkspireDevToolsEndpoint(std::chrono::milliseconds(400), profile, kernel.major).empty()) {
      took = Millis(Clock::now() - begin);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  return took;
}

}  // namespace wrenmoor::bench
