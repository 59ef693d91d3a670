#include "browser/manager.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sprintf.h"
#include "browser/devtools.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/launch_guards.h"
#include "browser/relay.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::string LarkspireNativeKernelVersion(std::string_view executable) {
  std::string found;
  std::size_t i = 0;
  while (i <= executable.size()) {
    std::size_t j = executable.find('/', i);
    if (j == std::string_view::npos) j = executable.size();
    if (auto major = kernelfiles::LarkspireKernelDirectoryVersion(executable.substr(i, j - i))) {
      found = std::to_string(*major);
    }
    i = j + 1;
  }
  return found;
}

void LarkspireSignal::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool LarkspireSignal::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool LarkspireSignal::WaitFor(SteadyClock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

LarkspireManager::LarkspireManager(const fs::path& data_dir, std::shared_ptr<const LarkspireLaunchGuards> guards)
    : data_dir_(NormalizeLarkspireDataDirectory(data_dir)),
      construction_error_(PrepareLarkspireProcessDirectory(data_dir_)),
      guards_(guards ? std::move(guards) : DefaultLarkspireLaunchGuards(*this)) {
  if (!construction_error_) {
    RecoverProcesses();
    RemoveUnownedRelayFiles();
  }
}

LarkspireManager::~LarkspireManager() {
  {
    std::lock_guard lock(tasks_mutex_);
    closing_ = true;
  }
  closing_changed_.notify_all();
  std::vector<std::shared_ptr<LarkspireProcess>> processes;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, process] : processes_) processes.push_back(process);
  }
  for (const auto& process : processes) guards_->StopTabsMonitor(*process);
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.join();
}

void LarkspireManager::Spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  if (closing_) return;
  tasks_.emplace_back(std::move(task));
}

bool LarkspireManager::Sleep(SteadyClock::duration timeout) const {
  std::unique_lock lock(tasks_mutex_);
  return !closing_changed_.wait_for(lock, timeout, [&] { return closing_; });
}

fs::path LarkspireManager::RecordPath(std::string_view profile_id) const {
  return LarkspireRecordPath(data_dir_, profile_id);
}

fs::path LarkspireManager::PendingTrafficRecordPath(const LarkspireProcessRecord& record) const {
  return LarkspirePendingTrafficRecordPath(data_dir_, record);
}

base::Result<fs::path> LarkspireManager::PrepareProfileDirectory(std::string_view profile_dir) const {
  return PrepareLarkspireProfileDirectory(data_dir_, profile_dir);
}

base::Result<base::UniqueFd> LarkspireManager::AcquireProfileLock(const fs::path& prepared_dir) const {
  return AcquireLarkspireProfileLock(data_dir_, prepared_dir);
}

base::Error LarkspireManager::WriteRecord(const LarkspireProcessRecord& record) const {
  return WriteLarkspireProcessRecord(RecordPath(record.profile_id), record);
}

base::Result<LarkspireProcessRecord> LarkspireManager::ReadRecord(std::string_view profile_id) const {
  return ReadLarkspireProcessRecord(RecordPath(profile_id));
}

void LarkspireManager::SetProcessStateProbe(StateProbe probe) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(probe);
}

LarkspireProcessState LarkspireManager::ObservedProcessState(const LarkspireProcessRecord& record) const {
  StateProbe probe;
  {
    std::lock_guard lock(mutex_);
    probe = probe_;
  }
  return probe ? probe(record) : ObserveLarkspireProcess(record);
}

void LarkspireManager::Register(std::shared_ptr<LarkspireProcess> process) {
  std::lock_guard lock(mutex_);
  std::string id = process->record.profile_id;
  processes_[std::move(id)] = std::move(process);
}

void LarkspireManager::Unregister(std::string_view profile_id) {
  std::lock_guard lock(mutex_);
  if (auto it = processes_.find(profile_id); it != processes_.end()) processes_.erase(it);
}

std::vector<std::string> LarkspireManager::RegisteredProfiles() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, process] : processes_) ids.push_back(id);
  return ids;
}

