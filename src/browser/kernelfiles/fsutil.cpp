#include "browser/kernelfiles/fsutil.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace wrenmoor::browser::kernelfiles {

namespace fs = std::filesystem;

base::Result<struct stat> Lstat(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  return st;
}

base::Result<struct stat> Stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return st;
}

base::Result<struct stat> Fstat(int fd, const fs::path& name_for_errors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", name_for_errors, errno));
  return st;
}

base::Result<struct stat> LstatAt(int dir_fd, const fs::path& name) {
  const fs::path parent = name.parent_path();
  if (parent.empty()) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::PathError("lstat", name, errno));
    }
    return st;
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto dir, base::OpenBeneath(dir_fd, parent, O_RDONLY | O_DIRECTORY));
  struct stat st {};
  if (::fstatat(dir.get(), name.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", name, errno));
  }
  return st;
}

base::Result<struct stat> StatBeneath(int dir_fd, const fs::path& name) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
  base::UniqueFd file;
  if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) {
    WRENMOOR_ASSIGN_OR_RETURN(file, base::OpenBeneath(dir_fd, name, O_PATH));  // stricter: no links at all
  } else if (fd < 0) {
    return base::Fail(base::PathError("stat", name, errno == EXDEV ? ELOOP : errno));
  } else {
    file.reset(static_cast<int>(fd));
  }
  return Fstat(file.get(), name);
}

base::Result<fs::path> EvalSymlinks(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::Fail(base::PathError("lstat", path, ec.value()));
  return resolved;
}

bool SameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameUnchangedFile(const struct stat& a, const struct stat& b) noexcept {
  return SameFile(a, b) && a.st_size == b.st_size && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

namespace {

std::function<void(const fs::path&)>& BeforeOpenHook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

base::Result<base::UniqueFd> CheckHandle(base::UniqueFd fd, const struct stat& expected, const base::Error& changed) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !SameFile(st, expected)) return base::Fail(changed);
  return fd;
}

}  // namespace

void SetBeforeOpenHook(std::function<void(const fs::path& name)> hook) { BeforeOpenHook() = std::move(hook); }

void BeforeOpen(const fs::path& name) {
  if (const auto& hook = BeforeOpenHook()) hook(name);
}

base::Result<base::UniqueFd> OpenDirHandleChecked(const fs::path& path, const struct stat& expected,
                                                  const base::Error& changed) {
  BeforeOpen(path);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  return CheckHandle(std::move(fd), expected, changed);
}

base::Result<base::UniqueFd> OpenDirHandleAtChecked(int dir_fd, const fs::path& name, const struct stat& expected,
                                                    const base::Error& changed) {
  BeforeOpen(name);
  WRENMOOR_ASSIGN_OR_RETURN(auto fd, base::OpenBeneath(dir_fd, name, O_RDONLY | O_DIRECTORY));
  return CheckHandle(std::move(fd), expected, changed);
}

}  // namespace wrenmoor::browser::kernelfiles
