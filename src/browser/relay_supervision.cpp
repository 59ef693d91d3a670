// The parent's side of the relay: start, readiness, re-attachment, live
// statistics and stop. Every request and every signal is preceded by the
// identity test, so a reused pid is never touched.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/loopback_http.h"
#include "browser/relay.h"
#include "jsonutil/record.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;

namespace {

// Starts a relay child, waits until it reports its ports, queries it over its control port, and
// stops or replaces it. StartLarkspireRelayWithTraffic writes a configuration file, spawns the
// program with that path in its argument and leaves AwaitLarkspireRelayReady to build the record
// that the other functions take. EnsureLarkspireRelay keeps a live relay, or starts another on the
// old port with the old traffic totals. All of them rely on MatchingLarkspireRelayProcess to tell
// whether a pid still belongs to the record. The mutex guards the program override, the state that
// calls share here.
std::mutex program_mutex;
// Empty means no override, and the relay then runs from this process's own executable.
fs::path program_override;

// Copies the override while holding the lock, so a concurrent SetLarkspireRelayProgram cannot
// change the path under the caller.
base::Result<fs::path> RelayProgram() {
  {
    std::lock_guard lock(program_mutex);
    if (!program_override.empty()) return program_override;
  }
  return OwnExecutable();
}

std::string DirOf(std::string_view path) { return kernelfiles::CleanSlashPath(fs::path(path).parent_path().native()); }

struct StatsRecord {
  std::int64_t TotalRx = 0;
  std::int64_t TotalTx = 0;
  std::int64_t RateRx = 0;
  std::int64_t RateTx = 0;
};

// These keys must match the body of the relay's /stats answer; the snapshot file spells its keys
// differently (total_rx, total_tx).
constexpr auto JsonFields(jsonutil::Tag<StatsRecord>) {
  return std::tuple{jsonutil::Field("TotalRx", &StatsRecord::TotalRx),
                    jsonutil::Field("TotalTx", &StatsRecord::TotalTx), jsonutil::Field("RateRx", &StatsRecord::RateRx),
                    jsonutil::Field("RateTx", &StatsRecord::RateTx)};
}

// Wakes when a file appears in a directory, or after the interval.
class CreationWatch {
 public:
  // If the watch cannot be added the descriptor still works but reports no events, so Wait simply
  // lasts its full interval.
  explicit CreationWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_.valid()) ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  // Returns without saying why it woke, and a file of another name wakes it too, so the caller
  // must look for its own file again.
  void Wait(std::chrono::milliseconds interval) {
    if (!fd_.valid()) {
      std::this_thread::sleep_for(interval);
      return;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(interval.count())) > 0) {
      char buffer[4096];
      // Empties the event queue, as events left in it would make the next poll return at once. The
      // descriptor is non-blocking, so the read fails when nothing is left and the loop ends.
      while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
      }
    }
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace

// Applies to relays started afterwards; an empty path restores the default.
void SetLarkspireRelayProgram(fs::path program) {
  std::lock_guard lock(program_mutex);
  program_override = std::move(program);
}

// Compares pid, identity, executable and the configuration path on the command line. An incomplete
// record or a failed inspection counts as no match.
bool MatchingLarkspireRelayProcess(const LarkspireRelayRecord& record) {
  // The range is checked before the pid is narrowed to int: 4294967297 would otherwise turn into
  // 1.
  if (record.pid <= 0 || record.pid > INT32_MAX || record.identity.empty() || record.executable.empty() ||
      record.config_path.empty()) {
    return false;
  }
  auto inspected = InspectLarkspireNativeProcess(static_cast<int>(record.pid));
  if (inspected.error || inspected.process.identity != record.identity ||
      inspected.process.executable != record.executable) {
    return false;
  }
  // The whole argument must be equal, so a path that merely begins with the recorded one does not
  // match.
  const std::string wanted = std::string(kLarkspireRelaySwitch) + record.config_path;
  for (const auto& argument : inspected.process.arguments) {
    if (argument == wanted) return true;
  }
  return false;
}

// Does not test the process's identity; the callers here do that first. A status such as 401 is a
// successful result, left for the caller to judge.
base::Result<LarkspireRelayResponse> LarkspireRelayRequest(const LarkspireRelayRecord& record, std::string_view method,
                                                           std::string_view path) {
  if (record.control_port < 1 || record.control_port > 65535 || record.token.empty()) {
    return base::Fail(base::Error::New("Larkspire 代理控制参数无效"));
  }
  // One second for the whole exchange: connect, write and read.
  WRENMOOR_ASSIGN_OR_RETURN(
      auto response, LoopbackHttpExchange(static_cast<int>(record.control_port), method, path, "Bearer " + record.token,
                                          std::chrono::seconds(1), 1 << 20));
  return LarkspireRelayResponse{response.status, std::move(response.body)};
}

