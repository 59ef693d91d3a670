#include "browser/kernelfiles/kernel_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "browser/kernelfiles/fsutil.h"
#include "kernelversion/major.h"
#include "locales/messages.h"

namespace wrenmoor::browser::kernelfiles {

namespace fs = std::filesystem;

const base::Error ErrKernelBinaryOutside = base::Error::New("Larkspire 内核可执行文件位于版本目录外");
const base::Error ErrLarkspireKernelNotInstalled = base::Error::New("Larkspire 内核未安装");

namespace {

constexpr std::string_view kDirPrefix = "chrome_";
constexpr std::array<std::string_view, 1> kDarwinExecutables{"Larkspire.app/Contents/MacOS/Larkspire"};
constexpr std::array<std::string_view, 3> kWindowsExecutables{"Larkspire.exe", "larkspire.exe", "chrome.exe"};
constexpr std::array<std::string_view, 1> kLinuxExecutables{"larkspire"};

bool IsLocalRelative(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> LarkspireKernelDirectoryVersion(std::string_view name) {
  if (!name.starts_with(kDirPrefix)) return std::nullopt;
  std::string_view version = name.substr(kDirPrefix.size());
  std::int64_t major = kernelversion::Major(version);
  if (major <= 0 || std::to_string(major) != version) return std::nullopt;
  return major;
}

std::string LarkspireKernelDirectoryName(std::int64_t major) { return std::string(kDirPrefix) + std::to_string(major); }

std::span<const std::string_view> LarkspireKernelExecutables(std::string_view system) {
  if (system == "darwin") return kDarwinExecutables;
  if (system == "windows") return kWindowsExecutables;
  if (system == "linux") return kLinuxExecutables;
  return {};
}

std::string_view LarkspirePackageExecutable(std::string_view platform) {
  if (platform == "mac") return kDarwinExecutables[0];
  if (platform == "windows") return kWindowsExecutables[0];
  if (platform == "linux") return kLinuxExecutables[0];
  return {};
}

std::string_view LarkspirePackagePlatform(std::string_view system) {
  if (system == "darwin") return "mac";
  if (system == "windows") return "windows";
  if (system == "linux") return "linux";
  return {};
}

std::vector<fs::path> UniqueLarkspireKernelRoots(std::span<const fs::path> roots) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const auto& root : roots) {
    if (base::TrimSpace(root.native()).empty()) continue;
    fs::path cleaned(CleanSlashPath(root.native()));
    std::error_code ec;
    fs::path abs = fs::absolute(cleaned, ec);
    if (!ec) cleaned = fs::path(CleanSlashPath(abs.native()));
    if (seen.insert(cleaned).second) out.push_back(cleaned);
  }
  return out;
}

base::Result<fs::path> ResolveLarkspireKernelBinary(const fs::path& root, const fs::path& version_dir,
                                                    const fs::path& executable) {
  WRENMOOR_ASSIGN_OR_RETURN(auto root_st, Lstat(root));
  if (!S_ISDIR(root_st.st_mode)) return base::Fail(ErrKernelBinaryOutside);
  WRENMOOR_ASSIGN_OR_RETURN(auto dir_st, Lstat(version_dir));
  if (!S_ISDIR(dir_st.st_mode)) return base::Fail(ErrKernelBinaryOutside);
  WRENMOOR_ASSIGN_OR_RETURN(auto resolved_dir, EvalSymlinks(version_dir));
  auto resolved = EvalSymlinks(executable);
  if (!resolved) return base::Fail(resolved.error());
  if (!IsLocalRelative(resolved->lexically_relative(resolved_dir))) return base::Fail(ErrKernelBinaryOutside);
  return *resolved;
}

namespace {

bool UsableExecutable(const struct stat& st, std::string_view system) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  return system == "windows" || (st.st_mode & 0111) != 0;
}

}  // namespace

KernelBinaryCheck HasLarkspireKernelBinary(const fs::path& version_dir, std::string_view system) {
  std::vector<base::Error> errors;
  for (std::string_view candidate : LarkspireKernelExecutables(system)) {
    const fs::path path = version_dir / candidate;
    auto resolved = ResolveLarkspireKernelBinary(version_dir.parent_path(), version_dir, path);
    if (!resolved) {
      if (resolved.error().Is(base::ErrNotExist) || resolved.error().Is(ErrKernelBinaryOutside)) continue;
      errors.push_back(base::Errorf("检查 Larkspire 内核 %q：%w", path.string(), resolved.error()));
      continue;
    }
    auto st = Stat(*resolved);
    if (!st) {
      errors.push_back(base::Errorf("检查 Larkspire 内核 %q：%w", path.string(), st.error()));
      continue;
    }
    if (UsableExecutable(*st, system)) return {true, {}};
  }
  return {false, base::Join(std::move(errors))};
}

