// Which profiles use a kernel version, and its removal: confirmed against
// the users at the moment of removal, refused while one runs, and carried
// out as a move of the whole version directory to the system trash. Every
// path step is opened as a handle and compared by device and inode number
// with what was seen before, so that a directory swapped or replaced by a
// link meanwhile is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/sprintf.h"
#include "browser/cache.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/process_records.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;
namespace kf = browser::kernelfiles;

base::Error NativeTrashItem(const fs::path& path) {
  auto moved = base::MoveToTrash(path);
  if (!moved.has_value()) return moved.error();
  return {};
}

base::Error MoveToTrashWith(const fs::path& path, const TrashFunc& trash) {
  const std::string text = path.string();
  if (!text.starts_with("/")) return base::Errorf("trash path must be absolute: %q", text);
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean != clean.root_path()) clean = clean.parent_path();
  if (clean == clean.parent_path()) return base::Errorf("cannot move a filesystem root to trash: %q", text);
  if (auto before = kf::Lstat(clean); !before.has_value()) {
    return base::Errorf("inspect item before moving to trash: %w", before.error());
  }
  const base::Error moved = trash(clean);
  auto after = kf::Lstat(clean);
  if (!after.has_value() && after.error().Is(base::ErrNotExist)) return {};
  if (moved) return moved;
  if (after.has_value()) return ErrItemNotTrashed;
  return base::Errorf("verify item moved to trash: %w", after.error());
}

base::Error MoveToSystemTrash(const fs::path& path) { return MoveToTrashWith(path, NativeTrashItem); }

namespace {

bool UsesKernelVersion(const db::Profile& profile, std::string_view version) {
  if (profile.kernel_family != chromium::kKernelLarkspire) return false;
  auto fp = chromium::DecodeFingerprint(profile.fingerprint.json);
  return fp.has_value() && std::to_string(fp->kernel.major) == version;
}

// Runs the releases it holds, in the order they were taken, once.
std::function<void()> ReleaseAll(std::vector<std::function<void()>> releases) {
  auto held = std::make_shared<std::vector<std::function<void()>>>(std::move(releases));
  return [held] {
    for (auto& release : *held) {
      if (release) release();
    }
    held->clear();
  };
}

}  // namespace

KernelProfileLock BrowserService::LockLarkspireKernelProfile(std::string_view profile_id, bool lock) {
  if (!ValidLarkspireProfileID(profile_id)) return {.error = base::Error::New("无效的 Profile ID")};
  if (runtime_->IsRunning(profile_id)) return {.running = true};
  const fs::path data_dir(data_dir_);
  const fs::path profiles = data_dir / "profiles";
  if (lock && ::mkdir(profiles.c_str(), 0700) != 0 && errno != EEXIST) {
    return {.error = base::PathError("mkdir", profiles, errno)};
  }
  if (auto err = CheckProfileDataDirectory(profiles)) {
    if (err.Is(base::ErrNotExist)) return {};
    return {.error = err};
  }
  const std::string id(profile_id);
  std::function<void()> setup;
  if (lock) {
    auto taken = browser::LockLarkspireRuntimeSetup(profiles / ("." + id + ".setup.lock"));
    if (!taken.has_value()) return {.error = base::Errorf("Profile 正在初始化，稍后重试：%w", taken.error())};
    setup = std::move(*taken);
  }
  const fs::path profile_dir = profiles / id;
  if (auto err = CheckProfileDataDirectory(profile_dir)) {
    if (err.Is(base::ErrNotExist)) return {.release = std::move(setup)};
    return {.release = std::move(setup), .error = err};
  }
  auto data = browser::AcquireLarkspireProfileDataLock(data_dir, profile_dir);
  if (!data.has_value()) {
    if (data.error().Is(browser::ErrLarkspireProfileRunning)) return {.running = true, .release = std::move(setup)};
    return {.release = std::move(setup), .error = data.error()};
  }
  std::function<void()> release = ReleaseAll({std::move(*data), std::move(setup)});
  auto in_use = browser::LarkspireProfileInUse(profile_dir);
  if (!in_use.has_value()) return {.release = std::move(release), .error = in_use.error()};
  return {.running = *in_use, .release = std::move(release)};
}