base::Result<proxy::TrafficStats> LarkspireRelayStats(const LarkspireRelayRecord& record) {
  if (!MatchingLarkspireRelayProcess(record)) return base::Fail(base::Error::New("Larkspire 代理转发进程已退出"));
  WRENMOOR_ASSIGN_OR_RETURN(auto response, LarkspireRelayRequest(record, "GET", "/stats"));
  if (response.status != 200) return base::Fail(base::Errorf("Larkspire 代理流量接口返回 %d", response.status));
  // Four 64-bit numbers of at most 20 characters each, with their keys, stay far below this limit.
  if (response.body.size() > 4096) response.body.resize(4096);
  auto stats = jsonutil::Decode<StatsRecord>(response.body);
  if (!stats) return base::Fail(base::Wrap(stats.error(), "读取 Larkspire 代理流量"));
  return proxy::TrafficStats{stats->TotalRx, stats->TotalTx, stats->RateRx, stats->RateTx};
}

base::Error StopLarkspireRelay(const LarkspireRelayRecord& record) {
  if (!MatchingLarkspireRelayProcess(record)) return RemoveLarkspireRelayConfig(record.config_path);
  // Readable once the relay has ended: the wait below wakes at its exit.
  base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(record.pid), 0)));
  base::Error stop_error;
  if (auto response = LarkspireRelayRequest(record, "POST", "/stop"); !response) {
    stop_error = response.error();
  } else if (response->status != 204) {
    stop_error = base::Errorf("Larkspire 代理停止接口返回 %d", response->status);
  }
  if (stop_error && MatchingLarkspireRelayProcess(record)) {
    if (::kill(static_cast<pid_t>(record.pid), SIGKILL) != 0) {
      base::Error kill_error = base::PathError("kill", std::to_string(record.pid), errno);
      if (MatchingLarkspireRelayProcess(record)) return base::Join({stop_error, kill_error});
    }
  }
  const auto begin = std::chrono::steady_clock::now();
  while (MatchingLarkspireRelayProcess(record) && std::chrono::steady_clock::now() - begin < std::chrono::seconds(3)) {
    pollfd p{exited.get(), POLLIN, 0};
    if (!exited.valid()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    } else if (::poll(&p, 1, 40) != 0) {
      // Ended but not reaped yet: its arguments may still show for a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (MatchingLarkspireRelayProcess(record)) return base::Error::New("Larkspire 代理转发进程未退出");
  return RemoveLarkspireRelayConfig(record.config_path);
}

// Looks for the ready file until the deadline, and gives up early if the child dies. The record is
// returned only after the process matches it and one statistics request succeeds.
base::Result<LarkspireRelayRecord> AwaitLarkspireRelayReady(int pid, const std::string& config_path,
                                                            const std::string& snapshot_path,
                                                            const std::string& token) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  const fs::path ready_path = config_path + ".ready";
  // Created before the first look at the file: a file that appears between a look and the Wait
  // leaves an event queued, and the Wait returns at once.
  CreationWatch watch(DirOf(config_path));
  while (std::chrono::steady_clock::now() < deadline) {
    auto data = base::ReadFile(ready_path, 1 << 16);
    if (data) {
      auto ready = jsonutil::Decode<LarkspireRelayReady>(*data);
      // The first ready file found decides the outcome and is not read again if it is bad, so the
      // child must put it in place complete.
      if (!ready || ready->pid != pid || ready->proxy_port <= 0 || ready->control_port <= 0) {
        return base::Fail(base::Error::New("Larkspire 代理转发进程返回无效端口"));
      }
      LarkspireRelayRecord record{ready->pid,          ready->identity, ready->executable, ready->proxy_port,
                                  ready->control_port, token,           config_path,       snapshot_path};
      if (!MatchingLarkspireRelayProcess(record)) {
        return base::Fail(base::Error::New("Larkspire 代理转发进程身份不匹配"));
      }
      // The numbers are not needed; the request proves that the control port answers and accepts
      // the token.
      WRENMOOR_ASSIGN_OR_RETURN(auto stats, LarkspireRelayStats(record));
      (void)stats;
      return record;
    }
    // Only a missing file means that the child is not ready yet; other read errors end the wait.
    if (!data.error().Is(base::ErrNotExist)) return base::Fail(data.error());
    if (!LarkspireNativePIDAlive(pid)) return base::Fail(base::Error::New("Larkspire 代理转发进程提前退出"));
    watch.Wait(std::chrono::milliseconds(50));
  }
  return base::Fail(base::Error::New("Larkspire 代理转发进程启动超时"));
}

