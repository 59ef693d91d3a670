#include "services/native_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/cleanup.h"
#include "base/files.h"
#include "base/sprintf.h"
#include "browser/cache.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/process_records.h"
#include "cookie/cookie.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/pending_markers.h"
#include "services/profile_data.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;

const base::Error ErrExportFileNotRegular = base::Error::New("导出文件必须是普通文件");
const base::Error ErrExportFileChanged = base::Error::New("导出文件在核验期间发生变化");
const base::Error ErrExportFileTooLarge = base::Error::New("导出文件超过大小上限");

namespace {

struct SavedTab {
  std::string url;
};

constexpr auto JsonFields(jsonutil::Tag<SavedTab>) { return std::tuple{jsonutil::Field("url", &SavedTab::url)}; }

std::vector<std::string> StoredTabs(const db::Profile& profile) {
  if (!profile.open_urls) return {};
  return NormalizeLarkspireTabs(*profile.open_urls);
}

}  // namespace

const NativeFileErrors& SnapshotFileErrors() {
  static const NativeFileErrors errors{.not_regular = ErrExportFileNotRegular,
                                       .changed = ErrExportFileChanged,
                                       .protect = "保护导出文件权限: %w",
                                       .too_large = ErrExportFileTooLarge};
  return errors;
}

base::Result<NativeFile> ReadLarkspireNativeFile(int dir_fd, std::string_view name, std::size_t limit,
                                                 const NativeFileErrors& errors) {
  const std::string file_name(name);
  struct stat examined {};
  if (::fstatat(dir_fd, file_name.c_str(), &examined, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NativeFile{};
    return base::Fail(base::Errorf(errors.inspect, base::PathError("lstat", file_name, errno)));
  }
  if (!S_ISREG(examined.st_mode)) return base::Fail(errors.not_regular);
  // Not blocking: a pipe swapped in after the examination must not stall
  // the read (it is refused below).
  auto fd = base::OpenBeneath(dir_fd, file_name, O_RDONLY | O_NONBLOCK);
  if (!fd.has_value()) return base::Fail(base::Errorf(errors.open, fd.error()));
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) {
    if (errors.inspect_opened.empty()) return base::Fail(errors.changed);
    return base::Fail(base::Errorf(errors.inspect_opened, base::PathError("stat", file_name, errno)));
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return base::Fail(errors.changed);
  }
  if (::fchmod(fd->get(), 0600) != 0) {
    return base::Fail(base::Errorf(errors.protect, base::PathError("chmod", file_name, errno)));
  }
  if (opened.st_size < 0 || static_cast<std::size_t>(opened.st_size) > limit) return base::Fail(errors.too_large);
  auto bytes = base::ReadAtMost(fd->get(), limit, static_cast<std::size_t>(opened.st_size), file_name);
  if (!bytes.has_value()) return base::Fail(base::Errorf(errors.read, bytes.error()));
  if (bytes->size() > limit) return base::Fail(errors.too_large);
  return NativeFile{std::move(*bytes), true};
}

base::Result<std::vector<std::string>> ParseLarkspireSavedTabs(std::string_view bytes) {
  static const base::Error kNotObjectArray = base::Error::New("标签页文件必须是对象数组");
  std::optional<std::vector<SavedTab>> tabs;
  if (jsonutil::DecodeInto(bytes, tabs, {.case_insensitive = true}) || !tabs) return base::Fail(kNotObjectArray);
  if (tabs->size() > kLarkspireSavedTabsLimit) return base::Fail(base::Error::New("标签页条目超过上限"));
  std::vector<std::string> urls;
  urls.reserve(tabs->size());
  for (auto& tab : *tabs) {
    if (tab.url.empty()) return base::Fail(base::Error::New("标签页缺少 URL"));
    urls.push_back(std::move(tab.url));
  }
  return urls;
}

