// Stand-in kernels for the process runtime's tests: the fake kernel program
// built with the tests, and the stand-in Larkspire kernel (our launcher over
// Debian's chromium), linked once per machine into a "chrome_<major>"
// directory: the launcher as "larkspire", chromium's tree in "chromium"
// beside it. A started kernel leads its own process group and is stopped
// with the whole group at destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::browser::testing {

// The fake kernel program's path.
std::filesystem::path FakeKernelPath();
// The built application, which the relay tests start in relay mode.
std::filesystem::path WrenmoorBinaryPath();

struct StandInKernel {
  std::filesystem::path dir;         // the shared "chrome_<major>" tree; tests read it, never change it
  std::string major;                 // chromium's own major version
  std::filesystem::path executable;  // dir / "larkspire"
};

// The built stand-in launcher ("larkspire" of src/standin).
std::filesystem::path StandInLauncherPath();

// The shared tree, built on first use beside the launcher (under a lock, so
// parallel tests wait for one build) and kept while the installed chromium
// and the launcher stay the same: its files hard-linked (copied where links fail). Fails when
// chromium is not installed.
base::Result<StandInKernel> SharedStandInKernel();
// The same tree linked into `root`/chrome_<major> of the caller's own, with
// the full version file the kernel install writes.
base::Result<StandInKernel> InstallStandInKernel(const std::filesystem::path& root);

// Who a started kernel runs as (a test running as root only): its user and
// group, with no supplementary groups, and a home of its own.
struct KernelUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
};

class KernelProcess {
 public:
  KernelProcess() = default;
  ~KernelProcess();
  KernelProcess(const KernelProcess&) = delete;
  KernelProcess& operator=(const KernelProcess&) = delete;

  // Starts `executable` with "--user-data-dir=<profile_dir>", the DevTools
  // switches and `extra`, and waits up to `wait_seconds` for
  // "DevToolsActivePort" (0: no wait). The stand-in kernel started without
  // extended parameters gets a configuration whose proxy is a microsocks
  // this process runs. False with the reason, and the kernel's output, on
  // failure.
  bool Start(const std::filesystem::path& executable, const std::filesystem::path& profile_dir,
             const std::vector<std::string>& extra, std::string* error, int wait_seconds = 20);
  // The next Start runs the kernel as `user`; the profile directory and
  // the files the configuration puts there become the user's.
  void RunAs(KernelUser user) { user_ = std::move(user); }
  // The next Start refuses pidfd_getfd to the kernel and everything it
  // starts (EPERM, from a seccomp filter), as a host whose ptrace policy
  // forbids taking another process's descriptors does.
  void RefuseDescriptorTaking() { refuse_descriptor_taking_ = true; }
  // SIGTERM to the group, SIGKILL after 5 s, then reaps the leader.
  void Stop();
  // SIGKILL to the group (a kernel that writes nothing more), then reaps the leader.
  void Kill();
  // Reaps the leader when it has exited; true once it has.
  bool Reap();

  pid_t pid() const { return pid_; }
  // The kernel's standard output and error.
  const std::filesystem::path& log() const { return log_; }
  int devtools_port() const { return port_; }

 private:
  // The extended parameters of a configuration whose one proxy is a new
  // microsocks; none, with the reason, when it cannot be made.
  std::optional<std::string> ProxiedConfiguration(const std::filesystem::path& profile_dir, std::string* error);

  // Forks and execs `argv` in a group of its own, as user_ and with the
  // filter asked for; the child's standard output and error go to `log`.
  pid_t SpawnAs(const std::vector<char*>& argv, const std::filesystem::path& log);

  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<KernelUser> user_;
  bool refuse_descriptor_taking_ = false;
  std::filesystem::path log_;
  std::unique_ptr<proxy::engine::testing::Peer> proxy_;
};

// The body of "GET <path>" on 127.0.0.1:port; empty on failure.
std::string DevToolsGet(int port, const std::string& path);
// Sends {"id":1,"method":"Browser.close"} on the browser WebSocket at
// `ws_url` ("ws://127.0.0.1:port/devtools/browser/..."); false on failure.
bool DevToolsBrowserClose(const std::string& ws_url);

// Chromium's switches for running without a display (the stand-in kernel
// adds "--no-sandbox" itself for root).
std::vector<std::string> ChromiumHeadlessSwitches();

}  // namespace wrenmoor::browser::testing
