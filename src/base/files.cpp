/*
 * Wraps Linux file calls so that failures come back as Error or Result values, with PathError
 * turning errno into text plus a sentinel for Is(). Writes go to a temporary file that is synced
 * and then renamed over the target. Opens below a root use openat2 and can fall back to a walk,
 * one name at a time. Listing and tree removal work on open directory handles. Trashing picks a
 * trash on the item's file system, reserves a name with an info file, then renames the item.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/random.h"
#include "base/strings.h"

namespace wrenmoor::base {

namespace fs = std::filesystem;

// Matched with Is(), by identity. PathError keeps the system's wording, so EEXIST reads "file
// exists" and still matches ErrExist.
const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrPermission = Error::New("permission denied");
const Error ErrSymlink = Error::New("refusing to write through a symbolic link");
const Error ErrOutsideRoot = Error::New("path escapes its root directory");
const Error ErrLocked = Error::New("file is locked by another process");
const Error ErrNoSpace = Error::New("no space left on device");

std::string ErrnoReason(int errnum) {
  const char* d = strerrordesc_np(errnum);
  std::string s = d ? d : ("errno " + std::to_string(errnum));
  // Lowers an initial capital unless a second capital follows, so "Permission denied" becomes
  // "permission denied" and a leading acronym keeps its case. In ASCII 'P' is 80 and 'p' is 112.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 32;
  return s;
}

namespace {

std::string Reason(int errnum) { return ErrnoReason(errnum); }

Error Sentinel(std::string text, const Error& sentinel) { return Error::Wrapping(std::move(text), {sentinel}); }

Error SymlinkRefused(std::string_view op, const fs::path& path) {
  return Sentinel(std::string(op) + " " + path.string() + ": " + ErrSymlink.message(), ErrSymlink);
}

Error OutsideRoot(const fs::path& path) {
  return Sentinel("open " + path.string() + ": " + ErrOutsideRoot.message(), ErrOutsideRoot);
}

// write() may take fewer bytes than asked: if 4 of 10 go out, the next call offers the remaining
// 6. Empty data makes no call and succeeds.
Error WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Splits a relative path into its names, refusing absolute paths and "..".
Result<std::vector<std::string>> Components(const fs::path& relative) {
  if (relative.is_absolute()) return Fail(OutsideRoot(relative));
  std::vector<std::string> parts;
  for (const auto& p : relative) {
    std::string s = p.string();
    // A trailing slash yields an empty name, so "a/./b/" gives a and b. Both "" and "." give no
    // names, which means the root itself.
    if (s.empty() || s == ".") continue;
    if (s == "..") return Fail(OutsideRoot(relative));
    parts.push_back(std::move(s));
  }
  return parts;
}

// Tells a link from other causes of a failed open. The lookup can overwrite errno, so callers save
// theirs first; a failed lookup counts as no link.
bool IsSymlinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Error PathError(std::string_view op, const fs::path& path, int errnum) {
  std::string text = std::string(op) + " " + path.string() + ": " + Reason(errnum);
  // An errno without a sentinel below still gives the text and an ErrnoDetail.
  std::vector<Error> causes;
  if (errnum == ENOENT) causes.push_back(ErrNotExist);
  if (errnum == EEXIST || errnum == ENOTEMPTY) causes.push_back(ErrExist);
  if (errnum == EACCES || errnum == EPERM) causes.push_back(ErrPermission);
  if (errnum == ELOOP) causes.push_back(ErrSymlink);
  if (errnum == EWOULDBLOCK) causes.push_back(ErrLocked);
  if (errnum == ENOSPC || errnum == EDQUOT) causes.push_back(ErrNoSpace);
  return Error::Wrapping(std::move(text), std::move(causes), std::make_shared<ErrnoDetail>(errnum));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// The old descriptor is closed first, so `fd` must not be the one already held. With nothing held,
// no close() runs and errno is left alone.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Missing parents are made first, by recursion that ends at an existing parent, a path without a
// parent, or the root, whose parent is itself. The umask may clear bits of `mode`.
Error MakeDirs(const fs::path& dir, unsigned mode) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return SymlinkRefused("mkdir", dir);
    if (!S_ISDIR(st.st_mode)) return PathError("mkdir", dir, ENOTDIR);
    return {};
  }
  if (errno != ENOENT) return PathError("mkdir", dir, errno);
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    // Parents may be reached through links the user set up; only the
    // directories this call creates must not be links.
    struct stat pst {};
    // stat() follows links, so a link to a directory is accepted as parent. A dangling link fails
    // here and is refused by the recursive call's lstat().
    if (::stat(parent.c_str(), &pst) != 0) {
      if (auto err = MakeDirs(parent, mode)) return err;
    } else if (!S_ISDIR(pst.st_mode)) {
      return PathError("mkdir", parent, ENOTDIR);
    }
  }
  // Another process may have created the name since the first lstat(), so EEXIST is let through
  // and the second lstat() decides.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  if (::lstat(dir.c_str(), &st) != 0) return PathError("mkdir", dir, errno);
  if (S_ISLNK(st.st_mode)) return SymlinkRefused("mkdir", dir);
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", dir, ENOTDIR);
  return {};
}

Error WriteFileAtomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return SymlinkRefused("write", path);
    if (S_ISDIR(st.st_mode)) return PathError("write", path, EISDIR);
  } else if (errno != ENOENT) {
    return PathError("write", path, errno);
  }
  const fs::path name = path.filename();
  if (name.empty()) return PathError("write", path, EISDIR);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Kept open so that the create, rename, cleanup and final sync act on the same directory, even
  // if its path changes meanwhile.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.valid()) return PathError("open", dir, errno);

  std::string temp_name;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    temp_name = "." + name.string() + ".tmp-" + RandomHex(6);
    // fd is empty here, so reset() closes nothing and errno still holds the result of openat().
    fd.reset(
        ::openat(dirfd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd.valid() && errno != EEXIST) return PathError("create", dir / temp_name, errno);
  }
  if (!fd.valid()) return PathError("create", dir / temp_name, EEXIST);
  const fs::path temp_path = dir / temp_name;
  // Callers build the error before this runs, so the cleanup cannot disturb its errno. The target
  // has not been touched at this point.
  auto fail = [&](Error err) {
    fd.reset();
    ::unlinkat(dirfd.get(), temp_name.c_str(), 0);
    return err;
  };
  if (auto err = WriteAll(fd.get(), data, temp_path)) return fail(err);
  // openat() applied the umask to the mode; fchmod() sets it exactly.
  if (::fchmod(fd.get(), options.mode) != 0) return fail(PathError("chmod", temp_path, errno));
  // The data must be on disk before the rename, or a crash could leave the target name with
  // incomplete content.
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", temp_path, errno));
  // Ownership is given up first, so neither fail() nor the destructor closes the same number
  // again.
  if (::close(fd.release()) != 0) return fail(PathError("close", temp_path, errno));
  if (options.before_rename) {
    if (auto err = options.before_rename(temp_path)) return fail(err);
  }
  if (::renameat(dirfd.get(), temp_name.c_str(), dirfd.get(), name.c_str()) != 0) {
    return fail(PathError("rename", temp_path, errno));
  }
  // Makes the rename itself durable. EINVAL means the file system cannot sync a directory. Other
  // failures are reported although the new content is already in place.
  if (::fsync(dirfd.get()) != 0 && errno != EINVAL) return PathError("sync", dir, errno);
  return {};
}

Result<std::string> ReadFile(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  std::string out;
  // The size only saves reallocations. The limit is enforced on the bytes read, since a file can
  // grow or report size 0 and still have content.
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= max_bytes) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return Fail(PathError("read", path, EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> ReadAtMost(int fd, std::size_t limit, std::size_t size_hint, const fs::path& path) {
  // The extra byte lets a file of exactly the hinted size reach its end without growing the
  // buffer. With limit 10 and hint 4 the buffer goes from 5 to 10 to 11 bytes; a longer file fills
  // all 11, which ends the loop and shows the caller 11 > 10.
  std::string out(std::min(size_hint, limit) + 1, '\0');
  std::size_t filled = 0;
  while (filled <= limit) {
    if (filled == out.size()) out.resize(std::min(limit + 1, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

namespace detail {

// Opens one name per step: for "a/b/c", a from the root, b from a, then c from b with the caller's
// flags. O_NOFOLLOW thus covers each name.
Result<UniqueFd> OpenBeneathByWalk(int root_fd, const fs::path& relative, int flags, unsigned mode) {
  WRENMOOR_ASSIGN_OR_RETURN(const auto parts, Components(relative));
  if (parts.empty()) {
    UniqueFd fd(::openat(root_fd, ".", flags | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(PathError("open", relative, errno));
    return fd;
  }
  int cur = root_fd;
  UniqueFd held;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    UniqueFd next(::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A link and a plain file can both give ENOTDIR here, so the name is looked up to tell them
      // apart, with errno saved before.
      int e = errno;
      if ((e == ENOTDIR || e == ELOOP) && IsSymlinkAt(cur, name)) return Fail(SymlinkRefused("open", relative));
      return Fail(PathError("open", relative, e));
    }
    // The previous directory closes only after the next is open. root_fd never enters `held` and
    // stays the caller's.
    held = std::move(next);
    cur = held.get();
  }
  const std::string& last = parts.back();
  UniqueFd fd(::openat(cur, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    int e = errno;
    // O_NOFOLLOW reports a link as ELOOP, but O_EXCL can give EEXIST and O_DIRECTORY ENOTDIR, so
    // those two need the lookup.
    if (e == ELOOP || ((e == EEXIST || e == ENOTDIR) && IsSymlinkAt(cur, last))) {
      return Fail(SymlinkRefused("open", relative));
    }
    return Fail(PathError("open", relative, e));
  }
  return fd;
}

}  // namespace detail

Result<UniqueFd> OpenBeneath(int root_fd, const fs::path& relative, int flags, unsigned mode) {
  // Absolute names and ".." are refused before the kernel sees them.
  if (auto parts = Components(relative); !parts) return Fail(parts.error());
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE includes the O_DIRECTORY bit: test all of its bits, or every
  // directory open would carry a mode and be refused.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string rel = relative.empty() ? "." : relative.string();
  long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  int e = errno;
  // ENOSYS means a kernel without openat2(). EPERM can also come from a system call filter, so the
  // walk gets to decide.
  if (e == ENOSYS || e == EPERM) return detail::OpenBeneathByWalk(root_fd, relative, flags, mode);
  if (e == ELOOP) return Fail(SymlinkRefused("open", relative));
  if (e == EXDEV) return Fail(OutsideRoot(relative));
  if (e == EEXIST && (flags & O_CREAT)) {
    // O_EXCL on an existing name; report a planted link as such.
    auto walked = detail::OpenBeneathByWalk(root_fd, relative, flags, mode);
    if (!walked && walked.error().Is(ErrSymlink)) return walked;
  }
  return Fail(PathError("open", relative, e));
}

Result<UniqueFd> OpenBeneath(const fs::path& root, const fs::path& relative, int flags, unsigned mode) {
  // The root itself may be reached through links. Closing its handle on return does not affect the
  // descriptor opened from it.
  UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd.valid()) return Fail(PathError("open", root, errno));
  return OpenBeneath(rootfd.get(), relative, flags, mode);
}

// The handle must be open for reading; one opened with O_PATH fails at the lseek().
Error ForEachDirEntry(int dir_fd, const fs::path& shown, std::string_view op,
                      const std::function<bool(std::string_view name, unsigned char type)>& each) {
  // getdents64 on the caller's handle rather than a DIR stream: nothing to
  // take over, allocate or close, and the handle stays usable for *at calls.
  if (::lseek(dir_fd, 0, SEEK_SET) != 0) return PathError(op, shown, errno);
  alignas(struct dirent64) char buffer[8192];
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError(op, shown, errno);
    }
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Steps past the record before the `continue` below, or "." would be read forever.
      at += entry->d_reclen;
      // Points into the buffer, which the next read overwrites, so `each` must copy names it
      // keeps.
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!each(name, entry->d_type)) return {};
    }
  }
}

Result<bool> DirHasEntries(int dir_fd, const fs::path& shown, std::string_view op) {
  bool any = false;
  auto found = [&](std::string_view, unsigned char) {
    any = true;
    return false;
  };
  if (Error err = ForEachDirEntry(dir_fd, shown, op, found)) return Fail(err);
  return any;
}

Error RemoveTreeAt(int dir_fd, const std::string& name, const fs::path& shown) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("lstat", shown, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return PathError("remove", shown, errno);
    return {};
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", shown, errno);
  struct stat opened {};
  // The name may have been replaced between fstatat() and openat(); equal device and inode numbers
  // show it is still the same directory.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return Error::New("remove " + shown.string() + ": the directory changed while it was removed");
  }
  // Names are gathered before anything is removed, because deleting during a listing can make it
  // skip entries.
  std::vector<std::string> names;
  auto collect = [&](std::string_view child, unsigned char) {
    names.emplace_back(child);
    return true;
  };
  if (Error err = ForEachDirEntry(fd.get(), shown, "readdir", collect)) return err;
  for (const std::string& child : names) {
    // The child is looked up through the open handle, while `shown` only serves error text. The
    // first failure stops the walk, and entries already removed stay removed.
    if (Error err = RemoveTreeAt(fd.get(), child, shown / child)) return err;
  }
  fd.reset();
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return PathError("remove", shown, errno);
  return {};
}

Error RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  const std::string op = "rename " + from.string();
  if (e == EINVAL || e == ENOSYS) {
    // No RENAME_NOREPLACE on this file system: link() refuses an existing
    // name just as well, for files.
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // Both names exist between link() and unlink(), and a failed unlink() leaves both.
      // Directories cannot be hard-linked and keep the first error.
      if (::link(from.c_str(), to.c_str()) != 0) return PathError(op, to, errno);
      if (::unlink(from.c_str()) != 0) return PathError("remove", from, errno);
      return {};
    }
  }
  return PathError(op, to, e);
}

Result<FileLock> FileLock::TryLock(const fs::path& path, Mode mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.valid()) {
    if (errno == ELOOP) return Fail(SymlinkRefused("lock", path));
    return Fail(PathError("lock", path, errno));
  }
  // LOCK_NB turns waiting into EWOULDBLOCK, which PathError maps to ErrLocked. The lock belongs to
  // this open file, so a second exclusive TryLock() in the same process conflicts too.
  int op = (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd.get(), op) != 0) {
    if (errno == EINTR) continue;
    return Fail(PathError("lock", path, errno));
  }
  FileLock lock;
  lock.fd_ = std::move(fd);
  lock.path_ = path;
  return lock;
}

void FileLock::Unlock() {
  // An explicit unlock works even if a forked child still shares the open file; closing alone
  // would not release it then.
  if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

fs::path UserDataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    struct passwd pw {};
    struct passwd* out = nullptr;
    // Holds the strings that pw points to, so pw_dir is copied into h before it goes.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) h = out->pw_dir;
  }
  if (h.empty()) h = "/";
  return fs::path(h) / ".local" / "share";
}

fs::path AppSupportDir() { return UserDataHome() / "Wrenmoor"; }

namespace {

// The Path line of a trash info file: a URI-style escaped path.
std::string TrashInfoPath(const std::string& path) {
  std::string out;
  AppendPercentEncoded(out, path, "-._~/");
  return out;
}

std::string LocalDeletionDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// An item to trash: its clean absolute path and its link status.
struct TrashedItem {
  fs::path path;
  struct stat status {};
};

Result<TrashedItem> TrashItem(const fs::path& path) {
  std::error_code ec;
  // Cleaned as text only: "/a/b/../c/" becomes "/a/c/" even if b is a link.
  TrashedItem item{fs::absolute(path, ec).lexically_normal()};
  if (ec) return Fail(PathError("trash", path, ec.value()));
  // A trailing slash leaves no file name, so "/a/c/" becomes "/a/c"; with the slash, lstat() would
  // follow a link.
  if (!item.path.has_filename()) item.path = item.path.parent_path();
  if (::lstat(item.path.c_str(), &item.status) != 0) return Fail(PathError("trash", path, errno));
  return item;
}

}  // namespace

Result<fs::path> MoveToTrashAt(const fs::path& path, const fs::path& trash_dir) {
  auto item = TrashItem(path);
  if (!item) return Fail(item.error());
  const fs::path& abs = item->path;
  const fs::path files = trash_dir / "files";
  const fs::path info = trash_dir / "info";
  if (auto err = MakeDirs(files)) return Fail(err);
  if (auto err = MakeDirs(info)) return Fail(err);

  const std::string base = abs.filename().string();
  const std::string content =
      "[Trash Info]\nPath=" + TrashInfoPath(abs.string()) + "\nDeletionDate=" + LocalDeletionDate() + "\n";
  for (int n = 1; n < 10000; ++n) {
    // A second "a.txt" becomes "a.txt.2", and numbers run up to 9999.
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const fs::path info_path = info / (name + ".trashinfo");
    // The info file is created first and exclusively: it reserves the name.
    UniqueFd fd(::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return Fail(PathError("trash", info_path, errno));
    }
    auto drop_info = [&](Error err) {
      fd.reset();
      ::unlink(info_path.c_str());
      return Fail(err);
    };
    if (auto err = WriteAll(fd.get(), content, info_path)) return drop_info(err);
    // Written and synced before the move, so the record of origin is there before the item is.
    if (::fsync(fd.get()) != 0) return drop_info(PathError("sync", info_path, errno));
    fd.reset();
    const fs::path target = files / name;
    if (auto err = RenameNoReplace(abs, target)) {
      // files/ can hold an entry that has no info file; the reservation is dropped and the next
      // number tried.
      if (err.Is(ErrExist)) {
        ::unlink(info_path.c_str());
        continue;
      }
      ::unlink(info_path.c_str());
      return Fail(err);
    }
    return target;
  }
  return Fail(PathError("trash", path, EEXIST));
}

Result<fs::path> TrashDirectoryFor(const fs::path& path) {
  auto found = TrashItem(path);
  if (!found) return Fail(found.error());
  const fs::path& abs = found->path;
  const struct stat& item = found->status;

  const fs::path home = UserDataHome() / "Trash";
  // The home trash may not exist yet, so its nearest existing parent shows which file system it
  // would be on. Only that first hit counts.
  for (fs::path probe = home;; probe = probe.parent_path()) {
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0) {
      if (st.st_dev == item.st_dev) return home;
      break;
    }
    if (probe == probe.parent_path()) break;
  }

  // The top directory of the item's mount: the last parent on its device.
  fs::path top = abs.parent_path();
  // For /mnt/disk/docs/a with a mount at /mnt/disk, top goes from /mnt/disk/docs to /mnt/disk and
  // stops, because /mnt has another device number.
  while (top != top.parent_path()) {
    struct stat st {};
    if (::lstat(top.parent_path().c_str(), &st) != 0 || st.st_dev != item.st_dev) break;
    top = top.parent_path();
  }
  const fs::path trash = top / (".Trash-" + std::to_string(::getuid()));
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", trash, errno));
  struct stat st {};
  if (::lstat(trash.c_str(), &st) != 0) return Fail(PathError("trash", trash, errno));
  if (S_ISLNK(st.st_mode)) return Fail(PathError("trash", trash, ELOOP));
  // mkdir() may have met an existing entry, so its type, owner and device are checked. On another
  // device the later rename would fail.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || st.st_dev != item.st_dev) {
    return Fail(PathError("trash", trash, EPERM));
  }
  return trash;
}

Result<fs::path> MoveToTrash(const fs::path& path) {
  auto trash = TrashDirectoryFor(path);
  if (!trash) return Fail(trash.error());
  return MoveToTrashAt(path, *trash);
}

}  // namespace wrenmoor::base
