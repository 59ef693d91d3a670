// Stand-in kernels for the process runtime's tests: the fake kernel program
// built with the tests, and Debian's chromium ELF named "larkspire" inside a
// "chrome_<major>" tree. A started kernel leads its own process group and is
// stopped with the whole group at destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wrenmoor::browser::testing {

// The fake kernel program's path.
std::filesystem::path FakeKernelPath();
// The built application, which the relay tests start in relay mode.
std::filesystem::path WrenmoorBinaryPath();

// A "chrome_<major>" tree under `parent` holding Debian's chromium files,
// hard-linked (copied where links fail), the ELF named "larkspire".
// Returns the executable, or an empty path when chromium is not installed.
std::filesystem::path MakeChromiumKernelTree(const std::filesystem::path& parent, int major = 156);

class KernelProcess {
 public:
  KernelProcess() = default;
  ~KernelProcess();
  KernelProcess(const KernelProcess&) = delete;
  KernelProcess& operator=(const KernelProcess&) = delete;

  // Starts `executable` with "--user-data-dir=<profile_dir>", the DevTools
  // switches and `extra`, and waits up to `wait_seconds` for
  // "DevToolsActivePort" (0: no wait). False with the reason on failure.
  bool Start(const std::filesystem::path& executable, const std::filesystem::path& profile_dir,
             const std::vector<std::string>& extra, std::string* error, int wait_seconds = 20);
  // SIGKILL to the group, then reaps the leader.
  void Stop();
  // Reaps the leader when it has exited; true once it has.
  bool Reap();

  pid_t pid() const { return pid_; }
  int devtools_port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The body of "GET <path>" on 127.0.0.1:port; empty on failure.
std::string DevToolsGet(int port, const std::string& path);
// Sends {"id":1,"method":"Browser.close"} on the browser WebSocket at
// `ws_url` ("ws://127.0.0.1:port/devtools/browser/..."); false on failure.
bool DevToolsBrowserClose(const std::string& ws_url);

// Chromium's switches for running without a display or a sandbox.
std::vector<std::string> ChromiumHeadlessSwitches();

}  // namespace wrenmoor::browser::testing
