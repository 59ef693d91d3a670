#include "services/export_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/cleanup.h"
#include "base/files.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;

base::Error WriteAll(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool PathWithin(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (p == r) return true;
  if (r == "/") return p.starts_with('/');
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

base::Error CheckExportDestination(const browser::ConfinedDir& dir, const std::string& name,
                                   const base::Error& not_regular) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", dir.path() / name, errno);
  }
  if (!S_ISREG(st.st_mode)) return not_regular;
  return {};
}

ExportWriteFailure WriteExportFile(const browser::ConfinedDir& dir, const std::string& name,
                                   const std::string& temp_name, std::string_view content,
                                   const std::function<base::Error()>& check_destination) {
  using Step = ExportWriteFailure::Step;
  const fs::path temp_path = dir.path() / temp_name;
  base::UniqueFd fd(
      ::openat(dir.fd(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, base::kFileMode));
  if (!fd.valid()) return {Step::kCreate, base::PathError("open", temp_path, errno)};
  base::Cleanups cleanups;
  cleanups.Add([&] { ::unlinkat(dir.fd(), temp_name.c_str(), 0); });
  if (::fchmod(fd.get(), base::kFileMode) != 0) return {Step::kWrite, base::PathError("chmod", temp_path, errno)};
  std::vector<base::Error> errors;
  if (auto err = WriteAll(fd.get(), content, temp_path)) errors.push_back(err);
  if (::fsync(fd.get()) != 0) errors.push_back(base::PathError("sync", temp_path, errno));
  if (::close(fd.release()) != 0) errors.push_back(base::PathError("close", temp_path, errno));
  if (!errors.empty()) return {Step::kWrite, base::Join(std::move(errors))};
  if (auto err = check_destination()) return {Step::kCheck, err};
  if (::renameat(dir.fd(), temp_name.c_str(), dir.fd(), name.c_str()) != 0) {
    return {Step::kRename, base::PathError("rename", temp_path, errno)};
  }
  return {};
}

}  // namespace wrenmoor::services
