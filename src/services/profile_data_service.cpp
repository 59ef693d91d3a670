// The profile's data dialog: sizes, cache clearing, backup and opening the
// directory. Whatever writes or removes refuses while a kernel may use the
// directory and never follows a link out of it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/cleanup.h"
#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/cache.h"
#include "db/profile_json.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/export_files.h"
#include "services/profile_data.h"

extern char** environ;

namespace wrenmoor::services {

namespace fs = std::filesystem;

namespace {

std::mutex opener_mu;
SystemDirectoryOpener& Opener() {
  static SystemDirectoryOpener opener;
  return opener;
}

base::Error RequireExistingProfileDataDirectory(const fs::path& dir) {
  if (auto err = CheckProfileDataDirectory(dir)) {
    if (err.Is(base::ErrNotExist)) return base::Error::New("环境尚未生成浏览器数据目录");
    return base::Errorf("环境数据目录不可用：%w", err);
  }
  return {};
}

// The chosen backup parent, links resolved; never the profile directory
// or a directory inside it.
base::Result<fs::path> CheckedBackupParent(const fs::path& profile_dir, const std::string& parent) {
  if (base::TrimSpace(parent).empty()) return base::Fail(base::Error::New("请选择备份保存目录"));
  std::error_code ec;
  const fs::path absolute = fs::absolute(parent, ec);
  if (ec) return base::Fail(base::PathError("abs", parent, ec.value()));
  const fs::path resolved = fs::canonical(absolute, ec);
  if (ec) return base::Fail(base::Errorf("备份保存目录不可用：%w", base::PathError("realpath", absolute, ec.value())));
  if (auto err = CheckProfileDataDirectory(resolved)) return base::Fail(base::Errorf("备份保存目录不可用：%w", err));
  const fs::path profile = fs::canonical(profile_dir, ec);
  if (ec) return base::Fail(base::PathError("realpath", profile_dir, ec.value()));
  if (PathWithin(profile, resolved)) return base::Fail(base::Error::New("备份保存目录不能位于环境数据目录内"));
  return resolved;
}

// A new private directory "wrenmoor-backup-<random>" in `parent`.
base::Result<fs::path> MakeBackupDirectory(const fs::path& parent) {
  for (int attempt = 0;; ++attempt) {
    fs::path dir = parent / (std::string(kProfileBackupPrefix) + base::RandomHex(8));
    if (::mkdir(dir.c_str(), base::kDirMode) == 0) return dir;
    if (errno != EEXIST || attempt == 16) return base::Fail(base::PathError("mkdir", dir, errno));
  }
}

base::Error WriteNewPrivateFile(const fs::path& path, std::string_view content) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, base::kFileMode));
  if (!fd.valid()) return base::PathError("open", path, errno);
  WRENMOOR_RETURN_IF_ERROR(WriteAll(fd.get(), content, path));
  if (::close(fd.release()) != 0) return base::PathError("close", path, errno);
  return {};
}

}  // namespace

void SetSystemDirectoryOpener(SystemDirectoryOpener opener) {
  std::lock_guard lock(opener_mu);
  Opener() = std::move(opener);
}

base::Error OpenSystemDirectory(const fs::path& path) {
  SystemDirectoryOpener opener;
  {
    std::lock_guard lock(opener_mu);
    opener = Opener();
  }
  if (!opener) return base::Error::New("desktop application is not ready");
  return opener(path);
}

base::Error XdgOpenDirectory(const fs::path& path) {
  const std::string text = path.string();
  const char* argv[] = {"xdg-open", text.c_str(), nullptr};
  // The file manager it starts may outlive us: it gets none of our files,
  // sockets or locks.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::PathError("start", "xdg-open", rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::PathError("wait", "xdg-open", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Errorf("xdg-open exited with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return {};
}

base::Error BrowserService::RequireProfileDataIdle(const db::Profile& profile, const std::string& dir) {
  if (profile.status == db::kProfileStatusRunning || IsProfileRunning(profile.id)) return ErrProfileRunning;
  auto in_use = browser::LarkspireProfileInUse(dir);
  if (!in_use.has_value()) return base::Errorf("无法确认环境已关闭：%w", in_use.error());
  if (*in_use) return ErrProfileRunning;
  return {};
}