KernelUsageLocks BrowserService::LarkspireKernelUsageOf(std::string_view version,
                                                        const std::vector<db::Profile>& profiles, bool lock) {
  KernelUsageLocks out;
  out.usage.version = std::string(version);
  std::vector<std::function<void()>> releases;
  for (const auto& profile : profiles) {
    if (!UsesKernelVersion(profile, version)) continue;
    KernelProfileLock probed = LockLarkspireKernelProfile(profile.id, lock);
    if (probed.release) releases.push_back(std::move(probed.release));
    if (probed.error) {
      out.error = base::Errorf("检查 Profile %s 的运行状态：%w", profile.name, probed.error);
      break;
    }
    out.usage.profiles.push_back(
        {.id = profile.id, .display_id = profile.display_id, .name = profile.name, .running = probed.running});
  }
  std::sort(out.usage.profiles.begin(), out.usage.profiles.end(), [](const auto& a, const auto& b) {
    return a.display_id != b.display_id ? a.display_id < b.display_id : a.id < b.id;
  });
  out.release = ReleaseAll(std::move(releases));
  return out;
}

namespace {

bool SameDirectory(const struct stat& a, const struct stat& b) {
  return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && kf::SameFile(a, b);
}

base::Result<struct stat> Fstat(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("fstat", path, errno));
  return st;
}

// One step below `parent`, opened and checked against its link status.
base::Result<base::UniqueFd> OpenUninstallDirectory(int parent, const std::string& name) {
  auto status = kf::LstatAt(parent, name);
  if (!status.has_value()) {
    if (status.error().Is(base::ErrNotExist)) return base::Fail(ErrKernelNotInstalled);
    return base::Fail(base::Errorf("检查内核目录：%w", status.error()));
  }
  if (!S_ISDIR(status->st_mode)) return base::Fail(base::Error::New("内核目录必须是实际目录，不能是符号链接"));
  base::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::Errorf("打开内核目录：%w", base::PathError("open", name, errno)));
  auto opened = Fstat(fd.get(), name);
  if (!opened.has_value() || !SameDirectory(*opened, *status)) {
    return base::Fail(base::Error::New("内核目录在检查期间发生变化"));
  }
  return fd;
}

}  // namespace

base::Result<base::UniqueFd> BrowserService::OpenLarkspireUninstallRoot(std::string_view version) {
  if (auto err = ValidateKernelVersionText(version)) return base::Fail(err);
  if (auto err = ValidateRetiredKernel(version)) return base::Fail(err);
  const fs::path data_dir(data_dir_);
  auto linked = kf::Lstat(data_dir);
  if (!linked.has_value()) return base::Fail(linked.error());
  if (!S_ISDIR(linked->st_mode)) return base::Fail(base::Error::New("应用数据目录必须是实际目录，不能是符号链接"));
  base::UniqueFd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!data.valid()) return base::Fail(base::PathError("open", data_dir, errno));
  auto opened = Fstat(data.get(), data_dir);
  if (!opened.has_value() || !SameDirectory(*opened, *linked)) {
    return base::Fail(base::Error::New("应用数据目录在检查期间发生变化"));
  }
  WRENMOOR_ASSIGN_OR_RETURN(base::UniqueFd browsers, OpenUninstallDirectory(data.get(), "browsers"));
  data.reset();
  WRENMOOR_ASSIGN_OR_RETURN(base::UniqueFd root, OpenUninstallDirectory(browsers.get(), "larkspire"));
  browsers.reset();
  const std::string name = "chrome_" + std::string(version);
  auto entry = kf::LstatAt(root.get(), name);
  if (!entry.has_value()) {
    if (entry.error().Is(base::ErrNotExist)) return base::Fail(ErrKernelNotInstalled);
    return base::Fail(base::Errorf("检查内核安装目录：%w", entry.error()));
  }
  if (!S_ISDIR(entry->st_mode)) return base::Fail(base::Error::New("内核安装目录必须是实际目录，不能是符号链接"));
  return root;
}

