// What the launch tests share: kernel roots holding the fake kernel or the
// stand-in kernel as "chrome_<major>/larkspire", launch options of a
// generated fingerprint with the family's validator, applier and runtime
// provider, a scan of /proc for what a test left behind, and a loopback
// HTTP server of fixed pages that counts its requests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "browser/manager.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::browser::testing {

// Copies the fake kernel into `root`/chrome_<major>/larkspire; its path.
base::Result<std::filesystem::path> InstallFakeKernel(const std::filesystem::path& root, std::int64_t major = 156);

// Options for launching `profile_id` in `profile_dir` from the kernels
// under `root`: a Linux fingerprint of `major`, no proxy.
base::Result<LarkspireLaunchOptions> FakeLaunchOptions(const std::string& profile_id,
                                                       const std::filesystem::path& profile_dir,
                                                       const std::filesystem::path& root, std::int64_t major = 156);

// Turns launch options for the family's kernel into options for the
// stand-in kernel, which applies the configuration itself: headless, and
// without chromium's background requests, component updates and sync.
void UseStandIn(LarkspireLaunchOptions& options);

// Options for launching `profile_id` with the stand-in kernel under `root`
// (the parent of its "chrome_<major>" tree), headless.
base::Result<LarkspireLaunchOptions> StandInLaunchOptions(const std::string& profile_id,
                                                          const std::filesystem::path& profile_dir,
                                                          const std::filesystem::path& root, std::int64_t major);

// The exits a manager delivered, for its exit callback.
class ExitCollector {
 public:
  LarkspireManager::ExitCallback Callback();
  // Waits up to `limit` for at least `count` exits; all there are.
  std::vector<ExitInfo> Wait(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ExitInfo> exits_;
};

// Whether something accepts connections on the unix socket `path`.
bool UnixSocketAccepts(const std::filesystem::path& path);

// A private session bus: dbus-daemon --session on the socket "session-bus"
// in a directory, named by DBUS_SESSION_BUS_ADDRESS from Start until
// RestoreEnvironment or the end, which put the previous address back.
class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool Start(const std::filesystem::path& dir, std::string* error);
  void RestoreEnvironment();

 private:
  proxy::engine::testing::Peer daemon_;
  std::optional<std::string> previous_;
  bool named_ = false;
};

// Polls `done` every 5 ms for up to `limit`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Live processes (zombies left out) whose command line holds `text`.
std::vector<pid_t> ProcessesMentioning(std::string_view text);
// Live members of a process group.
std::vector<pid_t> GroupProcesses(pid_t pgid);
// Waits up to five seconds for `probe` to give nothing; what is left.
std::vector<pid_t> WaitForNone(const std::function<std::vector<pid_t>()>& probe);

// One request a page server received: the address it came from and its
// target (path and query).
struct ReceivedRequest {
  std::string peer;
  std::string target;
};

// An HTTP/1.1 server on a free port of 127.0.0.1: fixed bodies by path
// (404 elsewhere), one request per connection, requests counted by path
// and recorded with their peer.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void Set(const std::string& path, std::string body, std::string content_type = "text/html");
  int port() const { return port_; }
  std::string Url(std::string_view path) const;
  int Requests(const std::string& path) const;
  std::vector<ReceivedRequest> Received() const;

 private:
  struct Page {
    std::string body;
    std::string content_type;
    int requests = 0;
  };
  void Serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only
};

}  // namespace wrenmoor::browser::testing
