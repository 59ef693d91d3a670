#include "browser/guard_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.h"
#include "browser/kernelfiles/fsutil.h"

namespace wrenmoor::browser {

namespace fs = std::filesystem;

const base::Error ErrLarkspireBackupNotDirectory = base::Error::New("浏览器数据备份路径必须是实际目录");
const base::Error ErrLarkspireProfileEntryRefused = base::Error::New("环境目录中的条目不是内核保存的类型");

base::Error LarkspireProfileEntryRefusal(std::string reason) {
  return base::Error::Wrapping(std::move(reason), {ErrLarkspireProfileEntryRefused});
}

base::Result<ConfinedDir> ConfinedDir::Open(const fs::path& path, const base::Error& not_directory,
                                            const base::Error& changed) {
  WRENMOOR_ASSIGN_OR_RETURN(auto examined, kernelfiles::Lstat(path));
  if (!S_ISDIR(examined.st_mode)) return base::Fail(not_directory);
  WRENMOOR_ASSIGN_OR_RETURN(auto fd, kernelfiles::OpenDirHandleChecked(path, examined, changed));
  return Adopt(std::move(fd), path);
}

ConfinedDir ConfinedDir::Adopt(base::UniqueFd fd, fs::path path) {
  ConfinedDir dir;
  dir.fd_ = std::move(fd);
  dir.path_ = std::move(path);
  return dir;
}

base::Result<struct stat> ConfinedDir::StatSelf() const { return kernelfiles::Fstat(fd_.get(), path_); }

base::Result<struct stat> ConfinedDir::Lstat(const fs::path& rel) const { return kernelfiles::LstatAt(fd_.get(), rel); }

base::Result<base::UniqueFd> ConfinedDir::OpenFile(const fs::path& rel, int flags, unsigned mode) const {
  return base::OpenBeneath(fd_.get(), rel, flags, mode);
}

base::Result<ConfinedDir::Parent> ConfinedDir::OpenParent(const fs::path& rel) const {
  Parent parent;
  parent.name = rel.filename().string();
  const fs::path above = rel.parent_path();
  if (above.empty()) {
    parent.fd = fd_.get();
    return parent;
  }
  WRENMOOR_ASSIGN_OR_RETURN(parent.owned, base::OpenBeneath(fd_.get(), above, O_RDONLY | O_DIRECTORY));
  parent.fd = parent.owned.get();
  return parent;
}

base::Error ConfinedDir::MakeDir(const fs::path& rel, unsigned mode) const {
  WRENMOOR_ASSIGN_OR_RETURN(auto parent, OpenParent(rel));
  if (::mkdirat(parent.fd, parent.name.c_str(), mode) != 0) return base::PathError("mkdir", rel, errno);
  return base::kOk;
}

base::Error ConfinedDir::Rename(const fs::path& from, const fs::path& to) const {
  WRENMOOR_ASSIGN_OR_RETURN(auto source, OpenParent(from));
  WRENMOOR_ASSIGN_OR_RETURN(auto target, OpenParent(to));
  if (::renameat(source.fd, source.name.c_str(), target.fd, target.name.c_str()) != 0) {
    return base::PathError("rename", from.string() + " " + to.string(), errno);
  }
  return base::kOk;
}

base::Error ConfinedDir::Unlink(const fs::path& rel) const {
  WRENMOOR_ASSIGN_OR_RETURN(auto parent, OpenParent(rel));
  if (::unlinkat(parent.fd, parent.name.c_str(), 0) != 0) return base::PathError("remove", rel, errno);
  return base::kOk;
}

base::Result<std::vector<std::string>> ConfinedDir::List(const fs::path& rel) const {
  WRENMOOR_ASSIGN_OR_RETURN(auto fd, base::OpenBeneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY));
  std::vector<std::string> names;
  auto collect = [&](std::string_view name, unsigned char) {
    names.emplace_back(name);
    return true;
  };
  if (auto err = base::ForEachDirEntry(fd.get(), rel, "readdir", collect)) return base::Fail(err);
  return names;
}

base::Result<ConfinedDir> OpenLarkspireProfileHandle(const fs::path& profile_dir) {
  static const base::Error not_directory = base::Error::New("Larkspire 环境目录必须是实际目录");
  static const base::Error changed = base::Error::New("Larkspire 环境目录在核验期间变化");
  return ConfinedDir::Open(profile_dir, not_directory, changed);
}

base::Error MakeLarkspireDataBackupDirectory(const ConfinedDir& dir, const fs::path& rel) {
  fs::path level;
  for (const auto& component : rel) {
    level /= component;
    if (auto err = dir.MakeDir(level, 0700); err && !err.Is(base::ErrExist)) return err;
    WRENMOOR_ASSIGN_OR_RETURN(auto examined, dir.Lstat(level));
    if (!S_ISDIR(examined.st_mode)) return ErrLarkspireBackupNotDirectory;
    WRENMOOR_ASSIGN_OR_RETURN(auto opened, dir.OpenFile(level, O_RDONLY | O_DIRECTORY));
    if (::fchmod(opened.get(), 0700) != 0) return base::PathError("chmod", level, errno);
  }
  return base::kOk;
}

fs::path NewLarkspireBackupPath(std::string_view kind) { return fs::path(".wrenmoor") / kind / base::NewUUID(); }

base::Error MoveIntoLarkspireBackup(const ConfinedDir& dir, const fs::path& from, const fs::path& to) {
  if (auto err = MakeLarkspireDataBackupDirectory(dir, to.parent_path())) return err;
  return dir.Rename(from, to);
}

void PutBackFromLarkspireBackup(const ConfinedDir& dir, const fs::path& backup, const std::vector<fs::path>& moved,
                                const std::function<base::Error(const fs::path&)>& occupied,
                                const std::function<base::Error(const base::Error&)>& restore_failed,
                                std::vector<base::Error>& errors) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    auto present = dir.Lstat(*it);
    if (present) {
      errors.push_back(occupied(*it));
    } else if (present.error().Is(base::ErrNotExist)) {
      if (auto err = dir.Rename(backup / *it, *it)) errors.push_back(restore_failed(err));
    } else {
      errors.push_back(present.error());
    }
  }
}

}  // namespace wrenmoor::browser