DiscoveredKernels DiscoverLarkspireKernels(std::span<const fs::path> roots, std::string_view system) {
  std::set<std::int64_t> found;
  std::vector<base::Error> errors;
  for (const auto& root : UniqueLarkspireKernelRoots(roots)) {
    auto st = Lstat(root);
    if (!st) {
      if (!st.error().Is(base::ErrNotExist)) {
        errors.push_back(base::Errorf("检查 Larkspire 内核目录 %q：%w", root.string(), st.error()));
      }
      continue;
    }
    if (!S_ISDIR(st->st_mode)) {
      errors.push_back(base::Errorf("Larkspire 内核目录 %q 必须是普通目录", root.string()));
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
      errors.push_back(
          base::Errorf("读取 Larkspire 内核目录 %q：%w", root.string(), base::PathError("open", root, ec.value())));
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const auto& entry = *it;
      auto major = LarkspireKernelDirectoryVersion(entry.path().filename().native());
      if (!major || *major < kMinSupportedMajor) continue;
      std::error_code type_ec;
      if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
      auto entry_st = Lstat(entry.path());
      if (!entry_st) {
        if (!entry_st.error().Is(base::ErrNotExist)) {
          errors.push_back(base::Errorf("检查 Larkspire 内核目录 %q：%w", entry.path().string(), entry_st.error()));
        }
        continue;
      }
      if (!S_ISDIR(entry_st->st_mode)) continue;
      auto check = HasLarkspireKernelBinary(entry.path(), system);
      if (check.error) errors.push_back(check.error);
      if (check.usable) found.insert(*major);
    }
    if (ec) {
      errors.push_back(
          base::Errorf("读取 Larkspire 内核目录 %q：%w", root.string(), base::PathError("readdir", root, ec.value())));
    }
  }
  DiscoveredKernels out;
  for (auto major : found) out.majors.push_back(std::to_string(major));
  out.error = base::Join(std::move(errors));
  return out;
}

base::Result<fs::path> ResolveNativeLarkspireKernel(std::span<const fs::path> roots, std::string_view version,
                                                    std::string_view system) {
  auto major = LarkspireKernelDirectoryVersion(std::string(kDirPrefix) + std::string(version));
  if (!major) return base::Fail(base::Error::New("Larkspire 内核版本必须为规范的正整数"));
  if (*major < kMinSupportedMajor) {
    return base::Fail(base::Error::New(locales::KernelVersionUnsupported(*major)));
  }
  for (const auto& root : UniqueLarkspireKernelRoots(roots)) {
    const fs::path version_dir = root / LarkspireKernelDirectoryName(*major);
    for (std::string_view candidate : LarkspireKernelExecutables(system)) {
      auto resolved = ResolveLarkspireKernelBinary(root, version_dir, version_dir / candidate);
      if (!resolved) continue;
      auto st = Stat(*resolved);
      if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0 || (st->st_mode & 0111) == 0) continue;
      if (auto err = ValidateLarkspireInstallLinks(version_dir)) {
        return base::Fail(base::Errorf("校验 Larkspire 内核链接：%w", err));
      }
      return *resolved;
    }
  }
  return base::Fail(base::Error::Wrapping(base::Sprintf("未安装 Larkspire %s 内核", std::string(version)),
                                          {ErrLarkspireKernelNotInstalled}));
}

base::Error ValidateLarkspireInstallLinks(const fs::path& dir) {
  auto resolved_dir = EvalSymlinks(dir);
  if (!resolved_dir) return resolved_dir.error();
  struct Item {
    std::string name;
    unsigned char type;
  };
  // Lexical order, links not followed, as a directory walk sees them.
  std::vector<fs::path> pending{dir};
  std::vector<Item> items;
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    items.clear();
    const base::UniqueFd listing(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return base::PathError("open", current, errno);
    auto collect = [&](std::string_view name, unsigned char type) {
      items.push_back({std::string(name), type});
      return true;
    };
    if (auto err = base::ForEachDirEntry(listing.get(), current, "open", collect)) return err;
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    const std::size_t first_subdir = pending.size();
    for (const auto& item : items) {
      // The listing's own file types where it has them, a lookup otherwise.
      unsigned char type = item.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        const fs::path path = current / item.name;
        if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        pending.push_back(current / item.name);
        continue;
      }
      if (type != DT_LNK) continue;
      auto target = EvalSymlinks(current / item.name);
      if (!target) return base::Errorf("安装包符号链接无效 %q：%w", item.name, target.error());
      fs::path rel = target->lexically_relative(*resolved_dir);
      const std::string rel_text = rel.generic_string();
      if (rel.empty() || rel_text == ".." || rel_text.starts_with("../")) {
        return base::Errorf("安装包符号链接越界 %q", item.name);
      }
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_subdir), pending.end());
  }
  return {};
}

}  // namespace wrenmoor::browser::kernelfiles
