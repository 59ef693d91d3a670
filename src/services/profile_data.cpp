#include "services/profile_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/guard_files.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/runtime_record.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool IsKernelLockEntry(std::string_view name) {
  return std::find(kKernelLockEntryNames.begin(), kKernelLockEntryNames.end(), name) != kKernelLockEntryNames.end();
}

std::string Child(const std::string& rel_dir, std::string_view name) {
  if (rel_dir.empty()) return std::string(name);
  std::string rel = rel_dir;
  rel += '/';
  rel += name;
  return rel;
}

base::Error ChangedDuringWalk(std::string_view rel) { return base::Errorf("环境数据在读取期间发生变化：%s", rel); }

// The entry names of the open directory, in byte order.
base::Result<std::vector<std::string>> ListNames(int dir_fd, const std::string& rel) {
  base::UniqueFd own(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return base::Fail(base::PathError("open", rel.empty() ? "." : rel, errno));
  const auto dir = browser::ConfinedDir::Adopt(std::move(own), rel);
  WRENMOOR_ASSIGN_OR_RETURN(auto names, dir.List("."));
  std::sort(names.begin(), names.end());
  return names;
}

base::Error WalkDirectory(int dir_fd, const std::string& rel_dir, const WalkVisit& visit) {
  WRENMOOR_ASSIGN_OR_RETURN(auto names, ListNames(dir_fd, rel_dir));
  for (const auto& name : names) {
    const std::string rel = Child(rel_dir, name);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::PathError("lstat", rel, errno);
    WRENMOOR_ASSIGN_OR_RETURN(WalkStep step, visit(WalkEntry{rel, name, dir_fd, st}));
    if (!S_ISDIR(st.st_mode) || step == WalkStep::kSkipDirectory) continue;
    base::UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return base::PathError("open", rel, errno);
    struct stat opened {};
    if (::fstat(child.get(), &opened) != 0) return base::PathError("stat", rel, errno);
    if (!SameFile(opened, st)) return ChangedDuringWalk(rel);
    if (auto err = WalkDirectory(child.get(), rel, visit)) return err;
  }
  return {};
}

// The directory at `path` as a handle, not following a final link.
base::Result<base::UniqueFd> OpenDirectoryHandle(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

// Copies the regular file `entry` into the new file `rel` below the
// destination handle.
base::Error CopyRegularFile(const WalkEntry& entry, int destination_fd) {
  base::UniqueFd source(
      ::openat(entry.parent_fd, std::string(entry.name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source.valid()) return base::PathError("open", entry.rel, errno);
  struct stat opened {};
  if (::fstat(source.get(), &opened) != 0) return base::PathError("stat", entry.rel, errno);
  if (!S_ISREG(opened.st_mode) || !SameFile(opened, entry.st)) return ChangedDuringWalk(entry.rel);
  WRENMOOR_ASSIGN_OR_RETURN(
      auto target, base::OpenBeneath(destination_fd, entry.rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  base::Error copy_error;
  if (::fchmod(target.get(), 0600) != 0) copy_error = base::PathError("chmod", entry.rel, errno);
  char buffer[1 << 16];
  while (!copy_error) {
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_error = base::PathError("read", entry.rel, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(target.get(), buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_error = base::PathError("write", entry.rel, errno);
        break;
      }
      written += w;
    }
  }
  base::Error target_close;
  if (::close(target.release()) != 0) target_close = base::PathError("close", entry.rel, errno);
  base::Error source_close;
  if (::close(source.release()) != 0) source_close = base::PathError("close", entry.rel, errno);
  if (copy_error) return copy_error;
  if (target_close) return target_close;
  return source_close;
}

}  // namespace

base::Error WalkBeneath(int root_fd, const WalkVisit& visit) { return WalkDirectory(root_fd, "", visit); }

base::Result<ProfileDataSizes> MeasureProfileData(const fs::path& dir) {
  WRENMOOR_ASSIGN_OR_RETURN(auto root, OpenDirectoryHandle(dir));
  ProfileDataSizes sizes;
  auto err = WalkBeneath(root.get(), [&](const WalkEntry& entry) -> base::Result<WalkStep> {
    if (!S_ISREG(entry.st.st_mode)) return WalkStep::kContinue;
    sizes.total_bytes += entry.st.st_size;
    for (std::string_view cache : kProfileCacheDirectories) {
      if (entry.rel.size() > cache.size() && entry.rel.starts_with(cache) && entry.rel[cache.size()] == '/') {
        sizes.cache_bytes += entry.st.st_size;
        break;
      }
    }
    return WalkStep::kContinue;
  });
  if (err) return base::Fail(err);
  return sizes;
}

base::Error CheckCachePath(const fs::path& dir, std::string_view cache_rel) {
  WRENMOOR_ASSIGN_OR_RETURN(auto current, OpenDirectoryHandle(dir));
  std::string rel;
  for (std::string_view component : base::Split(cache_rel, "/")) {
    rel = Child(rel, component);
    const std::string name(component);
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return base::PathError("lstat", rel, errno);
    }
    if (S_ISLNK(st.st_mode)) return browser::LarkspireProfileEntryRefusal("缓存路径包含符号链接");
    if (!S_ISDIR(st.st_mode)) return {};  // a file where a cache directory would be: nothing below it
    base::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return base::PathError("open", rel, errno);
    struct stat opened {};
    if (::fstat(next.get(), &opened) != 0) return base::PathError("stat", rel, errno);
    if (!SameFile(opened, st)) return ChangedDuringWalk(rel);
    current = std::move(next);
  }
  return WalkBeneath(current.get(), [](const WalkEntry& entry) -> base::Result<WalkStep> {
    if (S_ISLNK(entry.st.st_mode)) return base::Fail(base::Error::New("缓存目录包含符号链接"));
    return WalkStep::kContinue;
  });
}

base::Error CopyProfileDataDirectory(const fs::path& source, const fs::path& destination) {
  if (::mkdir(destination.c_str(), 0700) != 0) return base::PathError("mkdir", destination, errno);
  WRENMOOR_ASSIGN_OR_RETURN(auto target, OpenDirectoryHandle(destination));
  if (::fchmod(target.get(), 0700) != 0) return base::PathError("chmod", destination, errno);
  WRENMOOR_ASSIGN_OR_RETURN(auto root, OpenDirectoryHandle(source));
  return WalkBeneath(root.get(), [&](const WalkEntry& entry) -> base::Result<WalkStep> {
    const mode_t type = entry.st.st_mode & S_IFMT;
    if (type == S_IFLNK) {
      if (IsKernelLockEntry(entry.name)) return WalkStep::kContinue;
      return base::Fail(base::Errorf("环境数据包含符号链接：%s", entry.rel));
    }
    if (IsKernelLockEntry(entry.name)) return WalkStep::kSkipDirectory;
    if (type == S_IFDIR) {
      WRENMOOR_ASSIGN_OR_RETURN(
          auto parent, base::OpenBeneath(target.get(), fs::path(entry.rel).parent_path(), O_RDONLY | O_DIRECTORY));
      if (::mkdirat(parent.get(), std::string(entry.name).c_str(), 0700) != 0) {
        return base::Fail(base::PathError("mkdir", entry.rel, errno));
      }
      return WalkStep::kContinue;
    }
    if (type != S_IFREG) return base::Fail(base::Errorf("环境数据包含特殊文件：%s", entry.rel));
    if (auto err = CopyRegularFile(entry, target.get())) return base::Fail(err);
    return WalkStep::kContinue;
  });
}

base::Result<ProfileDataLocation> BrowserService::ProfileDataTarget(std::string_view profile_id) {
  if (!ValidLarkspireProfileID(profile_id)) return base::Fail(base::Error::New("无效的环境 ID"));
  auto profile = db::Profiles(database_).GetProfile(profile_id);
  if (!profile.has_value()) return base::Fail(base::Errorf("读取环境：%w", profile.error()));
  if (!*profile) return base::Fail(db::ErrNotFound);
  if ((*profile)->kernel_family != chromium::kKernelLarkspire) {
    return base::Fail(base::Error::New("仅支持 Larkspire 环境"));
  }
  fs::path dir = LarkspireProfileDirectory(data_dir_, profile_id);
  if (auto err = CheckProfileDataDirectory(dir.parent_path()); err && !err.Is(base::ErrNotExist)) {
    return base::Fail(base::Errorf("环境数据根目录不可用：%w", err));
  }
  if (auto err = CheckProfileDataDirectory(dir); err && !err.Is(base::ErrNotExist)) {
    return base::Fail(base::Errorf("环境数据目录不可用：%w", err));
  }
  return ProfileDataLocation{std::move(**profile), std::move(dir)};
}

}  // namespace wrenmoor::services
