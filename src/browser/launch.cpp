// The launch of one kernel. Every check runs before what it protects is
// touched; whatever a failed launch took is given back when Start returns,
// last taken first; a started kernel that fails a later check is killed
// with its whole process group.
#include "browser/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "base/log.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/cache.h"
#include "browser/cookie_guard.h"
#include "browser/devtools.h"
#include "browser/launch_guards.h"
#include "browser/manager.h"
#include "browser/native.h"
#include "browser/relay.h"
#include "browser/traffic_identity.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;

base::Error ValidateLarkspireNativeArgs(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    const std::string_view name = std::string_view(argument).substr(0, argument.find('='));
    const std::string lower = base::ToLower(name);
    for (std::string_view flag : kLarkspireManagedFlags) {
      if (lower == flag) return base::Errorf("额外启动参数不能覆盖受管参数 %s", name);
    }
    if (argument.find('\0') != std::string::npos) return base::Error::New("启动参数不能包含空字符");
  }
  return base::kOk;
}

std::vector<std::string> FilterLarkspireNativeEnvironment(const std::vector<std::string>& base,
                                                          const std::vector<std::string>& set,
                                                          const std::vector<std::string>& unset, bool fold_case) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto same = [fold_case](std::string_view a, std::string_view b) {
    return fold_case ? base::EqualFold(a, b) : a == b;
  };
  std::vector<std::string> out;
  out.reserve(base.size() + set.size());
  for (const auto& entry : base) {
    const std::string_view name = name_of(entry);
    bool dropped = false;
    for (const auto& other : unset) dropped = dropped || same(name, other);
    for (const auto& other : set) dropped = dropped || same(name, name_of(other));
    if (!dropped) out.push_back(entry);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

std::vector<std::string> LarkspireNativeEnvironment(const std::vector<std::string>& set,
                                                    const std::vector<std::string>& unset) {
  return FilterLarkspireNativeEnvironment(OwnEnvironment(), set, unset, false);
}

namespace {

constexpr std::string_view kExportFiles[] = {"lk_cookie.txt", "lk_tabs.txt", "password-list-export.csv"};

// Kills every process of a group this launch created and reaps its leader;
// true when the leader had ended on its own before the kill reached it. The
// leader is an unreaped child, so neither its pid nor its group id can have
// been reused.
bool KillNewGroup(pid_t pid) {
  const auto members = LarkspireNativeGroupMembers(pid);
  ::kill(-pid, SIGKILL);
  TerminateLarkspireNativeMembers(members);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return reaped == pid && (WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL));
}

base::Result<base::UniqueFd> OpenKernelLog(const fs::path& profile_dir) {
  const fs::path dir = profile_dir / kLarkspireLogDirName;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::New("Larkspire 日志目录不能是符号链接或普通文件"));
  } else if (errno != ENOENT) {
    return base::Fail(base::PathError("lstat", dir, errno));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", dir, errno));
  const fs::path path = dir / kLarkspireLogFileName;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Error::New("拒绝写入非普通 Larkspire 日志文件"));
  } else if (errno != ENOENT) {
    return base::Fail(base::PathError("lstat", path, errno));
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Fail(base::Errorf("打开 Larkspire 日志: %w", base::PathError("open", path, errno)));
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return fd;
}

base::Error LarkspireNotReadyError(const base::Error& exited, std::string tail, const fs::path& log_path) {
  auto words = std::make_shared<LarkspireKernelLastWords>();
  words->lines = std::move(tail);
  std::string message = words->lines.empty()
                            ? base::Sprintf("%v；浏览器日志：%s", exited, log_path.string())
                            : base::Sprintf("%v：%s；浏览器日志：%s", exited, words->lines, log_path.string());
  return base::Error::Wrapping(std::move(message), {exited}, std::move(words));
}

}  // namespace