base::Result<LarkspireKernelUsage> BrowserService::GetLarkspireKernelUsage(std::string_view version) {
  KernelLock lock(*this);
  auto root = OpenLarkspireUninstallRoot(version);
  if (!root.has_value()) return base::Fail(root.error());
  auto profiles = db::Profiles(database_).ListProfiles();
  if (!profiles.has_value()) return base::Fail(base::Errorf("检查内核引用：%w", profiles.error()));
  KernelUsageLocks usage = LarkspireKernelUsageOf(version, *profiles, false);
  usage.release();
  if (usage.error) return base::Fail(usage.error);
  return std::move(usage.usage);
}

base::Result<LarkspireKernelUninstallResult> BrowserService::UninstallLarkspireKernel(
    std::string_view version, std::span<const std::string> confirmed) {
  return UninstallLarkspireKernelMatching(version, confirmed, false);
}

base::Result<LarkspireKernelUninstallResult> BrowserService::UninstallLarkspireKernelMatching(
    std::string_view version, std::span<const std::string> confirmed, bool exact) {
  KernelLock lock(*this);
  std::lock_guard install(lark_install_mu_);
  if (RunningInstallJob(version) != nullptr) return base::Fail(ErrKernelInstalling);
  auto root = OpenLarkspireUninstallRoot(version);
  if (!root.has_value()) return base::Fail(root.error());
  auto version_dir = kf::LstatAt(root->get(), "chrome_" + std::string(version));
  if (!version_dir.has_value()) return base::Fail(base::Errorf("检查内核安装目录：%w", version_dir.error()));

  LarkspireKernelUninstallResult result;
  base::Error err = db::Profiles(database_).WithLockedProfiles([&](const std::vector<db::Profile>& profiles) {
    KernelUsageLocks locks = LarkspireKernelUsageOf(version, profiles, true);
    struct Release {
      std::function<void()>& f;
      ~Release() { f(); }
    } release{locks.release};
    if (locks.error) return locks.error;
    result = {.removed = false, .usage = locks.usage};
    for (const auto& user : locks.usage.profiles) {
      if (user.running) return base::Errorf("%w%s", ErrKernelInUse, "：" + user.name);
    }
    const std::set<std::string, std::less<>> ids(confirmed.begin(), confirmed.end());
    if (exact && ids.size() != locks.usage.profiles.size()) return base::Error{};
    for (const auto& user : locks.usage.profiles) {
      if (!ids.contains(user.id)) return base::Error{};
    }
    if (auto moved = TrashLarkspireKernel(root->get(), version, *version_dir)) {
      return base::Errorf("将 Larkspire %s 内核移至系统回收站：%w", version, moved);
    }
    result.removed = true;
    return base::Error{};
  });
  if (err) return base::Fail(err);
  return result;
}

base::Error BrowserService::TrashLarkspireKernel(int root_fd, std::string_view version,
                                                 const struct stat& version_dir) {
  if (before_kernel_trash_) before_kernel_trash_();
  std::error_code ec;
  const fs::path root = fs::absolute(KernelRoot(), ec).lexically_normal();
  if (ec) return base::PathError("abs", KernelRoot(), ec.value());
  auto held = Fstat(root_fd, root);
  if (!held.has_value()) return held.error();
  auto linked = kf::Lstat(root);
  if (!linked.has_value()) return linked.error();
  if (!SameDirectory(*linked, *held)) return base::Error::New("内核目录在检查期间发生变化，请重试");
  const fs::path dir = root / ("chrome_" + std::string(version));
  auto now = kf::Lstat(dir);
  if (!now.has_value()) return now.error();
  if (!SameDirectory(*now, version_dir)) return base::Error::New("内核安装目录在检查期间发生变化，请重试");
  return kernel_trash_ ? kernel_trash_(dir) : MoveToSystemTrash(dir);
}

}  // namespace wrenmoor::services