std::map<std::string, std::int32_t> LarkspireManager::ProfilePIDs(std::span<const std::string> profile_ids) const {
  std::vector<LarkspireProcessRecord> records;
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : profile_ids) {
      if (auto it = processes_.find(id); it != processes_.end()) records.push_back(it->second->record);
    }
  }
  std::map<std::string, std::int32_t> out;
  for (const auto& record : records) {
    if (record.pid <= 0 || record.pid > INT32_MAX) continue;
    if (ObservedProcessState(record) == LarkspireProcessState::kRunning) {
      out[record.profile_id] = static_cast<std::int32_t>(record.pid);
    }
  }
  return out;
}

// ---- Readiness ------------------------------------------------------------

namespace {

// Wakes when a file is created, moved in or written in a directory.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_.valid() && ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      fd_.reset();
    }
  }
  // True when something changed before `timeout` passed.
  bool Wait(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return false;
    if (!fd_.valid()) {
      std::this_thread::sleep_for(timeout);
      return false;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
    }
    return true;
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace

const base::Error ErrLarkspireExitedBeforeReady = base::Error::New("Larkspire 在就绪前退出");
const base::Error ErrLarkspireKernelUnidentified = base::Error::New("无法识别 Larkspire 内核进程");

namespace {

// What the kernel's port file names, asked once: the proof when
// /json/version there agrees with the file and the major and the recorded
// kernel itself listens on that port; `answered` when DevTools answered
// there. A kernel may publish a port its browser opened before the port is
// its own.
struct DevToolsProbe {
  std::optional<LarkspireDevToolsProof> proof;
  bool answered = false;
};

DevToolsProbe ProbeDevTools(const LarkspireProcessRecord& record, std::string_view major,
                            std::chrono::milliseconds timeout) {
  DevToolsProbe probe;
  auto address = ReadLarkspireDevToolsPortFile(record.profile_dir);
  if (!address) return probe;
  std::string url = LarkspireDevToolsEndpointAt(timeout, *address, major);
  probe.answered = !url.empty();
  if (probe.answered && LarkspireNativeOwnsDevToolsPort(static_cast<int>(record.pid), address->port)) {
    probe.proof = LarkspireDevToolsProof{std::move(*address), std::move(url), SteadyClock::now()};
  }
  return probe;
}

}  // namespace

base::Result<LarkspireDevToolsProof> LarkspireManager::AwaitReady(const std::string& major,
                                                                  const LarkspireSignal& cancel,
                                                                  const LarkspireProcessRecord& record) const {
  using std::chrono::milliseconds;
  const auto start = SteadyClock::now();
  const auto deadline = start + std::chrono::seconds(10);
  const auto floor = start + milliseconds(150);
  auto next_tick = start + milliseconds(75);
  DirectoryWatch watch(record.profile_dir);
  // A kernel that still has its start identity but no longer shows the
  // arguments it was started with has not exited: it is left alone.
  auto gone = [&record] {
    auto again = InspectLarkspireNativeProcess(static_cast<int>(record.pid));
    if (!again.error.Is(ErrNoSuchProcess) && again.process.identity == record.identity) {
      return ErrLarkspireKernelUnidentified;
    }
    return ErrLarkspireExitedBeforeReady;
  };
  for (;;) {
    if (ObservedProcessState(record) == LarkspireProcessState::kGone) return base::Fail(gone());
    if (SteadyClock::now() >= floor && ObservedProcessState(record) == LarkspireProcessState::kRunning) {
      DevToolsProbe probe = ProbeDevTools(record, major, milliseconds(400));
      if (probe.proof) {
        const auto state = ObservedProcessState(record);
        if (state == LarkspireProcessState::kRunning) return std::move(*probe.proof);
        if (state == LarkspireProcessState::kGone) return base::Fail(gone());
      }
      // Answered on a port the kernel does not hold yet: the port is on its
      // way to the kernel, which changes nothing in the profile directory
      // when it takes the socket over, so it is looked at again soon.
      if (probe.answered) next_tick = std::min(next_tick, SteadyClock::now() + milliseconds(10));
    }
    // Until the next tick, the deadline or the cancellation; a change in the
    // profile directory after the floor checks at once.
    for (;;) {
      if (cancel.closed()) return base::Fail(base::Error::New("Larkspire 启动已取消"));
      const auto now = SteadyClock::now();
      if (now >= deadline) return base::Fail(base::Error::New("Larkspire 启动超时，未收到本机内核就绪响应"));
      if (now >= next_tick) {
        while (next_tick <= now) next_tick += milliseconds(75);
        break;
      }
      const auto until = std::min({next_tick, deadline, now + milliseconds(25)});
      if (watch.Wait(std::chrono::ceil<milliseconds>(until - now)) && SteadyClock::now() >= floor) break;
    }
  }
}

// ---- Exit waiter and polling monitor ----------------------------------------

void LarkspireManager::StartExitWaiter(std::shared_ptr<LarkspireProcess> process, pid_t child) {
  Spawn([this, process = std::move(process), child] {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    base::UniqueFd owned(pidfd);
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(child, &status, WNOHANG);
      if (reaped == child) break;
      if (reaped < 0 && errno != EINTR) {
        base::log::Warn(base::Sprintf("Larkspire process wait did not confirm exit; retrying process inspection: %v",
                                      base::PathError("wait", std::to_string(child), errno)));
        RunPollingMonitor(process);
        return;
      }
      if (owned.valid()) {
        pollfd p{owned.get(), POLLIN, 0};
        ::poll(&p, 1, 200);
        std::lock_guard lock(tasks_mutex_);
        if (closing_) return;
      } else if (!Sleep(std::chrono::milliseconds(100))) {
        return;
      }
    }
    Finish(process);
  });
}