std::string LarkspireKernelLogTail(const fs::path& path, std::size_t max_lines, off_t launch_start) {
  constexpr off_t kTailBytes = 4096;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  if (launch_start > st.st_size) launch_start = 0;  // the log was cut meanwhile
  const off_t from = std::max(launch_start, st.st_size > kTailBytes ? st.st_size - kTailBytes : off_t{0});
  std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), from);
  if (n <= 0) return "";
  text.resize(static_cast<std::size_t>(n));
  // A cut first line is dropped unless it is all there is.
  if (from > launch_start) {
    if (auto newline = text.find('\n'); newline != std::string::npos && newline + 1 < text.size()) {
      text.erase(0, newline + 1);
    }
  }
  std::vector<std::string_view> lines;
  for (std::string_view rest(text); !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

struct LarkspireManager::LaunchState {
  std::shared_ptr<LarkspireProcess> process;
  bool started = false;
  std::optional<LarkspireRelayRecord> relay;
  // What the relay's traffic is recorded under, once it runs.
  std::optional<ExitInfo> relay_exit;
  base::UniqueFd log;
  LarkspireGuardFinish cookie_finish;
  LarkspireGuardFinish tabs_finish;
  LarkspireGuardFinish camera_finish;
};

base::Result<std::int64_t> LarkspireManager::Start(LarkspireLaunchOptions options) {
  if (construction_error_) return base::Fail(construction_error_);
  options.profile_id = std::string(base::TrimSpace(options.profile_id));
  if (options.profile_id.empty()) return base::Fail(base::Error::New("Larkspire 环境 ID 不能为空"));
  if (!options.validator || !options.applier || !options.runtime) {
    return base::Fail(base::Error::New("Chromium 启动缺少内核 Validator、Applier 或 RuntimeProvider"));
  }
  WRENMOOR_RETURN_IF_ERROR(options.validator->ValidateSaved(options.fingerprint));
  options.kernel_version = std::to_string(options.fingerprint.kernel.major);

  LaunchState state;
  state.process = std::make_shared<LarkspireProcess>();
  state.process->cancel = std::make_shared<LarkspireSignal>();
  state.process->record.profile_id = options.profile_id;
  {
    std::lock_guard lock(mutex_);
    if (processes_.contains(options.profile_id)) return base::Fail(ErrLarkspireProfileRunning);
    processes_[options.profile_id] = state.process;
  }

  auto result = StartLocked(options, state);

  // The cleanup, last armed first.
  base::Error camera_error;
  if (state.camera_finish) camera_error = state.camera_finish(state.started);
  state.log.reset();
  if (state.tabs_finish) {
    if (auto err = state.tabs_finish(state.started)) {
      base::log::Warn(base::Sprintf("恢复 Larkspire 标签页备份失败: %v", err));
    }
  }
  if (state.cookie_finish) {
    if (auto err = state.cookie_finish(state.started)) {
      base::log::Warn(base::Sprintf("恢复 Larkspire Cookie 备份失败: %v", err));
    }
  }
  if (!state.started) {
    if (state.relay) {
      // A kernel that never became ready may still have used the relay:
      // that traffic is recorded as any session's.
      auto end = StopLarkspireRelayWithFigures(*state.relay);
      if (end.figures && (end.figures->TotalRx > 0 || end.figures->TotalTx > 0) && state.relay_exit) {
        ExitInfo exit = std::move(*state.relay_exit);
        exit.forwarder_stats = end.figures;
        exit.acknowledge_traffic = [relay = *state.relay] { return RemoveLarkspireRelayTrafficSnapshot(relay); };
        Emit(std::move(exit));
      } else {
        (void)RemoveLarkspireRelayTrafficSnapshot(*state.relay);
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (auto it = processes_.find(options.profile_id); it != processes_.end() && it->second == state.process) {
        processes_.erase(it);
      }
    }
    state.process->lock.reset();
    state.process->done->Close();
  }
  if (camera_error) {
    if (result) return base::Fail(camera_error);
    return base::Fail(base::Join({result.error(), camera_error}));
  }
  return result;
}

base::Result<std::int64_t> LarkspireManager::StartLocked(LarkspireLaunchOptions& options, LaunchState& state) {
  LarkspireProcess& process = *state.process;
  WRENMOOR_ASSIGN_OR_RETURN(const fs::path dir, PrepareProfileDirectory(options.profile_dir));
  WRENMOOR_ASSIGN_OR_RETURN(process.lock, AcquireProfileLock(dir));
  for (std::string_view name : kExportFiles) WRENMOOR_RETURN_IF_ERROR(guards_->SecureExportFile(dir, name));
  WRENMOOR_ASSIGN_OR_RETURN(bool in_use, LarkspireProfileInUse(dir));
  if (in_use) return base::Fail(ErrLarkspireProfileRunning);

  if (auto previous = ReadRecord(options.profile_id)) {
    if (ObservedProcessState(*previous) != LarkspireProcessState::kGone) return base::Fail(ErrLarkspireProfileRunning);
    if (previous->relay && !previous->session_id.empty()) {
      if (auto err = RecoverStoppedTraffic(*previous)) {
        base::log::Warn(base::Sprintf("上一会话的 Larkspire 代理流量待恢复: %v", err));
      }
      if (auto err = ArchivePendingTraffic(*previous))
        return base::Fail(base::Errorf("保留上一会话的代理流量: %w", err));
    }
  }

  WRENMOOR_ASSIGN_OR_RETURN(auto installation, options.runtime->Resolve(std::stop_token{}, options.fingerprint.kernel));
  WRENMOOR_RETURN_IF_ERROR(ValidateLarkspireNativeArgs(options.extra_args));
  WRENMOOR_ASSIGN_OR_RETURN(const auto tab_list, LarkspireLaunchTabList(options.open_urls));
  WRENMOOR_ASSIGN_OR_RETURN(auto observed, options.runtime->Observe(std::stop_token{}, installation));
  if (options.fingerprint.identity.os) {
    WRENMOOR_RETURN_IF_ERROR(
        options.validator->ValidateUA(chromium::SavedTarget(options.fingerprint, observed), options.fingerprint));
  }
  if (observed.full_version.empty()) observed.full_version = options.fingerprint.kernel.full_version;
  options.fingerprint.kernel = observed;

  WRENMOOR_ASSIGN_OR_RETURN(auto chain, EffectiveLarkspireProxyChain(options.proxy, options.settings));
  WRENMOOR_ASSIGN_OR_RETURN(auto upstreams, LarkspireProxyUpstreams(chain));

  chromium::LaunchInput input;
  input.id = options.profile_id;
  input.user_id = options.user_id;
  input.profile_dir = dir.string();
  input.executable = installation.executable;
  input.ffmpeg_path = options.ffmpeg_path;
  input.browser_icon_theme = options.browser_icon_theme;
  chromium::ProxyEndpoint placeholder;
  placeholder.scheme = "socks5";
  placeholder.host = "127.0.0.1";
  placeholder.port = 1;
  input.proxy = placeholder;
  input.settings = options.settings;
  input.cookies = options.cookies;
  input.open_urls = options.open_urls;
  input.args = options.extra_args;
  auto built = options.applier->Build(options.fingerprint, input);
  if (!built) return base::Fail(base::Errorf("构建 Larkspire 指纹配置: %w", built.error()));
  std::shared_ptr<chromium::PreparedLaunch> prepared = *built;
  auto editable = std::dynamic_pointer_cast<chromium::EditablePreparedLaunch>(prepared);
  if (!editable) return base::Fail(base::Error::New("Chromium 内核不支持原生启动标签页配置"));
  WRENMOOR_RETURN_IF_ERROR(ValidateLarkspireNativeArgs(editable->Arguments()));

  WRENMOOR_ASSIGN_OR_RETURN(auto cookie_export, InspectLarkspireCookieExport(dir));
  WRENMOOR_RETURN_IF_ERROR(ClearLarkspireNativeCache(dir, options.settings));
  if (options.replace_cookies) {
    auto finish = guards_->PrepareCookieReplacement(dir);
    if (!finish) return base::Fail(base::Errorf("准备替换 Larkspire Cookie: %w", finish.error()));
    state.cookie_finish = std::move(*finish);
    cookie_export.reset();
  }
  if (options.replace_tabs) {
    auto finish = guards_->PrepareTabsReplacement(dir, tab_list);
    if (!finish) return base::Fail(base::Errorf("准备替换 Larkspire 标签页: %w", finish.error()));
    state.tabs_finish = std::move(*finish);
  }
  auto launch_tabs = guards_->LaunchTabs(dir, tab_list, editable->Arguments(), options.replace_tabs);
  if (!launch_tabs) return base::Fail(base::Errorf("读取 Larkspire 启动标签页: %w", launch_tabs.error()));
  editable->SetArguments(launch_tabs->arguments, launch_tabs->urls);
  const auto snapshot = LarkspireLaunchTabsSnapshot(*launch_tabs);
  process.tabs.SetSnapshot(snapshot.bytes);
  process.tabs.SetEmptyTabsStart(snapshot.empty_tabs_start);

  WRENMOOR_ASSIGN_OR_RETURN(auto identity,
                            LarkspireTrafficProxyIdentity(options.proxy_id, options.proxy, options.settings));
  if (identity.key == "direct") options.proxy_id.clear();
  if (options.session_id.empty()) options.session_id = base::NewUUID();
  const fs::path record_path = RecordPath(options.profile_id);
  auto relay_start = std::async(std::launch::async, [&] {
    return StartLarkspireRelayWithTraffic(dir.string(), record_path.string(), upstreams, 0, "", 0, 0,
                                          options.network_policy);
  });
  // While the relay starts, the configuration is written once with the
  // placeholder proxy: what does not depend on the relay's port (the icon
  // above all) is ready when the relay is. Its failures come again below.
  (void)options.applier->Write(*prepared);
  auto relay = relay_start.get();
  if (!relay) return base::Fail(base::Errorf("启动 Larkspire 本地代理转发: %w", relay.error()));
  state.relay = *relay;
  // The session's record; the kernel's pid and identity join it once it runs.
  LarkspireProcessRecord record;
  record.profile_id = options.profile_id;
  record.profile_dir = dir.string();
  record.executable = installation.executable;
  record.started_at = base::Time::Now();
  record.session_id = options.session_id;
  record.proxy_id = options.proxy_id;
  record.proxy_key = identity.key;
  record.proxy_label = identity.label;
  record.relay = state.relay;
  state.relay_exit = LarkspireExitInfoOf(record);
  chromium::ProxyEndpoint local;
  local.scheme = "socks5";
  local.host = "127.0.0.1";
  local.port = relay->proxy_port;
  WRENMOOR_RETURN_IF_ERROR(prepared->UseProxy(local));
  auto artifacts = options.applier->Write(*prepared);
  if (!artifacts) return base::Fail(base::Errorf("写入 Larkspire 指纹配置: %w", artifacts.error()));
  WRENMOOR_RETURN_IF_ERROR(RemoveLarkspireDevToolsPort(dir));
  WRENMOOR_ASSIGN_OR_RETURN(state.log, OpenKernelLog(dir));
  const fs::path log_path = dir / kLarkspireLogDirName / kLarkspireLogFileName;
  // The last words a failed launch reports are this launch's own.
  struct stat log_stat {};
  const off_t log_start = ::fstat(state.log.get(), &log_stat) == 0 ? log_stat.st_size : 0;
  {
    auto camera = guards_->PrepareVirtualCamera(dir, static_cast<int>(observed.major), options.settings);
    if (!camera) return base::Fail(base::Errorf("准备虚拟摄像头临时产物：%w", camera.error()));
    state.camera_finish = std::move(*camera);
  }

  const fs::path executable = installation.executable;
  std::vector<std::string> argv{executable.string()};
  if (artifacts->args) argv.insert(argv.end(), artifacts->args->begin(), artifacts->args->end());
  SpawnOptions spawn;
  spawn.output_fd = state.log.get();
  spawn.working_dir = executable.parent_path();
  spawn.environment = LarkspireNativeEnvironment(artifacts->env.value_or(std::vector<std::string>{}),
                                                 artifacts->unset_env.value_or(std::vector<std::string>{}));
  if (process.cancel->closed()) return base::Fail(base::Error::New("Larkspire 启动已取消"));
  auto child = SpawnInOwnGroup(executable, argv, spawn);
  if (!child) return base::Fail(base::Errorf("启动 Larkspire 内核 %s: %w", options.kernel_version, child.error()));
  const pid_t pid = *child;

  // A kernel that ends at once leaves nothing to inspect or a process that
  // no longer matches: its last words say why it ended.
  auto refuse_started = [&](base::Error refusal) {
    if (!KillNewGroup(pid)) return refusal;
    return LarkspireNotReadyError(ErrLarkspireExitedBeforeReady, LarkspireKernelLogTail(log_path, 6, log_start),
                                  log_path);
  };
  auto inspected = InspectStartedLarkspireNativeProcess(pid);
  if (inspected.error) return base::Fail(refuse_started(base::Errorf("核验 Larkspire 进程: %w", inspected.error)));
  record.pid = pid;
  record.identity = inspected.process.identity;
  record.started_at = base::Time::Now();
  state.relay_exit->started_at = record.started_at;
  if (ObservedProcessState(record) != LarkspireProcessState::kRunning) {
    return base::Fail(refuse_started(base::Error::New("新建 Larkspire 进程的路径或环境目录不匹配")));
  }
  if (auto err = WriteRecord(record)) {
    KillNewGroup(pid);
    return base::Fail(err);
  }
  auto kill_and_forget = [&] {
    KillNewGroup(pid);
    ::unlink(record_path.c_str());
  };
  auto ready = AwaitReady(options.kernel_version, *process.cancel, record);
  if (!ready) {
    const base::Error& err = ready.error();
    if (err.Is(ErrLarkspireKernelUnidentified)) {
      // Not signalled: its exit is still awaited so that it is reaped.
      ::unlink(record_path.c_str());
      ReapWhenEnded(pid);
      return base::Fail(base::Errorf("%w；浏览器日志：%s", err, log_path.string()));
    }
    kill_and_forget();
    if (err.Is(ErrLarkspireExitedBeforeReady)) {
      return base::Fail(LarkspireNotReadyError(err, LarkspireKernelLogTail(log_path, 6, log_start), log_path));
    }
    return base::Fail(base::Errorf("%w；浏览器日志：%s", err, log_path.string()));
  }
  if (auto err = guards_->RemoveCookieExport(cookie_export, record)) {
    kill_and_forget();
    return base::Fail(base::Errorf("清理旧 Larkspire Cookie 导出文件: %w", err));
  }

  {
    std::lock_guard lock(mutex_);
    process.record = record;
    process.endpoint = std::move(*ready);
  }
  guards_->StartTabsMonitor(process);
  state.started = true;
  StartExitWaiter(state.process, pid);
  return static_cast<std::int64_t>(pid);
}

}  // namespace wrenmoor::browser
