// Debian's chromium as the stand-in Larkspire kernel of tests: its tree
// copied once per machine into a "chrome_<major>" directory with the ELF
// itself named "larkspire" (a copy, not a link, so that /proc/<pid>/exe of a
// started kernel names it), and a headless start that waits for DevTools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser::testing {

struct StandInKernel {
  std::filesystem::path dir;         // the shared "chrome_<major>" tree; tests copy it, never change it
  std::string major;                 // chromium's own major version
  std::filesystem::path executable;  // dir / "larkspire"
};

// The shared tree, built on first use (under a lock, so parallel tests wait
// for one build) and kept while the installed chromium stays the same.
// Fails when chromium is not installed.
base::Result<StandInKernel> SharedStandInKernel();

// Every file, directory and link under `dir` as archive entries below
// `prefix` (which ends with "/" or is empty), modes kept.
std::vector<ZipSpec> ZipSpecsOfTree(const std::filesystem::path& dir, const std::string& prefix);

// A kernel started headless with its own profile directory, in a process
// group of its own; the group is killed and reaped when the value goes.
class StartedKernel {
 public:
  StartedKernel(const std::filesystem::path& executable, const std::filesystem::path& user_data_dir,
                std::vector<std::string> extra_args = {});
  ~StartedKernel();
  StartedKernel(const StartedKernel&) = delete;
  StartedKernel& operator=(const StartedKernel&) = delete;

  pid_t pid() const { return pid_; }
  // The body of "/json/version" once DevTools answers on the port the
  // kernel wrote to "DevToolsActivePort".
  base::Result<std::string> WaitForDevTools(std::chrono::milliseconds timeout);
  const std::filesystem::path& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path user_data_dir_;
  std::filesystem::path log_;
};

}  // namespace wrenmoor::browser::testing
