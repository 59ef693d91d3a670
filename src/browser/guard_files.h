// File work of the launch guards (cookie store, tabs, virtual camera): a
// confined handle of a profile directory through which every name is
// examined, opened, created, moved and removed without leaving it (no "..",
// no absolute name, no symbolic link on the way), the private backup
// directories under ".wrenmoor", and moving files into a backup and back.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/result.h"

namespace wrenmoor::browser {

// "浏览器数据备份路径必须是实际目录"
extern const base::Error ErrLarkspireBackupNotDirectory;

// "环境目录中的条目不是内核保存的类型": wrapped by the refusals of an entry in
// a profile directory that is not what the kernel keeps there (a link or a
// directory where a file belongs, a link inside a cache). Nothing is
// touched; the user puts the entry right and launches again.
extern const base::Error ErrLarkspireProfileEntryRefused;
// `reason` as an error that wraps ErrLarkspireProfileEntryRefused.
base::Error LarkspireProfileEntryRefusal(std::string reason);

class ConfinedDir {
 public:
  ConfinedDir() = default;
  // Examines `path` without following a link: it must be a real directory
  // (`not_directory` otherwise); the opened handle must be that directory
  // (`changed` otherwise). Examination errors are returned as they are.
  static base::Result<ConfinedDir> Open(const std::filesystem::path& path, const base::Error& not_directory,
                                        const base::Error& changed);
  // Takes an open, already checked directory handle.
  static ConfinedDir Adopt(base::UniqueFd fd, std::filesystem::path path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The path the handle was opened from (for messages and re-examination).
  const std::filesystem::path& path() const { return path_; }
  void Close() { fd_.reset(); }

  // The handle's own ".".
  base::Result<struct stat> StatSelf() const;
  // `rel` examined without following its last component; a link earlier on
  // the way fails.
  base::Result<struct stat> Lstat(const std::filesystem::path& rel) const;
  // open(2) of `rel` beneath the handle; O_CLOEXEC is added.
  base::Result<base::UniqueFd> OpenFile(const std::filesystem::path& rel, int flags,
                                        unsigned mode = base::kFileMode) const;
  // mkdir of `rel`; an existing name fails with an error that Is(ErrExist).
  base::Error MakeDir(const std::filesystem::path& rel, unsigned mode) const;
  // rename(2) of `from` to `to`, both beneath the handle (replaces `to`).
  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Removes the file (not directory) `rel`.
  base::Error Unlink(const std::filesystem::path& rel) const;
  // The entry names of the directory `rel` ("." and ".." left out).
  base::Result<std::vector<std::string>> List(const std::filesystem::path& rel) const;

 private:
  // The directory holding `rel`'s last component, opened beneath the handle
  // (the handle itself for a single component), and that component.
  struct Parent {
    base::UniqueFd owned;
    int fd = -1;
    std::string name;
  };
  base::Result<Parent> OpenParent(const std::filesystem::path& rel) const;

  base::UniqueFd fd_;
  std::filesystem::path path_;
};

// The confined handle of a prepared profile directory (the cookie and
// camera guards; the tab guard also confines it to the data directory).
base::Result<ConfinedDir> OpenLarkspireProfileHandle(const std::filesystem::path& profile_dir);

// Creates every level of the relative path `rel` beneath the handle as a
// real directory with mode 0700 (existing levels are checked and made 0700).
base::Error MakeLarkspireDataBackupDirectory(const ConfinedDir& dir, const std::filesystem::path& rel);

// ".wrenmoor/<kind>/<new random UUID>".
std::filesystem::path NewLarkspireBackupPath(std::string_view kind);

// Moves `from` to `to` (both relative to the handle) after creating `to`'s
// parent as a backup directory.
base::Error MoveIntoLarkspireBackup(const ConfinedDir& dir, const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Puts the moved paths back from the backup, the last moved first. A path
// whose place is occupied is left in the backup and `occupied` of it is
// collected; a failed move back is collected wrapped by `restore_failed`.
void PutBackFromLarkspireBackup(const ConfinedDir& dir, const std::filesystem::path& backup,
                                const std::vector<std::filesystem::path>& moved,
                                const std::function<base::Error(const std::filesystem::path&)>& occupied,
                                const std::function<base::Error(const base::Error&)>& restore_failed,
                                std::vector<base::Error>& errors);

}  // namespace wrenmoor::browser