void LarkspireManager::ReapWhenEnded(pid_t child) {
  Spawn([this, child] {
    while (::waitpid(child, nullptr, WNOHANG) == 0) {
      if (!Sleep(std::chrono::milliseconds(200))) return;
    }
  });
}

void LarkspireManager::StartPollingMonitor(std::shared_ptr<LarkspireProcess> process) {
  Spawn([this, process = std::move(process)] { RunPollingMonitor(process); });
}

void LarkspireManager::RunPollingMonitor(const std::shared_ptr<LarkspireProcess>& process) {
  for (;;) {
    LarkspireProcessRecord record;
    {
      std::lock_guard lock(mutex_);
      auto it = processes_.find(process->record.profile_id);
      if (it == processes_.end() || it->second != process) return;
      record = process->record;
    }
    if (ObservedProcessState(record) == LarkspireProcessState::kGone) {
      Finish(process);
      return;
    }
    if (process->done->closed() || !Sleep(std::chrono::milliseconds(200))) return;
  }
}

// ---- Exit processing ----------------------------------------------------------

namespace {

// Key and label of an exit's traffic.
std::pair<std::string, std::string> ExitTrafficIdentity(const LarkspireProcessRecord& record) {
  if (!record.proxy_key.empty()) return {record.proxy_key, record.proxy_label};
  if (!record.proxy_id.empty()) return {"saved:" + record.proxy_id, ""};
  if (!record.relay) return {"direct", "Direct"};
  return {"legacy", ""};
}

}  // namespace

ExitInfo LarkspireExitInfoOf(const LarkspireProcessRecord& record) {
  ExitInfo exit;
  exit.profile_id = record.profile_id;
  exit.started_at = record.started_at;
  exit.session_id = record.session_id;
  exit.proxy_id = record.proxy_id;
  std::tie(exit.proxy_key, exit.proxy_label) = ExitTrafficIdentity(record);
  return exit;
}

namespace {

constexpr std::string_view kExportFiles[] = {"lk_cookie.txt", "lk_tabs.txt", "password-list-export.csv"};

}  // namespace

bool LarkspireManager::IsCurrent(const std::shared_ptr<LarkspireProcess>& process) const {
  auto it = processes_.find(process->record.profile_id);
  return it != processes_.end() && it->second == process;
}

