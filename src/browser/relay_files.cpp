// The relay's configuration, ready and snapshot files, and the path rules
// both the relay and its parent apply to them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/relay.h"
#include "jsonutil/record.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;
using base::CleanSlashPath;
using kernelfiles::Lstat;

namespace {

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory part of a path, cleaned, as Go's filepath.Dir gives it.
std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  return CleanSlashPath(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool RealDirectory(const fs::path& path) {
  auto st = Lstat(path);
  return st && S_ISDIR(st->st_mode);
}

bool Private(const struct stat& st) { return (st.st_mode & 077) == 0; }

// A regular file examined without following links, opened without
// following them, the open file the one examined.
struct OpenedFile {
  base::UniqueFd fd;
  struct stat st {};
};

base::Result<OpenedFile> OpenExamined(const fs::path& path) {
  OpenedFile out;
  out.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!out.fd.valid()) return base::Fail(base::PathError("open", path, errno));
  if (::fstat(out.fd.get(), &out.st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return out;
}

base::Result<std::string> ReadAtMost(int fd, const fs::path& path, std::size_t limit) {
  std::string data;
  char buffer[8192];
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

base::Error CheckLarkspireRelayConfigPath(std::string_view path) {
  if (!IsAbsolute(path) || !BaseName(path).starts_with(".relay-") || !path.ends_with(".json")) {
    return base::Error::New("Larkspire 代理转发配置路径无效");
  }
  return base::kOk;
}

base::Error ValidateLarkspireRelayPaths(std::string_view profile_dir, std::string_view record_path) {
  if (!IsAbsolute(profile_dir) || !IsAbsolute(record_path)) {
    return base::Error::New("Larkspire 代理转发路径必须为绝对路径");
  }
  if (!RealDirectory(fs::path(profile_dir))) return base::Error::New("Larkspire 代理转发环境目录必须是普通目录");
  const std::string dir = DirName(record_path);
  if (CheckedProcessDirectory(dir)) return base::Error::New("Larkspire 代理转发进程记录目录必须是普通目录");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !Private(st)) {
    return base::Error::New("Larkspire 代理转发进程记录目录权限必须为私有");
  }
  if (!BaseName(record_path).ends_with(".json")) return base::Error::New("Larkspire 代理转发进程记录路径无效");
  return base::kOk;
}

base::Error ValidateLarkspireRelayStatsPath(std::string_view stats_path, std::string_view dir) {
  const std::string_view base = BaseName(stats_path);
  if (!IsAbsolute(stats_path) || !IsAbsolute(dir) || CleanSlashPath(stats_path) != stats_path ||
      DirName(stats_path) != dir || !base.starts_with(".relay-") || !base.ends_with(".json.stats")) {
    return base::Error::New("Larkspire 代理流量快照路径无效");
  }
  auto st = Lstat(fs::path(dir));
  if (!st || !S_ISDIR(st->st_mode) || !Private(*st)) {
    return base::Error::New("Larkspire 代理流量快照目录必须为私有普通目录");
  }
  return base::kOk;
}

base::Result<LarkspireRelayConfig> ReadLarkspireRelayConfig(const fs::path& path) {
  if (auto err = CheckLarkspireRelayConfigPath(path.native())) return base::Fail(err);
  auto st = Lstat(path);
  if (!st || !S_ISREG(st->st_mode)) return base::Fail(base::Error::New("Larkspire 代理转发配置必须是普通文件"));
  if (!Private(*st)) return base::Fail(base::Error::New("Larkspire 代理转发配置权限必须为私有"));
  constexpr std::size_t kLimit = 65536;
  if (static_cast<std::uint64_t>(st->st_size) > kLimit) {
    return base::Fail(base::Error::New("Larkspire 代理转发配置过大"));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto opened, OpenExamined(path));
  if (!kernelfiles::SameUnchangedFile(*st, opened.st)) {
    return base::Fail(base::Error::New("Larkspire 代理转发配置必须是普通文件"));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto data, ReadAtMost(opened.fd.get(), path, kLimit));
  if (data.size() > kLimit) return base::Fail(base::Error::New("Larkspire 代理转发配置过大"));
  return jsonutil::Decode<LarkspireRelayConfig>(data);
}

base::Error WriteLarkspireRelayFile(int fd, const fs::path& name, std::string_view data, bool sync) {
  std::vector<base::Error> errors;
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors.push_back(base::PathError("write", name, errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (errors.empty() && sync && ::fsync(fd) != 0) errors.push_back(base::PathError("sync", name, errno));
  if (::close(fd) != 0) errors.push_back(base::Wrap(base::PathError("close", name, errno), "close relay file"));
  if (!errors.empty()) {
    ::unlink(name.c_str());
    return base::Join(std::move(errors));
  }
  return base::kOk;
}

base::Error WriteLarkspireRelayTrafficSnapshot(const fs::path& path, std::int64_t rx, std::int64_t tx) {
  const std::string dir = DirName(path.native());
  if (auto err = ValidateLarkspireRelayStatsPath(path.native(), dir)) return err;
  if (rx < 0 || tx < 0) return base::Error::New("Larkspire 代理流量快照包含无效计数");
  std::string temp = dir + "/.relay-stats-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Wrap(base::PathError("create", temp, errno), "创建 Larkspire 代理流量快照");
  if (::fchmod(fd, 0600) != 0) {
    base::Error err = base::PathError("chmod", temp, errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  }
  const std::string data = base::Sprintf("{\"total_rx\":%d,\"total_tx\":%d}\n", rx, tx);
  if (auto err = WriteLarkspireRelayFile(fd, temp, data, true)) return err;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    base::Error err = base::PathError("rename", temp, errno);
    ::unlink(temp.c_str());
    return base::Wrap(err, "替换 Larkspire 代理流量快照");
  }
  return base::kOk;
}

base::Error WriteLarkspireRelayReady(const fs::path& ready_path, const LarkspireRelayReady& ready) {
  const std::string data = jsonutil::Encode(ready);
  std::string temp = DirName(ready_path.native()) + "/.relay-ready-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::PathError("create", temp, errno);
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_temp{temp};
  if (auto err = WriteLarkspireRelayFile(fd, temp, data, false)) return err;
  while (::link(temp.c_str(), ready_path.c_str()) != 0) {
    if (errno == EINTR) continue;
    return base::PathError("link", temp + " " + ready_path.string(), errno);
  }
  return base::kOk;
}

base::Result<LarkspireProcessRecord> ReadLarkspireRelayBrowserRecord(const fs::path& path) {
  return ReadLarkspireProcessRecord(path);
}

std::string LarkspireRelayStatsJSON(const proxy::TrafficStats& stats) {
  return base::Sprintf("{\"TotalRx\":%d,\"TotalTx\":%d,\"RateRx\":%d,\"RateTx\":%d}\n", stats.TotalRx, stats.TotalTx,
                       stats.RateRx, stats.RateTx);
}

std::string LarkspireRelaySnapshotPath(const LarkspireRelayRecord& record) {
  return record.stats_path.empty() ? record.config_path + ".stats" : record.stats_path;
}

base::Result<std::string> WriteLarkspireRelayConfig(const fs::path& dir, const LarkspireRelayConfig& config) {
  std::string path = (dir / ".relay-XXXXXX.json").string();
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Wrap(base::PathError("create", path, errno), "写入 Larkspire 代理转发配置"));
  if (::fchmod(fd, 0600) != 0) {
    base::Error err = base::PathError("chmod", path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  if (auto err = WriteLarkspireRelayFile(fd, path, jsonutil::Encode(config), true)) return base::Fail(err);
  return path;
}

base::Error RemoveLarkspireRelayConfig(std::string_view config_path) {
  if (config_path.empty()) return base::kOk;
  if (auto err = CheckLarkspireRelayConfigPath(config_path)) return err;
  const std::string config(config_path);
  for (const std::string& path : {config + ".ready", config}) {
    auto st = Lstat(path);
    if (!st) {
      if (st.error().Is(base::ErrNotExist)) continue;
      return st.error();
    }
    if (!S_ISREG(st->st_mode)) return base::Error::New("Larkspire 代理转发配置包含非普通文件");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  }
  return base::kOk;
}

namespace {

struct RelaySnapshot {
  std::int64_t total_rx = 0;
  std::int64_t total_tx = 0;
};

constexpr auto JsonFields(jsonutil::Tag<RelaySnapshot>) {
  return std::tuple{jsonutil::Field("total_rx", &RelaySnapshot::total_rx),
                    jsonutil::Field("total_tx", &RelaySnapshot::total_tx)};
}

base::Result<proxy::TrafficStats> ReadSnapshotAt(const fs::path& path) {
  auto st = Lstat(path);
  if (!st) return base::Fail(st.error());
  const auto bad = [] { return base::Error::New("Larkspire 代理流量快照必须是私有普通文件"); };
  if (!S_ISREG(st->st_mode) || !Private(*st) || st->st_size > 4096) return base::Fail(bad());
  WRENMOOR_ASSIGN_OR_RETURN(auto opened, OpenExamined(path));
  if (!kernelfiles::SameUnchangedFile(*st, opened.st)) return base::Fail(bad());
  WRENMOOR_ASSIGN_OR_RETURN(auto data, ReadAtMost(opened.fd.get(), path, 4096));
  if (data.size() > 4096) return base::Fail(bad());
  auto snapshot = jsonutil::Decode<RelaySnapshot>(data);
  if (!snapshot) return base::Fail(base::Wrap(snapshot.error(), "读取 Larkspire 代理流量快照"));
  proxy::TrafficStats stats{snapshot->total_rx, snapshot->total_tx, 0, 0};
  if (stats.TotalRx < 0 || stats.TotalTx < 0) {
    return base::Fail(base::Error::New("Larkspire 代理流量快照包含无效计数"));
  }
  return stats;
}

}  // namespace

base::Result<proxy::TrafficStats> ReadLarkspireRelayTrafficSnapshot(const LarkspireRelayRecord& record) {
  const std::string path = LarkspireRelaySnapshotPath(record);
  if (auto err = ValidateLarkspireRelayStatsPath(path, DirName(record.config_path))) return base::Fail(err);
  return ReadSnapshotAt(path);
}

base::Error RemoveLarkspireRelayTrafficSnapshot(const LarkspireRelayRecord& record) {
  const std::string path = LarkspireRelaySnapshotPath(record);
  if (auto err = ValidateLarkspireRelayStatsPath(path, DirName(record.config_path))) return err;
  auto st = Lstat(path);
  if (!st) return st.error().Is(base::ErrNotExist) ? base::kOk : st.error();
  if (!S_ISREG(st->st_mode)) return base::Error::New("Larkspire 代理流量快照必须是普通文件");
  if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
  return base::kOk;
}

proxy::TrafficStats LarkspireFinalTraffic(const std::optional<proxy::TrafficStats>& live,
                                          const std::optional<proxy::TrafficStats>& snapshot) {
  if (snapshot && (!live || (snapshot->TotalRx >= live->TotalRx && snapshot->TotalTx >= live->TotalTx))) {
    return proxy::TrafficStats{snapshot->TotalRx, snapshot->TotalTx, 0, 0};
  }
  return live.value_or(proxy::TrafficStats{});
}

}  // namespace wrenmoor::browser
