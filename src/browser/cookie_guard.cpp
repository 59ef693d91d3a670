#include "browser/cookie_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/sprintf.h"
#include "base/time.h"
#include "browser/guard_files.h"
#include "browser/kernelfiles/fsutil.h"

namespace wrenmoor::browser {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCookieExport = "lk_cookie.txt";

const base::Error& ErrCookieExportNotRegular() {
  static const base::Error err = LarkspireProfileEntryRefusal("Larkspire Cookie 导出文件必须是普通文件");
  return err;
}

const base::Error& ErrCookieExportUpdated() {
  static const base::Error err = base::Error::New("当前运行已更新 Larkspire Cookie 导出文件，拒绝删除");
  return err;
}

const base::Error& ErrExitedBeforeCleanup() {
  static const base::Error err = base::Error::New("Larkspire 在清理旧 Cookie 导出文件前已退出");
  return err;
}

// Read-only, no final link followed, and no wait on a FIFO left in place
// of the file.
constexpr int kExamineFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

base::Time ModificationTime(const struct stat& st) { return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

bool StillTheOldExport(const std::optional<struct stat>& previous, const struct stat& now, const base::Time& start) {
  return previous && kernelfiles::SameFile(*previous, now) && ModificationTime(now) < start;
}

bool Running(const LarkspireProcessRecord& record) {
  return ObserveLarkspireProcess(record) == LarkspireProcessState::kRunning;
}

}  // namespace

base::Error SecureLarkspireExportFile(const fs::path& profile_dir, std::string_view name) {
  base::UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return base::Errorf("打开 Larkspire 环境目录以保护导出文件: %w", base::PathError("open", profile_dir, errno));
  }
  if (::fchmod(dir.get(), 0700) != 0) {
    return base::Errorf("设置 Larkspire 环境目录权限: %w", base::PathError("chmod", profile_dir, errno));
  }
  const std::string file_name(name);
  const base::Error not_regular =
      LarkspireProfileEntryRefusal(base::Sprintf("Larkspire 导出文件 %s 必须是普通文件", file_name));
  base::UniqueFd file(::openat(dir.get(), file_name.c_str(), kExamineFlags));
  if (!file.valid()) {
    if (errno == ENOENT) return base::kOk;
    if (errno == ELOOP) return not_regular;  // a symbolic link in its place
    return base::Errorf("打开 Larkspire 导出文件 %s: %w", file_name, base::PathError("open", file_name, errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return base::Errorf("检查 Larkspire 导出文件 %s: %w", file_name, base::PathError("stat", file_name, errno));
  }
  if (!S_ISREG(st.st_mode)) return not_regular;
  if (::fchmod(file.get(), 0600) != 0) {
    return base::Errorf("设置 Larkspire 导出文件 %s 权限: %w", file_name, base::PathError("chmod", file_name, errno));
  }
  return base::kOk;
}

base::Result<std::optional<struct stat>> InspectLarkspireCookieExport(const fs::path& profile_dir) {
  auto examined = kernelfiles::Lstat(profile_dir / kCookieExport);
  if (!examined) {
    if (examined.error().Is(base::ErrNotExist)) return std::optional<struct stat>{};
    return base::Fail(examined.error());
  }
  if (!S_ISREG(examined->st_mode)) return base::Fail(ErrCookieExportNotRegular());
  return std::optional<struct stat>(*examined);
}

base::Error RemoveLarkspireCookieExport(const std::optional<struct stat>& previous,
                                        const LarkspireProcessRecord& record) {
  if (!Running(record)) return ErrExitedBeforeCleanup();
  const fs::path profile_dir(record.profile_dir);
  base::UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::PathError("open", profile_dir, errno);
  const std::string name(kCookieExport);
  base::UniqueFd file(::openat(dir.get(), name.c_str(), kExamineFlags));
  if (!file.valid()) {
    if (errno == ENOENT) return base::kOk;
    return base::PathError("open", profile_dir / name, errno);
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto opened, kernelfiles::Fstat(file.get(), profile_dir / name));
  if (!S_ISREG(opened.st_mode)) return ErrCookieExportNotRegular();
  if (!StillTheOldExport(previous, opened, record.started_at)) return ErrCookieExportUpdated();

  if (!Running(record)) return ErrExitedBeforeCleanup();
  WRENMOOR_ASSIGN_OR_RETURN(auto again, kernelfiles::Fstat(file.get(), profile_dir / name));
  if (!StillTheOldExport(previous, again, record.started_at)) return ErrCookieExportUpdated();
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return base::PathError("remove", profile_dir / name, errno);
  return base::kOk;
}

base::Result<bool> CheckLarkspireCookieReplacementPath(const ConfinedDir& dir, std::string_view rel) {
  static const base::Error not_plain = base::Error::New("Cookie 数据路径必须是实际目录和普通文件");
  const fs::path whole(rel);
  fs::path level;
  const auto last = std::prev(whole.end());
  for (auto it = whole.begin(); it != whole.end(); ++it) {
    level /= *it;
    auto examined = dir.Lstat(level);
    if (!examined) {
      if (examined.error().Is(base::ErrNotExist)) return false;
      return base::Fail(examined.error());
    }
    const bool final_level = it == last;
    if (S_ISLNK(examined->st_mode) || (!final_level && !S_ISDIR(examined->st_mode)) ||
        (final_level && !S_ISREG(examined->st_mode))) {
      return base::Fail(not_plain);
    }
  }
  return true;
}

base::Result<LarkspireCookieReplacement> PrepareLarkspireCookieReplacement(const fs::path& profile_dir) {
  LarkspireCookieReplacement replacement;
  WRENMOOR_ASSIGN_OR_RETURN(replacement.dir_, OpenLarkspireProfileHandle(profile_dir));
  replacement.backup_ = NewLarkspireBackupPath("cookie-backups");
  std::vector<fs::path> existing;
  for (std::string_view rel : kLarkspireCookieStorePaths) {
    WRENMOOR_ASSIGN_OR_RETURN(bool exists, CheckLarkspireCookieReplacementPath(replacement.dir_, rel));
    if (exists) existing.emplace_back(rel);
  }
  if (existing.empty()) {
    replacement.prepared_ = true;
    return replacement;
  }
  if (auto err = MakeLarkspireDataBackupDirectory(replacement.dir_, replacement.backup_)) return base::Fail(err);
  for (const auto& rel : existing) {
    if (auto err = MoveIntoLarkspireBackup(replacement.dir_, rel, replacement.backup_ / rel)) {
      return base::Fail(base::Join({err, replacement.Finish(false)}));
    }
    replacement.moved_.push_back(rel);
  }
  replacement.prepared_ = true;
  return replacement;
}

base::Error LarkspireCookieReplacement::Finish(bool started) {
  if (!dir_.valid()) return base::kOk;
  if (started) {
    dir_.Close();
    return base::kOk;
  }
  std::vector<base::Error> errors;
  if (prepared_) {
    for (std::string_view rel : kLarkspireCookieStorePaths) {
      auto exists = CheckLarkspireCookieReplacementPath(dir_, rel);
      if (!exists) {
        errors.push_back(exists.error());
        continue;
      }
      if (!*exists) continue;
      const fs::path aside = backup_ / (std::string(rel) + ".failed");
      if (auto err = MakeLarkspireDataBackupDirectory(dir_, aside.parent_path())) {
        errors.push_back(err);
      } else if (auto moved = dir_.Rename(rel, aside)) {
        errors.push_back(base::Errorf("保留未完成的 Cookie 数据: %w", moved));
      }
    }
  }
  PutBackFromLarkspireBackup(
      dir_, backup_, moved_,
      [](const fs::path&) { return base::Error::New("Cookie 回滚目标被占用，原数据保留在备份中"); },
      [](const base::Error& err) { return base::Errorf("恢复原 Cookie 数据: %w", err); }, errors);
  dir_.Close();
  return base::Join(std::move(errors));
}

}  // namespace wrenmoor::browser
