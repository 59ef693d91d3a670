// Safe file handling shared by every module:
//   - directories are created 0700 and files 0600;
//   - a file is replaced by writing a temporary file beside it, syncing it
//     and renaming it into place, then syncing the directory;
//   - a symbolic link is refused wherever the program writes;
//   - files under a root directory are opened without leaving the root
//     (no "..", no absolute paths, no symbolic links on the way);
//   - user data goes to the freedesktop trash instead of being deleted.
// Failures carry the text "<op> <path>: <reason>" and are recognisable with
// Is(ErrNotExist), Is(ErrExist), Is(ErrSymlink), Is(ErrLocked), ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::base {

extern const Error ErrNotExist;     // "file does not exist"
extern const Error ErrExist;        // "file already exists"
extern const Error ErrPermission;   // "permission denied"
extern const Error ErrSymlink;      // "refusing to write through a symbolic link"
extern const Error ErrOutsideRoot;  // "path escapes its root directory"
extern const Error ErrLocked;       // "file is locked by another process"
extern const Error ErrNoSpace;      // "no space left on device": the disk (or the quota) is full

inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;

// The errno of a failed system call, recovered with err.As<ErrnoDetail>().
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : errnum(e) {}
  int errnum;
};

// The text of an errno value as Go prints it ("permission denied").
std::string ErrnoReason(int errnum);

// "<op> <path>: <reason>" for a failed call with `errnum`; ENOENT, EEXIST,
// EACCES/EPERM and ELOOP also make the result Is() the matching sentinel.
Error PathError(std::string_view op, const std::filesystem::path& path, int errnum);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Creates `dir` and any missing parents with mode 0700 (existing ones are
// left as they are). Fails when `dir` is a symbolic link or not a directory.
Error MakeDirs(const std::filesystem::path& dir, unsigned mode = kDirMode);

struct AtomicWriteOptions {
  unsigned mode = kFileMode;
  // Called after the temporary file is complete and synced, just before the
  // rename; an error aborts the write (used to rehearse interruptions).
  std::function<Error(const std::filesystem::path& temp)> before_rename;
};

// Replaces `path` with `data` atomically: readers see the old or the new
// content, never a mix. Fails with ErrSymlink when `path` is a symbolic link.
// The parent directory must exist.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options = {});

// The whole content of a regular file, refusing files above `max_bytes`.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes = std::size_t{1} << 30);

// Reads the open file `fd` to its end, but never more than `limit` + 1
// bytes, so that the caller refuses a file that grew past its limit after
// it was examined (result longer than `limit`). `size_hint` sizes the first
// buffer; `path` names the file in a read error.
Result<std::string> ReadAtMost(int fd, std::size_t limit, std::size_t size_hint, const std::filesystem::path& path);

// Opens `relative` under the directory `root_fd` without leaving it: an
// absolute path, "..", or a symbolic link anywhere on the way fails
// (ErrOutsideRoot or ErrSymlink). Uses openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) and, where the kernel lacks it, a step-by-step walk
// with O_NOFOLLOW. `flags` are open(2) flags; O_CLOEXEC is always added.
Result<UniqueFd> OpenBeneath(int root_fd, const std::filesystem::path& relative, int flags, unsigned mode = kFileMode);
// The same for a root given by path.
Result<UniqueFd> OpenBeneath(const std::filesystem::path& root, const std::filesystem::path& relative, int flags,
                             unsigned mode = kFileMode);

namespace detail {
// The step-by-step walk on its own (so that it can be tested on kernels
// that have openat2).
Result<UniqueFd> OpenBeneathByWalk(int root_fd, const std::filesystem::path& relative, int flags, unsigned mode);
}  // namespace detail

// Calls `each(name, type)` for every entry of the open directory `dir_fd`
// except "." and "..", in the order the file system lists them, until `each`
// returns false. `type` is the entry's DT_* file type, DT_UNKNOWN where the
// file system does not record it (the caller looks the name up then). The
// listing starts at the beginning of the directory whatever was read through
// the handle before; the handle stays the caller's. A failed read is
// PathError(op, shown, errno); the entries seen before it have been passed.
Error ForEachDirEntry(int dir_fd, const std::filesystem::path& shown, std::string_view op,
                      const std::function<bool(std::string_view name, unsigned char type)>& each);
// Whether the open directory `dir_fd` holds any entry besides "." and "..";
// a failed read as in ForEachDirEntry.
Result<bool> DirHasEntries(int dir_fd, const std::filesystem::path& shown, std::string_view op);

// Removes the entry `name` of the directory `dir_fd`: a directory with
// everything in it, anything else (a symbolic link included) by unlinking
// it. Links are never followed; a directory that is replaced while the walk
// opens it fails the removal. `shown` names the entry in errors. A missing
// entry fails with ErrNotExist.
Error RemoveTreeAt(int dir_fd, const std::string& name, const std::filesystem::path& shown);

// Renames `from` to `to` only when `to` does not exist (ErrExist otherwise),
// atomically (renameat2 RENAME_NOREPLACE; a hard-link fallback for files
// on file systems without it).
Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// A non-blocking advisory lock (flock) on a lock file, held until the
// object is destroyed or Unlock() is called.
class FileLock {
 public:
  enum class Mode { kExclusive, kShared };
  // Creates the lock file (0600) when missing; fails with ErrLocked when
  // another holder has a conflicting lock, ErrSymlink for a symbolic link.
  static Result<FileLock> TryLock(const std::filesystem::path& path, Mode mode = Mode::kExclusive);

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  bool held() const noexcept { return fd_.valid(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  void Unlock();

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// The per-user data directory: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path UserDataHome();
// The application-support directory: UserDataHome()/Wrenmoor.
std::filesystem::path AppSupportDir();

// Moves `path` (file or directory) into the freedesktop trash under
// `trash_dir` (files/ and info/<name>.trashinfo), choosing a free name.
// Returns the path inside the trash. Fails for paths on another file system
// than the trash.
Result<std::filesystem::path> MoveToTrashAt(const std::filesystem::path& path, const std::filesystem::path& trash_dir);
// The trash of the file system that holds `path`: UserDataHome()/Trash when
// it (or its nearest existing parent) lies on that file system, else the
// mount's own "<top directory>/.Trash-<uid>" (created 0700; an existing one
// must be a real directory of this user).
Result<std::filesystem::path> TrashDirectoryFor(const std::filesystem::path& path);
// MoveToTrashAt with TrashDirectoryFor(path): always a rename, never a copy.
Result<std::filesystem::path> MoveToTrash(const std::filesystem::path& path);

}  // namespace wrenmoor::base
