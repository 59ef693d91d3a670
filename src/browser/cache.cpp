#include "browser/cache.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "browser/guard_files.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/native.h"
#include "browser/process_records.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;
using kernelfiles::Lstat;

namespace {

enum class SocketProbe { kAccepted, kRefused, kPermission };

// Connects to the unix-domain socket at `path` within 200 ms. Paths too
// long for a socket address go through an O_PATH descriptor.
SocketProbe ProbeSingletonSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  base::UniqueFd path_fd;
  std::string name = path.native();
  if (name.size() >= sizeof address.sun_path) {
    path_fd.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!path_fd.valid()) return errno == EACCES || errno == EPERM ? SocketProbe::kPermission : SocketProbe::kRefused;
    name = "/proc/self/fd/" + std::to_string(path_fd.get());
  }
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SocketProbe::kRefused;
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc == 0) return SocketProbe::kAccepted;
  if (errno == EACCES || errno == EPERM) return SocketProbe::kPermission;
  if (errno != EINPROGRESS && errno != EAGAIN) return SocketProbe::kRefused;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 200) <= 0) return SocketProbe::kRefused;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error == 0) return SocketProbe::kAccepted;
  return error == EACCES || error == EPERM ? SocketProbe::kPermission : SocketProbe::kRefused;
}

fs::path ResolvedOr(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

}  // namespace

base::Result<bool> LarkspireProfileInUse(const fs::path& profile_dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(profile_dir, ec);
  if (ec) return base::Fail(base::PathError("abs", profile_dir, ec.value()));
  const fs::path resolved = ResolvedOr(absolute);

  const fs::path socket_path = resolved / "SingletonSocket";
  if (Lstat(socket_path)) {
    switch (ProbeSingletonSocket(socket_path)) {
      case SocketProbe::kAccepted:
        return true;
      case SocketProbe::kPermission:
        return base::Fail(base::Error::New("无法核验环境 SingletonSocket 的占用状态"));
      case SocketProbe::kRefused:
        break;
    }
  }

  const fs::path lock_path = resolved / "SingletonLock";
  auto st = Lstat(lock_path);
  if (!st) {
    if (st.error().Is(base::ErrNotExist)) return false;
    return base::Fail(st.error());
  }
  if (!S_ISLNK(st->st_mode)) {
    return base::Fail(base::Error::New("环境包含无法核验的 SingletonLock，关闭对应浏览器后重试"));
  }
  std::error_code link_ec;
  const std::string target = fs::read_symlink(lock_path, link_ec).native();
  if (link_ec) return base::Fail(base::PathError("readlink", lock_path, link_ec.value()));
  const auto dash = target.rfind('-');
  if (dash == std::string::npos) return base::Fail(base::Error::New("无法核验环境 SingletonLock 的进程身份"));
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) {
    return base::Fail(base::PathError("gethostname", "", errno));
  }
  if (std::string_view(target).substr(0, dash) != std::string_view(host.data())) {
    return base::Fail(base::Error::New("环境被另一主机的 SingletonLock 锁定，请确认原浏览器已关闭"));
  }
  const std::string_view pid_text = std::string_view(target).substr(dash + 1);
  int pid = 0;
  auto [end, parse_ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid_text.empty() || parse_ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0 ||
      pid_text.front() == '+' || pid_text.front() == '-') {
    return base::Fail(base::Error::New("环境 SingletonLock 进程号无效"));
  }
  auto inspected = InspectLarkspireNativeProcess(pid);
  if (inspected.error) {
    if (!LarkspireNativePIDAlive(pid)) return false;
    return base::Fail(base::Error::New("环境锁对应的进程仍存活，但无法核验其身份"));
  }
  constexpr std::string_view kUserDataDir = "--user-data-dir=";
  for (const auto& argument : inspected.process.arguments) {
    if (!argument.starts_with(kUserDataDir)) continue;
    if (ResolvedOr(fs::path(argument.substr(kUserDataDir.size()))).native() == resolved.native()) return true;
  }
  return base::Fail(base::Error::New("环境锁对应另一存活进程，拒绝迁移或清理该目录"));
}