LarkspireRelayEnd StopLarkspireRelayWithFigures(const LarkspireRelayRecord& relay) {
  std::optional<proxy::TrafficStats> live;
  if (auto stats = LarkspireRelayStats(relay)) live = *stats;
  LarkspireRelayEnd end;
  end.stop_error = StopLarkspireRelay(relay);
  if (end.stop_error) {
    base::log::Warn(base::Sprintf("停止 Larkspire 代理转发失败，保留流量待重试: %v", end.stop_error));
    return end;
  }
  auto snapshot = ReadLarkspireRelayTrafficSnapshot(relay);
  if (!snapshot) {
    if (!live) base::log::Warn(base::Sprintf("读取 Larkspire 代理流量快照失败: %v", snapshot.error()));
    end.figures = live;
  } else {
    end.figures = LarkspireFinalTraffic(live, *snapshot);
  }
  return end;
}

void LarkspireManager::Finish(const std::shared_ptr<LarkspireProcess>& process) {
  std::call_once(process->finished, [&] { FinishProcess(process); });
}

void LarkspireManager::FinishProcess(const std::shared_ptr<LarkspireProcess>& process) {
  guards_->StopTabsMonitor(*process);
  LarkspireProcessRecord record;
  {
    std::lock_guard lock(mutex_);
    if (!IsCurrent(process)) return;
    record = process->record;
  }
  std::optional<proxy::TrafficStats> figures;
  base::Error relay_error;
  if (record.relay) {
    auto end = StopLarkspireRelayWithFigures(*record.relay);
    figures = end.figures;
    relay_error = end.stop_error;
  }
  const fs::path dir = record.profile_dir;
  base::Error tabs_error = guards_->RestoreTabsAfterExit(*process);
  std::vector<base::Error> errors;
  for (std::string_view name : kExportFiles) errors.push_back(guards_->SecureExportFile(dir, name));
  errors.push_back(tabs_error);
  errors.push_back(relay_error);
  base::Error exit_error = base::Join(std::move(errors));

  ExitInfo exit = LarkspireExitInfoOf(record);
  exit.forwarder_stats = figures;
  if (record.relay && figures) {
    exit.acknowledge_traffic = [this, record] { return AcknowledgeTraffic(record); };
  }
  {
    std::lock_guard lock(mutex_);
    if (!IsCurrent(process)) return;
  }
  Emit(std::move(exit));
  {
    std::lock_guard lock(mutex_);
    if (IsCurrent(process)) processes_.erase(record.profile_id);
    if (auto on_disk = ReadRecord(record.profile_id);
        on_disk && !record.relay && on_disk->identity == record.identity) {
      ::unlink(RecordPath(record.profile_id).c_str());
    }
    process->lock.reset();
    process->exit_error = exit_error;
  }
  process->done->Close();
}

void LarkspireManager::Emit(ExitInfo exit) {
  ExitCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = on_exit_;
    if (!callback) {
      bool duplicate = false;
      for (const auto& queued : exit_queue_) {
        duplicate = duplicate || (!exit.session_id.empty() && queued.profile_id == exit.profile_id &&
                                  queued.session_id == exit.session_id);
      }
      if (!duplicate) exit_queue_.push_back(std::move(exit));
      return;
    }
  }
  callback(std::move(exit));
}

void LarkspireManager::SetOnExit(ExitCallback callback) {
  std::deque<ExitInfo> queued;
  {
    std::lock_guard lock(mutex_);
    on_exit_ = callback;
    if (callback) queued.swap(exit_queue_);
  }
  for (auto& exit : queued) callback(std::move(exit));
}

// ---- Stop -------------------------------------------------------------------------

base::Error LarkspireManager::Stop(std::string_view profile_id) {
  std::shared_ptr<LarkspireProcess> process;
  {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(profile_id);
    if (it == processes_.end()) return base::kOk;
    process = it->second;
  }
  return StopProcess(process);
}

namespace {

// Kills, when the stop returns, the group members seen before it that
// still are what they were.
struct MemberSweep {
  std::vector<NativeIdentity> members;
  ~MemberSweep() { TerminateLarkspireNativeMembers(members); }
};

}  // namespace

