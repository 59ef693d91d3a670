// The kernel process manager: one per application. It owns the table of
// running browsers by profile id, the exit queue and the tasks that watch
// each kernel, and knows the data directory whose "processes" directory
// holds their records and locks. At construction it takes back the kernels
// and relays an earlier run left behind.
//
// Thread rules: the mutex guards the table, the queue and the callback
// only; it is never held while a process is inspected or signalled, while a
// task waits, across a network call or while the exit callback runs.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/result.h"
#include "base/time.h"
#include "browser/devtools.h"
#include "browser/process_records.h"
#include "browser/tab_state.h"
#include "chromium/registry.h"
#include "proxy/network.h"
#include "proxy/runtime.h"

namespace wrenmoor::browser {

class LarkspireLaunchGuards;

// A one-way signal: closed once, waited for by any number of threads.
class LarkspireSignal {
 public:
  void Close();
  bool closed() const;
  // True when the signal closed within `timeout`.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool closed_ = false;
};

// One registered browser.
// A browser endpoint proven the kernel's own: its port file named
// `address`, /json/version there answered `websocket_url`, and the
// recorded kernel listened on the port, at `proven_at`.
struct LarkspireDevToolsProof {
  LarkspireDevToolsAddress address;
  std::string websocket_url;
  std::chrono::steady_clock::time_point proven_at;
};

struct LarkspireProcess {
  LarkspireProcessRecord record;  // pid 0 while the launch is starting
  base::UniqueFd lock;            // the profile-directory lock; none when re-attached
  bool restored = false;          // re-attached after an application restart
  LarkspireTabState tabs;         // the tab snapshot and its monitor
  std::shared_ptr<LarkspireSignal> done = std::make_shared<LarkspireSignal>();
  std::shared_ptr<LarkspireSignal> cancel;  // none when re-attached

  // The DevTools endpoint last proven the kernel's own (guarded by the
  // manager's mutex).
  std::optional<LarkspireDevToolsProof> endpoint;