base::Result<std::function<void()>> LockLarkspireRuntimeSetup(const fs::path& path) {
  if (auto st = Lstat(path); st && !S_ISREG(st->st_mode)) {
    return base::Fail(base::Error::New("环境初始化锁路径必须为普通文件"));
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  if (LockLarkspireNativeFile(fd.get())) return base::Fail(base::Error::New("该环境正在由另一进程初始化"));
  auto held = std::make_shared<base::UniqueFd>(std::move(fd));
  return std::function<void()>([held] { held->reset(); });
}

fs::path LarkspireClearedCacheDirectory(const fs::path& profile_dir, std::int64_t unix_nanos) {
  return profile_dir.parent_path() / "cleared-cache" / std::to_string(unix_nanos);
}

TrashFunction DefaultTrash() {
  return [](const fs::path& path) -> base::Error {
    auto moved = base::MoveToTrash(path);
    return moved ? base::kOk : moved.error();
  };
}

namespace {

struct CacheCategory {
  std::string_view key;
  std::vector<std::string_view> paths;
};

const std::vector<CacheCategory>& CacheCategories() {
  static const std::vector<CacheCategory> categories = {
      {"cookie",
       {"Default/Cookies", "Default/Network/Cookies", "Default/Cookies-journal", "Default/Network/Cookies-journal"}},
      {"password", {"Default/Login Data", "Default/Login Data-journal", "Default/Login Data For Account"}},
      {"bookmarks", {"Default/Bookmarks", "Default/Bookmarks.bak"}},
      {"localstorage", {"Default/Local Storage", "Default/Session Storage", "Default/Service Worker"}},
      {"indexeddb", {"Default/IndexedDB"}},
      {"extension",
       {"Default/Local Extension Settings", "Default/Sync Extension Settings", "Default/Extension State",
        "Default/Extension Rules"}},
      {"history",
       {"Default/History", "Default/History-journal", "Default/Visited Links", "Default/Top Sites",
        "Default/Top Sites-journal"}},
      {"cache",
       {"Default/Cache", "Default/Code Cache", "Default/GPUCache", "GPUCache", "ShaderCache", "GrShaderCache",
        "GraphiteDawnCache"}},
  };
  return categories;
}

constexpr std::string_view kRuntimeMarker = ".wrenmoor-runtime.json";

base::Error MakeDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return base::PathError("mkdir", dir, errno);
  return base::kOk;
}

base::Error Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename", from, errno);
  return base::kOk;
}

base::Error MoveEverything(const fs::path& profile_dir, const fs::path& target) {
  std::vector<std::string> names;
  {
    base::UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return base::PathError("open", profile_dir, errno);
    // A listing cut short by a read error would move only part of the
    // profile and still report the cache cleared.
    auto collect = [&](std::string_view name, unsigned char) {
      names.emplace_back(name);
      return true;
    };
    if (auto err = base::ForEachDirEntry(dir.get(), profile_dir, "readdir", collect)) return err;
  }
  std::sort(names.begin(), names.end());
  if (auto err = base::MakeDirs(target.parent_path(), 0700)) return err;
  if (auto err = MakeDir(target)) return err;
  for (const auto& name : names) {
    if (name == kRuntimeMarker) continue;
    if (auto err = Rename(profile_dir / name, target / name)) return err;
  }
  return base::kOk;
}

base::Error MoveCategories(const fs::path& profile_dir, const std::vector<std::string>& types, const fs::path& target,
                           bool& made_target) {
  std::vector<std::string_view> paths;
  for (const auto& key : types) {
    const auto& categories = CacheCategories();
    auto it = std::find_if(categories.begin(), categories.end(), [&](const auto& c) { return c.key == key; });
    if (it == categories.end()) return base::Errorf("未知缓存清理类别 %q", key);
    paths.insert(paths.end(), it->paths.begin(), it->paths.end());
  }
  for (std::string_view relative : paths) {
    for (fs::path level(relative); !level.empty(); level = level.parent_path()) {
      auto st = Lstat(profile_dir / level);
      if (!st) {
        if (st.error().Is(base::ErrNotExist)) continue;
        return st.error();
      }
      if (S_ISLNK(st->st_mode)) return LarkspireProfileEntryRefusal("缓存目录包含符号链接，拒绝清理");
    }
  }
  for (std::string_view relative : paths) {
    const fs::path source = profile_dir / relative;
    if (auto st = Lstat(source); !st) {
      if (st.error().Is(base::ErrNotExist)) continue;
      return st.error();
    }
    const fs::path destination = target / relative;
    made_target = true;
    if (auto err = base::MakeDirs(destination.parent_path(), 0700)) return err;
    if (auto err = Rename(source, destination)) return err;
  }
  return base::kOk;
}

}  // namespace

base::Error ClearLarkspireNativeCache(const fs::path& profile_dir, const chromium::LaunchSettings& settings,
                                      const TrashFunction& trash) {
  if (settings.browser_settings_mode == "default" || !settings.clear_storage.value_or(false)) return base::kOk;
  WRENMOOR_ASSIGN_OR_RETURN(bool in_use, LarkspireProfileInUse(profile_dir));
  if (in_use) return ErrLarkspireProfileRunning;
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path target = LarkspireClearedCacheDirectory(profile_dir, now);
  const std::string& mode = settings.clear_cache_mode;
  bool made_target = false;
  base::Error err;
  if (mode.empty() || mode == "all") {
    err = MoveEverything(profile_dir, target);
    made_target = true;
  } else {
    err = MoveCategories(profile_dir, settings.clear_cache_types, target, made_target);
  }
  if (err) return err;
  // What was cleared leaves the disk with the user's trash instead of
  // piling up (cookies and saved passwords included).
  if (made_target && trash) {
    if (auto trashed = trash(target)) {
      base::log::Warn("cleared Larkspire cache kept: the trash refused it",
                      {{"path", target.string()}, {"error", trashed.message()}});
    }
  }
  return base::kOk;
}

}  // namespace wrenmoor::browser