// A proxy_port of 0 leaves the choice of port to the child, which reports it in its ready file.
// base_rx and base_tx are the totals the new relay goes on counting from.
base::Result<LarkspireRelayRecord> StartLarkspireRelayWithTraffic(
    const std::string& profile_dir, const std::string& record_path, const std::vector<std::string>& upstreams,
    std::int64_t proxy_port, const std::string& snapshot_path, std::int64_t base_rx, std::int64_t base_tx,
    const std::optional<proxy::NetworkPolicy>& policy) {
  WRENMOOR_RETURN_IF_ERROR(ValidateLarkspireRelayPaths(profile_dir, record_path));
  if (proxy_port < 0 || proxy_port > 65535) return base::Fail(base::Error::New("Larkspire 代理转发配置无效"));
  if (base_rx < 0 || base_tx < 0) return base::Fail(base::Error::New("Larkspire 代理转发累计流量无效"));
  const std::string dir = DirOf(record_path);
  if (!snapshot_path.empty()) WRENMOOR_RETURN_IF_ERROR(ValidateLarkspireRelayStatsPath(snapshot_path, dir));

  LarkspireRelayConfig config;
  config.profile_dir = profile_dir;
  config.process_record_path = record_path;
  if (!upstreams.empty()) config.upstreams = upstreams;
  config.proxy_port = proxy_port;
  // A new token for each launch; it authorises control requests and lets EnsureLarkspireRelay tell
  // whether a record and a configuration belong together.
  config.token = base::RandomHex(32);
  config.stats_path = snapshot_path;
  config.base_rx = base_rx;
  config.base_tx = base_tx;
  config.network_policy = policy;
  WRENMOOR_ASSIGN_OR_RETURN(auto config_path, WriteLarkspireRelayConfig(dir, config));
  // The configuration keeps the empty path while the record gets the full default name, which is
  // why EnsureLarkspireRelay accepts an empty stats_path.
  const std::string snapshot = snapshot_path.empty() ? config_path + ".stats" : snapshot_path;

  // The configuration file exists from here on, so failures must go through this to remove it.
  auto fail = [&](base::Error err) {
    (void)RemoveLarkspireRelayConfig(config_path);
    return base::Fail(std::move(err));
  };
  auto program = RelayProgram();
  if (!program) return fail(base::Wrap(program.error(), "定位 Wrenmoor 代理转发程序"));
  auto child = SpawnInOwnGroup(*program, {program->string(), std::string(kLarkspireRelaySwitch) + config_path});
  if (!child) return fail(base::Wrap(child.error(), "启动 Larkspire 代理转发进程"));
  const pid_t pid = *child;
  // Reaps the child whenever it ends, so it does not stay a zombie, without making the caller
  // wait.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();

  auto record = AwaitLarkspireRelayReady(pid, config_path, snapshot, config.token);
  if (!record) {
    // The child may still be running after a timeout or a bad ready file. Identity and executable
    // are read from the live process here, so it is the configuration path in its arguments that
    // decides whether it is killed.
    auto inspected = InspectLarkspireNativeProcess(pid);
    if (!inspected.error) {
      LarkspireRelayRecord child_record;
      child_record.pid = pid;
      child_record.identity = inspected.process.identity;
      child_record.executable = inspected.process.executable;
      child_record.config_path = config_path;
      if (MatchingLarkspireRelayProcess(child_record)) ::kill(pid, SIGKILL);
    }
    return fail(record.error());
  }
  return *record;
}

// Returns the same record if the relay is alive and answers, an error if it is alive but silent,
// and a new relay's record if it has gone.
base::Result<LarkspireRelayRecord> EnsureLarkspireRelay(const LarkspireRelayRecord& record,
                                                        const std::string& profile_dir,
                                                        const std::string& record_path) {
  WRENMOOR_RETURN_IF_ERROR(ValidateLarkspireRelayPaths(profile_dir, record_path));
  WRENMOOR_ASSIGN_OR_RETURN(auto config, ReadLarkspireRelayConfig(record.config_path));
  const std::string snapshot_path = LarkspireRelaySnapshotPath(record);
  // The configuration on disk must name the same profile, record file and token, or the record
  // belongs to another launch.
  if (config.profile_dir != profile_dir || config.process_record_path != record_path || config.token != record.token ||
      (!config.stats_path.empty() && config.stats_path != snapshot_path)) {
    return base::Fail(base::Error::New("Larkspire 代理转发记录与环境不匹配"));
  }
  if (MatchingLarkspireRelayProcess(record)) {
    if (!LarkspireRelayStats(record)) return base::Fail(base::Error::New("Larkspire 代理转发进程存在但未就绪"));
    return record;
  }
  // A relay seen dead may still be ending, its proxy port still bound; its
  // replacement takes that port.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (LarkspireNativeProcessLingers(static_cast<int>(record.pid), record.identity) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proxy::TrafficStats carried;
  if (auto snapshot = ReadLarkspireRelayTrafficSnapshot(record)) {
    carried = *snapshot;
  } else if (!snapshot.error().Is(base::ErrNotExist)) {
    // Only a missing snapshot may count as zero; going on after another error would lose the
    // totals so far.
    return base::Fail(base::Wrap(snapshot.error(), "读取待恢复的 Larkspire 代理流量"));
  }
  // Keeps the proxy port, so clients set to it need no change. The old configuration is removed
  // only after this succeeds, so a failed start leaves it for another attempt.
  WRENMOOR_ASSIGN_OR_RETURN(
      auto replacement, StartLarkspireRelayWithTraffic(
                            profile_dir, record_path, config.upstreams.value_or(std::vector<std::string>{}),
                            record.proxy_port, snapshot_path, carried.TotalRx, carried.TotalTx, config.network_policy));
  (void)RemoveLarkspireRelayConfig(record.config_path);
  return replacement;
}

}  // namespace wrenmoor::browser