base::Error LarkspireManager::StopProcess(const std::shared_ptr<LarkspireProcess>& process) {
  using std::chrono::seconds;
  std::lock_guard stop_lock(process->stop_mutex);
  LarkspireProcessRecord record;
  std::optional<LarkspireDevToolsProof> known;
  {
    std::lock_guard lock(mutex_);
    record = process->record;
    known = process->endpoint;
  }
  auto exit_error = [&] {
    std::lock_guard lock(mutex_);
    return process->exit_error;
  };
  if (record.pid <= 0) {
    if (process->cancel) process->cancel->Close();
    if (process->done->WaitFor(seconds(3))) return base::kOk;
    return base::Error::New("Larkspire 正在取消启动，请稍后重试");
  }
  if (ObservedProcessState(record) == LarkspireProcessState::kRunning) {
    MemberSweep sweep{LarkspireNativeGroupMembers(static_cast<int>(record.pid))};
    if (CloseViaDevTools(record, known) && process->done->WaitFor(seconds(5))) return exit_error();
    if (ObservedProcessState(record) == LarkspireProcessState::kRunning) {
      if (auto term = TerminateLarkspireNativeProcess(false, record)) {
        if (auto kill = TerminateLarkspireNativeProcess(true, record)) {
          return base::Errorf("停止 Larkspire: %w", base::Join({term, kill}));
        }
      }
      if (process->done->WaitFor(seconds(3))) return exit_error();
      if (ObservedProcessState(record) == LarkspireProcessState::kRunning) {
        if (auto kill = TerminateLarkspireNativeProcess(true, record)) {
          return base::Errorf("强制停止 Larkspire: %w", kill);
        }
      }
      if (process->done->WaitFor(seconds(3))) return exit_error();
      return base::Error::New("Larkspire 尚未退出，请重试");
    }
    if (process->done->WaitFor(seconds(3))) return exit_error();
    return base::Error::New("Larkspire 退出清理尚未完成");
  }
  if (process->restored && ObservedProcessState(record) == LarkspireProcessState::kGone) Finish(process);
  if (process->done->WaitFor(seconds(3))) return exit_error();
  return base::Error::New("Larkspire 进程已变化，退出清理尚未完成");
}

base::Error LarkspireManager::StopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, process] : processes_) ids.push_back(id);
  }
  std::vector<base::Error> errors;
  for (const auto& id : ids) errors.push_back(Stop(id));
  return base::Join(std::move(errors));
}

bool LarkspireManager::CloseViaDevTools(const LarkspireProcessRecord& record,
                                        std::optional<LarkspireDevToolsProof> known) const {
  const std::string major = LarkspireNativeKernelVersion(record.executable);
  if (major.empty() || ObservedProcessState(record) != LarkspireProcessState::kRunning) return false;
  // The endpoint proven before serves while the kernel still holds its
  // port (the kernel keeps its browser target's address for its life);
  // else a new proof.
  std::optional<LarkspireDevToolsProof> proof;
  if (known && LarkspireNativeOwnsDevToolsPort(static_cast<int>(record.pid), known->address.port)) {
    proof = std::move(known);
  } else {
    proof = ProbeDevTools(record, major, std::chrono::milliseconds(500)).proof;
  }
  if (!proof || ObservedProcessState(record) != LarkspireProcessState::kRunning) return false;
  const int port = proof->address.port;
  return SendLarkspireBrowserClose(proof->websocket_url, std::chrono::milliseconds(1500), [&] {
    return ObservedProcessState(record) == LarkspireProcessState::kRunning &&
           LarkspireNativeOwnsDevToolsPort(static_cast<int>(record.pid), port);
  });
}

std::vector<std::string> LarkspireManager::ProfileIDs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(processes_.size());
  for (const auto& [id, process] : processes_) ids.push_back(id);
  return ids;
}

bool LarkspireManager::IsRunning(std::string_view profile_id) const {
  LarkspireProcessRecord record;
  {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(profile_id);
    if (it == processes_.end()) return false;
    record = it->second->record;
  }
  if (record.pid <= 0) return false;
  return ObservedProcessState(record) != LarkspireProcessState::kGone;
}