base::Result<LarkspireNativeSnapshot> BrowserService::GetLarkspireNativeSnapshot(std::string_view profile_id) {
  KernelLock kernel_lock(*this);
  WRENMOOR_ASSIGN_OR_RETURN(auto target, ProfileDataTarget(profile_id));
  LarkspireNativeSnapshot snapshot;
  if (IsProfileRunning(profile_id)) {
    snapshot.running = true;
    return snapshot;
  }

  struct stat examined {};
  if (::lstat(target.dir.c_str(), &examined) != 0) {
    if (errno != ENOENT) {
      return base::Fail(base::Errorf("检查 Larkspire 环境目录: %w", base::PathError("lstat", target.dir, errno)));
    }
    // Never ran: only what was edited in the application.
    WRENMOOR_ASSIGN_OR_RETURN(auto cookies, ReadLarkspireCookiePending(database_, profile_id));
    if (cookies.pending) {
      snapshot.cookies = std::move(cookies.profile.cookies);
      snapshot.cookies_available = true;
    }
    WRENMOOR_ASSIGN_OR_RETURN(auto tabs, ReadLarkspireTabsPending(database_, profile_id));
    if (tabs.pending) {
      snapshot.tabs = StoredTabs(tabs.profile);
      snapshot.tabs_available = true;
    }
    return snapshot;
  }
  if (!S_ISDIR(examined.st_mode)) return base::Fail(base::Error::New("Larkspire 环境目录必须是普通目录"));

  base::Cleanups cleanups;
  auto release = browser::AcquireLarkspireProfileDataLock(data_dir_, target.dir);
  if (!release.has_value()) {
    if (release.error().Is(browser::ErrLarkspireProfileRunning)) {
      snapshot.running = true;
      return snapshot;
    }
    return base::Fail(base::Errorf("锁定 Larkspire 环境数据: %w", release.error()));
  }
  cleanups.Add(std::move(*release));
  auto in_use = browser::LarkspireProfileInUse(target.dir);
  if (!in_use.has_value()) return base::Fail(base::Errorf("核验 Larkspire 是否关闭: %w", in_use.error()));
  if (*in_use) {
    snapshot.running = true;
    return snapshot;
  }

  browser::kernelfiles::BeforeOpen(target.dir);
  base::UniqueFd dir(::open(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return base::Fail(base::Errorf("打开 Larkspire 环境目录: %w", base::PathError("open", target.dir, errno)));
  }
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return base::Fail(base::Error::New("Larkspire 环境目录在核验期间发生变化"));
  }

  WRENMOOR_ASSIGN_OR_RETURN(auto tabs_pending, ReadLarkspireTabsPending(database_, profile_id));
  if (tabs_pending.pending) {
    snapshot.tabs = StoredTabs(tabs_pending.profile);
    snapshot.tabs_available = true;
  } else {
    auto file = ReadLarkspireNativeFile(dir.get(), kLarkspireTabsFileName, kLarkspireTabsFileLimit);
    if (!file.has_value()) return base::Fail(base::Errorf("读取 Larkspire 标签页: %w", file.error()));
    if (file->exists) {
      auto urls = ParseLarkspireSavedTabs(file->bytes);
      if (!urls.has_value()) return base::Fail(base::Errorf("解析 Larkspire 标签页: %w", urls.error()));
      snapshot.tabs = std::move(*urls);
      snapshot.tabs_available = true;
    }
  }

  WRENMOOR_ASSIGN_OR_RETURN(auto cookies_pending, ReadLarkspireCookiePending(database_, profile_id));
  if (cookies_pending.pending) {
    snapshot.cookies = std::move(cookies_pending.profile.cookies);
    snapshot.cookies_available = true;
  } else {
    auto file = ReadLarkspireNativeFile(dir.get(), kLarkspireCookieFileName, kLarkspireCookieFileLimit);
    if (!file.has_value()) return base::Fail(base::Errorf("读取 Larkspire Cookie: %w", file.error()));
    if (file->exists) {
      if (auto parsed = cookie::ParseLarkspireExport(file->bytes); !parsed.has_value()) {
        return base::Fail(base::Errorf("校验 Larkspire Cookie: %w", parsed.error()));
      }
      snapshot.cookies = std::move(file->bytes);
      snapshot.cookies_available = true;
    }
  }
  return snapshot;
}

}  // namespace wrenmoor::services