  std::mutex stop_mutex;  // serialises Stop
  std::once_flag finished;
  base::Error exit_error;  // written before `done` closes
};

// One kernel exit, delivered to the exit callback.
struct ExitInfo {
  std::string profile_id;
  base::Time started_at;
  std::string session_id;
  std::string proxy_id;
  std::string proxy_key;
  std::string proxy_label;
  // Present when traffic figures are reported for a relay: the consumer
  // calls it once it has stored them; only then do the record and the
  // relay's snapshot go.
  std::function<base::Error()> acknowledge_traffic;
  std::optional<proxy::TrafficStats> forwarder_stats;
};

// A stopped relay: the traffic it carried in all, its last live figures
// with its snapshot; none when the stop failed (the snapshot then stays for
// a later try) or nothing could be read.
struct LarkspireRelayEnd {
  std::optional<proxy::TrafficStats> figures;
  base::Error stop_error;
};
LarkspireRelayEnd StopLarkspireRelayWithFigures(const LarkspireRelayRecord& relay);

// The exit of a record without figures: its traffic key and label are the
// record's, else "saved:<proxy id>", else "direct" ("Direct") without a
// relay, else "legacy".
ExitInfo LarkspireExitInfoOf(const LarkspireProcessRecord& record);

// Everything one kernel launch needs.
struct LarkspireLaunchOptions {
  std::string profile_id;
  std::string profile_dir;
  std::string user_id;
  std::string session_id;  // a new random UUID when empty
  std::string proxy_id;    // cleared for a direct launch
  std::string kernel_version;
  std::int64_t kernel_release_date = 0;
  chromium::Fingerprint fingerprint;
  std::optional<chromium::ProxyEndpoint> proxy;
  chromium::LaunchSettings settings;
  std::string ffmpeg_path;
  std::string browser_icon_theme;
  std::shared_ptr<const chromium::Validator> validator;
  std::shared_ptr<const chromium::Applier> applier;
  std::shared_ptr<const chromium::RuntimeProvider> runtime;
  std::string cookies;
  bool replace_cookies = false;
  std::vector<std::string> open_urls;
  bool replace_tabs = false;
  std::vector<std::string> extra_args;
  std::vector<std::string> kernel_roots;
  std::optional<proxy::NetworkPolicy> network_policy;
};

// "Larkspire automation endpoint is not ready": the kernel runs but its
// DevTools endpoint cannot be read or proven its own yet.
extern const base::Error ErrLarkspireEndpointNotReady;

// "Larkspire 在就绪前退出": the kernel ended before its DevTools endpoint
// answered.
extern const base::Error ErrLarkspireExitedBeforeReady;
// "无法识别 Larkspire 内核进程": a process that keeps the kernel's start
// identity no longer shows the arguments it was started with; the runtime
// sends it no signal.
extern const base::Error ErrLarkspireKernelUnidentified;

// Carried by a launch that failed with ErrLarkspireExitedBeforeReady: the
// last lines the kernel wrote to its log, as it wrote them.
struct LarkspireKernelLastWords : base::ErrorDetail {
  std::string lines;
};

// At most the last `max_lines` lines of the kernel log at `path` (from its
// last 4 KiB, and from byte `from` on: what one launch wrote), without
// trailing blank lines; empty when it cannot be read.
std::string LarkspireKernelLogTail(const std::filesystem::path& path, std::size_t max_lines = 6, off_t from = 0);

// Where a running browser's DevTools endpoint is, proven to be its own.
struct LarkspireRuntimeInfo {
  std::int64_t pid = 0;
  int debug_port = 0;
  std::string cdp_url;        // "http://127.0.0.1:<port>"
  std::string websocket_url;  // the browser target as the kernel reports it
  friend bool operator==(const LarkspireRuntimeInfo&, const LarkspireRuntimeInfo&) = default;
};

class LarkspireManager {
 public:
  using StateProbe = std::function<LarkspireProcessState(const LarkspireProcessRecord&)>;
  using ExitCallback = std::function<void(ExitInfo)>;

  // Normalises the data directory and prepares its process-record
  // directory (a failure there is kept and fails every launch), then takes
  // back the kernels left running and reports the traffic of those that
  // ended. Never fails.
  explicit LarkspireManager(const std::filesystem::path& data_dir,
                            std::shared_ptr<const LarkspireLaunchGuards> guards = nullptr);
  // Ends the manager's own tasks; kernels keep running and are taken back
  // by the next manager, as after an application restart.
  ~LarkspireManager();
  LarkspireManager(const LarkspireManager&) = delete;
  LarkspireManager& operator=(const LarkspireManager&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const base::Error& construction_error() const { return construction_error_; }

  // Launches the kernel for one profile and returns its pid once DevTools
  // answers; undoes everything on failure.
  base::Result<std::int64_t> Start(LarkspireLaunchOptions options);
  // DevTools close, then SIGTERM, then SIGKILL of the group. An unknown
  // profile succeeds; a launch in progress is cancelled.
  base::Error Stop(std::string_view profile_id);
  base::Error StopAll();
  bool IsRunning(std::string_view profile_id) const;
  // Every profile with a kernel process record: the running ones and those
  // starting or just gone.
  std::vector<std::string> ProfileIDs() const;
  // When the running kernel's relay has died: a replacement on the same
  // port that starts from the traffic the dead one last recorded. An error
  // when that fails; nothing to do otherwise.
  base::Error SuperviseRelay(std::string_view profile_id);
  std::optional<proxy::TrafficStats> ForwarderStats(std::string_view profile_id) const;
  // Installs the exit callback and delivers the exits queued meanwhile,
  // oldest first, in the calling thread.
  void SetOnExit(ExitCallback callback);
  // Not ready: "Larkspire automation endpoint is not ready"; none when the
  // profile does not run.
  base::Result<std::optional<LarkspireRuntimeInfo>> RuntimeInfo(std::string_view profile_id) const;

  std::filesystem::path RecordPath(std::string_view profile_id) const;
  std::filesystem::path PendingTrafficRecordPath(const LarkspireProcessRecord& record) const;
  base::Result<std::filesystem::path> PrepareProfileDirectory(std::string_view profile_dir) const;
  base::Result<base::UniqueFd> AcquireProfileLock(const std::filesystem::path& prepared_dir) const;
  base::Error WriteRecord(const LarkspireProcessRecord& record) const;
  base::Result<LarkspireProcessRecord> ReadRecord(std::string_view profile_id) const;

  // Replaces the system inspection (tests).
  void SetProcessStateProbe(StateProbe probe);
  LarkspireProcessState ObservedProcessState(const LarkspireProcessRecord& record) const;

  // Adds or replaces the table entry of a profile.
  void Register(std::shared_ptr<LarkspireProcess> process);
  void Unregister(std::string_view profile_id);

  // The profiles in the table, starting launches included.
  std::vector<std::string> RegisteredProfiles() const;

  // The main pid of every requested profile whose recorded kernel runs.
  std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> profile_ids) const;

