// Bare chromium started by hand, headless, as the measure the kernel
// launch benchmarks compare their starts with.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "browser/devtools.h"
#include "browser/native.h"
#include "browser/testing/kernel_process.h"

namespace wrenmoor::bench {

inline double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Milliseconds from the spawn of chromium on a new profile directory to its
// first /json/version answer; -1 when it never came. The browser is killed
// afterwards.
inline double BareChromiumStart(const browser::testing::StandInKernel& kernel, const std::filesystem::path& profile) {
  using Clock = std::chrono::steady_clock;
  // Chromium itself, from the kernel's tree: the stand-in launcher beside it
  // refuses a launch without a configuration.
  const std::filesystem::path chromium = kernel.dir / "chromium" / "chromium";
  std::vector<std::string> argv{chromium.string(), "--user-data-dir=" + profile.string(),
                                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "--headless=new"};
  for (const auto& flag : browser::testing::ChromiumHeadlessSwitches()) {
    if (flag.starts_with("--")) argv.push_back(flag);
  }
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  const auto begin = Clock::now();
  auto pid = browser::SpawnInOwnGroup(chromium, argv);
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