base::Result<ProfileDataInfo> BrowserService::GetProfileDataInfo(std::string_view profile_id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto target, ProfileDataTarget(profile_id));
  ProfileDataInfo info;
  info.data_dir = target.dir.string();
  info.running = target.profile.status == db::kProfileStatusRunning || IsProfileRunning(profile_id);
  struct stat st {};
  if (::lstat(target.dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return info;
    return base::Fail(base::Errorf("读取环境数据目录：%w", base::PathError("lstat", target.dir, errno)));
  }
  info.data_exists = true;
  auto sizes = MeasureProfileData(target.dir);
  if (!sizes.has_value()) return base::Fail(base::Errorf("统计环境数据：%w", sizes.error()));
  info.total_bytes = sizes->total_bytes;
  info.cache_bytes = sizes->cache_bytes;
  return info;
}

base::Result<ProfileDataInfo> BrowserService::ClearProfileCache(std::string_view profile_id) {
  KernelLock kernel_lock(*this);
  WRENMOOR_ASSIGN_OR_RETURN(auto target, ProfileDataTarget(profile_id));
  WRENMOOR_RETURN_IF_ERROR(RequireProfileDataIdle(target.profile, target.dir));
  if (auto err = CheckProfileDataDirectory(target.dir)) {
    if (err.Is(base::ErrNotExist)) return ProfileDataInfo{.data_dir = target.dir.string()};
    return base::Fail(base::Errorf("环境数据目录不可用：%w", err));
  }
  // Every cache is checked before the first is removed.
  for (std::string_view cache : kProfileCacheDirectories) {
    if (auto err = CheckCachePath(target.dir, cache))
      return base::Fail(base::Errorf("检查缓存目录 %s：%w", cache, err));
  }
  for (std::string_view cache : kProfileCacheDirectories) {
    std::error_code ec;
    const fs::path path = target.dir / cache;
    fs::remove_all(path, ec);
    if (ec) {
      return base::Fail(base::Errorf("清理缓存目录 %s：%w", cache, base::PathError("remove", path, ec.value())));
    }
  }
  return GetProfileDataInfo(profile_id);
}

base::Result<std::string> BrowserService::ExportProfileData(std::string_view profile_id, const std::string& parent) {
  KernelLock kernel_lock(*this);
  WRENMOOR_ASSIGN_OR_RETURN(auto target, ProfileDataTarget(profile_id));
  WRENMOOR_RETURN_IF_ERROR(RequireProfileDataIdle(target.profile, target.dir));
  WRENMOOR_RETURN_IF_ERROR(RequireExistingProfileDataDirectory(target.dir));
  WRENMOOR_ASSIGN_OR_RETURN(auto resolved_parent, CheckedBackupParent(target.dir, parent));

  auto backup = MakeBackupDirectory(resolved_parent);
  if (!backup.has_value()) return base::Fail(base::Errorf("创建环境备份目录：%w", backup.error()));
  base::Cleanups cleanups;
  const std::size_t remove_backup = cleanups.Add([&] {
    std::error_code ignored;
    fs::remove_all(*backup, ignored);
  });

  auto record = jsonutil::EncodeChecked(target.profile);
  if (!record.has_value()) return base::Fail(base::Errorf("编码环境配置：%w", record.error()));
  std::string indented = jsonutil::IndentCompact(*record);
  if (indented.ends_with('\n')) indented.pop_back();
  if (auto err = WriteNewPrivateFile(*backup / "profile.json", indented)) {
    return base::Fail(base::Errorf("写入环境配置备份：%w", err));
  }
  if (auto err = CopyProfileDataDirectory(target.dir, *backup / "user-data")) {
    return base::Fail(base::Errorf("复制浏览器数据：%w", err));
  }
  // A kernel that started during the copy may have changed what was copied.
  WRENMOOR_RETURN_IF_ERROR(RequireProfileDataIdle(target.profile, target.dir));
  cleanups.Dismiss(remove_backup);
  return backup->string();
}

base::Error BrowserService::OpenProfileDataDirectory(std::string_view profile_id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto target, ProfileDataTarget(profile_id));
  WRENMOOR_RETURN_IF_ERROR(RequireExistingProfileDataDirectory(target.dir));
  if (auto err = OpenSystemDirectory(target.dir)) return base::Errorf("打开环境数据目录：%w", err);
  return {};
}

}  // namespace wrenmoor::services