  // Reports the traffic of a record whose kernel is gone.
  base::Error RecoverStoppedTraffic(const LarkspireProcessRecord& record);
  // Moves a record aside to its pending name.
  base::Error ArchivePendingTraffic(const LarkspireProcessRecord& record);
  // Removes the record and its pending copy (when they are still this
  // record) and the relay's snapshot.
  base::Error AcknowledgeTraffic(const LarkspireProcessRecord& record);

 private:
  struct LaunchState;

  base::Result<std::int64_t> StartLocked(LarkspireLaunchOptions& options, LaunchState& state);
  // Once the kernel's port file, its /json/version answer and the
  // expected major agree and the recorded kernel itself listens on that
  // port: that proof.
  base::Result<LarkspireDevToolsProof> AwaitReady(const std::string& major, const LarkspireSignal& cancel,
                                                  const LarkspireProcessRecord& record) const;
  void RecoverProcesses();
  // Removes the relay files of the processes directory that no record or
  // pending record names, first stopping a live relay one of them announces.
  void RemoveUnownedRelayFiles();
  void StartExitWaiter(std::shared_ptr<LarkspireProcess> process, pid_t child);
  void StartPollingMonitor(std::shared_ptr<LarkspireProcess> process);
  // Reaps a child of a failed launch that was left running once it ends.
  void ReapWhenEnded(pid_t child);
  void RunPollingMonitor(const std::shared_ptr<LarkspireProcess>& process);
  void Finish(const std::shared_ptr<LarkspireProcess>& process);
  void FinishProcess(const std::shared_ptr<LarkspireProcess>& process);
  void Emit(ExitInfo exit);
  bool IsCurrent(const std::shared_ptr<LarkspireProcess>& process) const;
  base::Error StopProcess(const std::shared_ptr<LarkspireProcess>& process);
  // Whether the close message reached the recorded kernel's own endpoint;
  // `known` is the endpoint last proven the kernel's, if any.
  bool CloseViaDevTools(const LarkspireProcessRecord& record, std::optional<LarkspireDevToolsProof> known) const;
  // Runs `task` on a thread the destructor joins.
  void Spawn(std::function<void()> task);
  // False once the manager is closing; sleeps at most `timeout`.
  bool Sleep(std::chrono::steady_clock::duration timeout) const;

  std::filesystem::path data_dir_;
  base::Error construction_error_;
  std::shared_ptr<const LarkspireLaunchGuards> guards_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LarkspireProcess>, std::less<>> processes_;
  std::deque<ExitInfo> exit_queue_;
  ExitCallback on_exit_;
  StateProbe probe_;

  mutable std::mutex tasks_mutex_;
  mutable std::condition_variable closing_changed_;
  bool closing_ = false;
  std::vector<std::thread> tasks_;
};

}  // namespace wrenmoor::browser