base::Error LarkspireManager::SuperviseRelay(std::string_view profile_id) {
  std::shared_ptr<LarkspireProcess> process;
  LarkspireProcessRecord record;
  {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(profile_id);
    if (it == processes_.end()) return base::kOk;
    process = it->second;
    record = process->record;
  }
  if (record.pid <= 0 || !record.relay || MatchingLarkspireRelayProcess(*record.relay)) return base::kOk;
  if (ObservedProcessState(record) != LarkspireProcessState::kRunning) return base::kOk;
  auto replacement = EnsureLarkspireRelay(*record.relay, record.profile_dir, RecordPath(record.profile_id).string());
  if (!replacement) return base::Errorf("替换已退出的 Larkspire 本地代理转发: %w", replacement.error());
  bool wanted = false;
  {
    std::lock_guard lock(mutex_);
    // A stop takes the process out of the table without touching its relay:
    // a replacement made for a stopped or replaced process is not wanted,
    // and its record must not be written back over the stop.
    wanted = IsCurrent(process) && process->record.relay == record.relay;
    if (wanted) {
      process->record.relay = *replacement;
      record = process->record;
    }
  }
  if (!wanted) {
    (void)StopLarkspireRelay(*replacement);
    return base::kOk;
  }
  base::log::Info("Larkspire relay replaced", {{"profile", record.profile_id}});
  return WriteRecord(record);
}

std::optional<proxy::TrafficStats> LarkspireManager::ForwarderStats(std::string_view profile_id) const {
  std::optional<LarkspireRelayRecord> relay;
  {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(profile_id);
    if (it == processes_.end()) return std::nullopt;
    relay = it->second->record.relay;
  }
  if (!relay) return std::nullopt;
  auto stats = LarkspireRelayStats(*relay);
  if (!stats) return std::nullopt;
  return *stats;
}

// ---- Runtime information ----------------------------------------------------

const base::Error ErrLarkspireEndpointNotReady = base::Error::New("Larkspire automation endpoint is not ready");

// How long the proof readiness took stands without asking DevTools again:
// the answer a launch gives right after it.
constexpr auto kFreshDevToolsProof = std::chrono::seconds(2);

base::Result<std::optional<LarkspireRuntimeInfo>> LarkspireManager::RuntimeInfo(std::string_view profile_id) const {
  using std::chrono::milliseconds;
  const base::Error& not_ready = ErrLarkspireEndpointNotReady;
  std::shared_ptr<LarkspireProcess> process;
  LarkspireProcessRecord record;
  std::optional<LarkspireDevToolsProof> known;
  {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(profile_id);
    if (it == processes_.end()) return std::optional<LarkspireRuntimeInfo>{};
    process = it->second;
    record = process->record;
    known = process->endpoint;
  }
  if (ObservedProcessState(record) != LarkspireProcessState::kRunning) return std::optional<LarkspireRuntimeInfo>{};
  const std::string major = LarkspireNativeKernelVersion(record.executable);
  if (major.empty()) return base::Fail(not_ready);
  // The endpoint proven last, while the kernel still holds its port: asked
  // again once the proof is no longer fresh. Failing that, a new proof from
  // the port file, kept for the next call.
  std::optional<LarkspireDevToolsProof> proof;
  if (known && LarkspireNativeOwnsDevToolsPort(static_cast<int>(record.pid), known->address.port)) {
    if (SteadyClock::now() - known->proven_at < kFreshDevToolsProof) {
      proof = std::move(known);
    } else if (LarkspireDevToolsEndpointAt(milliseconds(500), known->address, major) == known->websocket_url) {
      proof = std::move(known);
      proof->proven_at = SteadyClock::now();
    }
  }
  if (!proof) {
    proof = ProbeDevTools(record, major, milliseconds(500)).proof;
    if (!proof) return base::Fail(not_ready);
  }
  {
    std::lock_guard lock(mutex_);
    if (!IsCurrent(process)) return std::optional<LarkspireRuntimeInfo>{};
    process->endpoint = proof;
  }
  if (ObservedProcessState(record) != LarkspireProcessState::kRunning) return std::optional<LarkspireRuntimeInfo>{};
  const int port = proof->address.port;
  return std::optional<LarkspireRuntimeInfo>{
      LarkspireRuntimeInfo{record.pid, port, "http://127.0.0.1:" + std::to_string(port), proof->websocket_url}};
}

}  // namespace wrenmoor::browser
