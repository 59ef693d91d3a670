#include "browser/tab_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <tuple>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/cache.h"
#include "browser/guard_files.h"
#include "browser/kernelfiles/fsutil.h"
#include "jsonutil/fields.h"
#include "jsonutil/record.h"
#include "proxy/url.h"

namespace wrenmoor::browser {

namespace fs = std::filesystem;

const base::Error ErrLarkspireTabAddress = base::Error::New("标签页地址必须是完整 URL");

namespace {

struct SavedTab {
  std::string url;
};

constexpr auto JsonFields(jsonutil::Tag<SavedTab>) { return std::tuple{jsonutil::Field("url", &SavedTab::url)}; }

constexpr std::string_view kFailedTabsFile = "lk_tabs.failed.txt";
constexpr std::string_view kRestoreFlag = "--restore-last-session";

// The tab file was replaced between its examination and its reading.
const base::Error& ErrTabsChangedWhileChecked() {
  static const base::Error err = base::Error::New("Larkspire 标签页导出在核验期间变化");
  return err;
}
const base::Error& ErrTabsChangedWhileRead() {
  static const base::Error err = base::Error::New("Larkspire 标签页导出在读取期间变化");
  return err;
}

const base::Error& ErrTabsNotRegular() {
  static const base::Error err = LarkspireProfileEntryRefusal("Larkspire 标签页导出必须是普通文件");
  return err;
}

// The entries of a tab list; none for a text that is not a JSON array of
// tab objects (JSON null included).
std::optional<std::vector<SavedTab>> DecodeTabs(std::string_view bytes) {
  if (bytes.size() > kLarkspireTabsMaxBytes) return std::nullopt;
  std::optional<std::vector<SavedTab>> tabs;
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  if (jsonutil::DecodeInto(bytes, tabs, options)) return std::nullopt;
  return tabs;
}

std::optional<std::vector<SavedTab>> DecodeTabList(std::string_view bytes) {
  auto tabs = DecodeTabs(bytes);
  if (!tabs || tabs->empty() || tabs->size() > kLarkspireTabsMaxEntries) return std::nullopt;
  return tabs;
}

std::string EncodeTabs(std::span<const std::string> urls) {
  std::vector<SavedTab> tabs;
  tabs.reserve(urls.size());
  for (const auto& url : urls) tabs.push_back({url});
  return jsonutil::Encode(tabs);
}

bool PlaceholderURL(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  const std::string lowered = base::ToLower(url);
  return lowered == "about:blank" || lowered == "chrome://newtab" || lowered == "chrome://new-tab-page";
}

std::vector<std::string> WithoutRestoreFlags(std::span<const std::string> arguments) {
  std::vector<std::string> kept;
  for (const auto& argument : arguments) {
    if (!LarkspireRestoreTabsArgument(argument)) kept.push_back(argument);
  }
  return kept;
}

bool AnyRestoreFlag(std::span<const std::string> arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const auto& a) { return LarkspireRestoreTabsArgument(a); });
}

base::Result<std::string> ReadUpTo(int fd, std::size_t limit, const fs::path& name) {
  std::string data;
  char buffer[64 * 1024];
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", name, errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// A temporary file beside the tab file, written, synced and renamed over
// it; the temporary name is gone afterwards whatever happened.
base::Error ReplaceTabsFile(const ConfinedDir& dir, std::string_view bytes, bool restoring) {
  const std::string temp = ".lk-tabs-" + base::NewUUID() + ".tmp";
  struct RemoveTemp {
    const ConfinedDir& dir;
    const std::string& name;
    ~RemoveTemp() { (void)dir.Unlink(name); }
  } remove_temp{dir, temp};
  WRENMOOR_ASSIGN_OR_RETURN(auto fd, dir.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (restoring && ::fchmod(fd.get(), 0600) != 0) return base::PathError("chmod", temp, errno);
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", temp, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return base::PathError("sync", temp, errno);
  if (::close(fd.release()) != 0) return base::PathError("close", temp, errno);
  auto renamed = dir.Rename(temp, kLarkspireTabsFile);
  if (renamed && restoring) return base::Errorf("原子恢复 Larkspire 标签页: %w", renamed);
  return renamed;
}

// "/a/b/" and "/a/b" alike.
fs::path Cleaned(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

bool LarkspireValidTabURL(std::string_view url) {
  if (url.empty() || url.find('\0') != std::string_view::npos) return false;
  auto parsed = proxy::ParseURL(url);
  return parsed && !parsed->scheme.empty();
}

bool LarkspireValidNonemptyTabs(std::string_view bytes) {
  auto tabs = DecodeTabList(bytes);
  return tabs && std::all_of(tabs->begin(), tabs->end(), [](const SavedTab& t) { return LarkspireValidTabURL(t.url); });
}

bool LarkspireEmptyTabs(std::string_view bytes) {
  auto tabs = DecodeTabs(bytes);
  return tabs && tabs->empty();
}

bool LarkspirePlaceholderTabs(std::string_view bytes) {
  auto tabs = DecodeTabList(bytes);
  return tabs && std::all_of(tabs->begin(), tabs->end(), [](const SavedTab& t) { return PlaceholderURL(t.url); });
}

bool LarkspireRestoreTabsArgument(std::string_view argument) {
  return argument == kRestoreFlag || (argument.starts_with(kRestoreFlag) && argument[kRestoreFlag.size()] == '=');
}

std::optional<std::string> LarkspireTabsFromURLs(std::span<const std::string> urls) {
  std::vector<std::string> valid;
  for (const auto& url : urls) {
    if (LarkspireValidTabURL(url)) valid.push_back(url);
  }
  if (valid.empty() || valid.size() > kLarkspireTabsMaxEntries) return std::nullopt;
  std::string bytes = EncodeTabs(valid);
  if (bytes.size() > kLarkspireTabsMaxBytes) return std::nullopt;
  return bytes;
}

base::Result<ConfinedDir> OpenLarkspireTabsRoot(const LarkspireManager& manager, const fs::path& profile_dir) {
  return OpenLarkspireTabsRoot(manager.data_dir(), profile_dir);
}

base::Result<ConfinedDir> OpenLarkspireTabsRoot(const fs::path& data_root, const fs::path& profile_dir) {
  if (!profile_dir.string().starts_with('/')) return base::Fail(base::Error::New("Larkspire 标签页目录必须是绝对路径"));
  const fs::path data_dir = Cleaned(data_root);
  const fs::path rel = Cleaned(profile_dir).lexically_relative(data_dir);
  if (rel.empty() || rel == "." || rel == ".." || rel.string().starts_with("../")) {
    return base::Fail(base::Error::New("Larkspire 标签页目录不在应用数据目录内"));
  }
  auto data_examined = kernelfiles::Lstat(data_dir);
  if (!data_examined || !S_ISDIR(data_examined->st_mode)) {
    return base::Fail(base::Error::New("Larkspire 应用数据目录无效"));
  }
  WRENMOOR_ASSIGN_OR_RETURN(
      auto data_fd, kernelfiles::OpenDirHandleChecked(data_dir, *data_examined,
                                                      base::Error::New("Larkspire 应用数据目录在核验期间变化")));
  fs::path level;
  struct stat last {};
  for (const auto& component : rel) {
    level /= component;
    auto examined = kernelfiles::LstatAt(data_fd.get(), level);
    if (!examined || !S_ISDIR(examined->st_mode)) {
      return base::Fail(base::Error::New("Larkspire 标签页目录包含符号链接或普通文件"));
    }
    last = *examined;
  }
  WRENMOOR_ASSIGN_OR_RETURN(
      auto profile_fd, kernelfiles::OpenDirHandleAtChecked(data_fd.get(), rel, last,
                                                           base::Error::New("Larkspire 标签页目录在核验期间变化")));
  return ConfinedDir::Adopt(std::move(profile_fd), profile_dir);
}

base::Result<LarkspireTabsFileContent> ReadLarkspireTabsFile(const ConfinedDir& dir) {
  LarkspireTabsFileContent content;
  auto examined = dir.Lstat(kLarkspireTabsFile);
  if (!examined) {
    if (examined.error().Is(base::ErrNotExist)) return content;
    return base::Fail(examined.error());
  }
  if (!S_ISREG(examined->st_mode)) return base::Fail(ErrTabsNotRegular());
  content.info = *examined;
  if (static_cast<std::size_t>(examined->st_size) > kLarkspireTabsMaxBytes) return content;
  WRENMOOR_ASSIGN_OR_RETURN(auto fd, dir.OpenFile(kLarkspireTabsFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !kernelfiles::SameFile(opened, *examined)) {
    return base::Fail(ErrTabsChangedWhileChecked());
  }
  auto again = dir.Lstat(kLarkspireTabsFile);
  if (!again || !S_ISREG(again->st_mode) || !kernelfiles::SameFile(*again, *examined)) {
    return base::Fail(ErrTabsChangedWhileRead());
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto bytes, ReadUpTo(fd.get(), kLarkspireTabsMaxBytes, kLarkspireTabsFile));
  if (bytes.size() > kLarkspireTabsMaxBytes) return content;
  content.bytes = std::move(bytes);
  return content;
}

base::Error WriteLarkspireTabsFile(const ConfinedDir& dir, std::string_view bytes) {
  return ReplaceTabsFile(dir, bytes, false);
}

base::Result<std::vector<std::string>> LarkspireLaunchTabList(std::span<const std::string> open_urls) {
  std::vector<std::string> list;
  for (const auto& url : open_urls) {
    const std::string_view trimmed = base::TrimSpace(url);
    if (trimmed.empty()) continue;
    if (!LarkspireValidTabURL(trimmed) || trimmed.starts_with('-')) return base::Fail(ErrLarkspireTabAddress);
    list.emplace_back(trimmed);
  }
  return list;
}

base::Result<LarkspireLaunchTabs> ResolveLarkspireLaunchTabs(const LarkspireManager& manager,
                                                             const fs::path& profile_dir,
                                                             std::span<const std::string> open_urls,
                                                             std::span<const std::string> arguments, bool replace) {
  LarkspireLaunchTabs result{{open_urls.begin(), open_urls.end()}, {arguments.begin(), arguments.end()}};
  if (!replace && !AnyRestoreFlag(arguments)) return result;
  WRENMOOR_ASSIGN_OR_RETURN(auto dir, OpenLarkspireTabsRoot(manager, profile_dir));
  WRENMOOR_ASSIGN_OR_RETURN(auto file, ReadLarkspireTabsFile(dir));
  if (!file.bytes) {
    auto examined = dir.Lstat(kLarkspireTabsFile);
    if (examined && static_cast<std::size_t>(examined->st_size) > kLarkspireTabsMaxBytes) {
      return base::Fail(base::Error::New("Larkspire 标签页导出超过大小上限"));
    }
    if (!examined && !examined.error().Is(base::ErrNotExist)) return base::Fail(examined.error());
  } else {
    auto tabs = DecodeTabs(*file.bytes);
    if (!tabs || tabs->size() > kLarkspireTabsMaxEntries) {
      return base::Fail(base::Error::New("Larkspire 标签页文件必须是有效的 URL 数组"));
    }
    result.urls.clear();
    for (const auto& tab : *tabs) {
      if (!LarkspireValidTabURL(tab.url) || tab.url.starts_with('-')) return base::Fail(ErrLarkspireTabAddress);
      result.urls.push_back(tab.url);
    }
  }
  if (file.bytes || replace || !open_urls.empty()) result.arguments = WithoutRestoreFlags(arguments);
  return result;
}

base::Result<LarkspireTabsReplacement> PrepareLarkspireTabsReplacement(const LarkspireManager& manager,
                                                                       const fs::path& profile_dir,
                                                                       std::span<const std::string> urls) {
  const std::string bytes = EncodeTabs(urls);
  if (urls.size() > kLarkspireTabsMaxEntries || bytes.size() > kLarkspireTabsMaxBytes) {
    return base::Fail(base::Error::New("Larkspire 标签页超过保存上限"));
  }
  LarkspireTabsReplacement replacement;
  WRENMOOR_ASSIGN_OR_RETURN(replacement.dir_, OpenLarkspireTabsRoot(manager, profile_dir));
  replacement.backup_ = NewLarkspireBackupPath("tab-backups");
  auto examined = replacement.dir_.Lstat(kLarkspireTabsFile);
  if (!examined && !examined.error().Is(base::ErrNotExist)) return base::Fail(examined.error());
  if (examined) {
    if (!S_ISREG(examined->st_mode)) return base::Fail(ErrTabsNotRegular());
    if (auto err = MakeLarkspireDataBackupDirectory(replacement.dir_, replacement.backup_)) return base::Fail(err);
    if (auto err = replacement.dir_.Rename(kLarkspireTabsFile, replacement.backup_ / kLarkspireTabsFile)) {
      return base::Fail(err);
    }
    replacement.had_original_ = true;
  }
  if (auto err = WriteLarkspireTabsFile(replacement.dir_, bytes)) {
    return base::Fail(base::Join({err, replacement.Finish(false)}));
  }
  return replacement;
}

base::Error LarkspireTabsReplacement::Finish(bool started) {
  if (!dir_.valid()) return base::kOk;
  struct CloseAtEnd {
    ConfinedDir& dir;
    ~CloseAtEnd() { dir.Close(); }
  } close_at_end{dir_};
  if (started) return base::kOk;
  auto examined = dir_.Lstat(kLarkspireTabsFile);
  if (!examined && !examined.error().Is(base::ErrNotExist)) return examined.error();
  if (examined) {
    if (!S_ISREG(examined->st_mode)) return ErrTabsNotRegular();
    if (auto err = MakeLarkspireDataBackupDirectory(dir_, backup_)) return err;
    if (auto err = dir_.Rename(kLarkspireTabsFile, backup_ / kFailedTabsFile)) return err;
  }
  if (had_original_) return dir_.Rename(backup_ / kLarkspireTabsFile, kLarkspireTabsFile);
  return base::kOk;
}

LarkspireLaunchSnapshot LarkspireLaunchTabsSnapshot(const LarkspireLaunchTabs& tabs) {
  LarkspireLaunchSnapshot snapshot;
  snapshot.bytes = LarkspireTabsFromURLs(tabs.urls).value_or("[]");
  snapshot.empty_tabs_start = tabs.urls.empty() && !AnyRestoreFlag(tabs.arguments);
  return snapshot;
}

base::Result<std::optional<std::string>> InitialLarkspireTabsSnapshot(const LarkspireManager& manager,
                                                                      const fs::path& profile_dir,
                                                                      std::span<const std::string> urls) {
  std::vector<std::string> web;
  for (const auto& url : urls) {
    auto parsed = proxy::ParseURL(url);
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty()) {
      web.push_back(url);
    }
  }
  std::optional<std::string> from_urls = LarkspireTabsFromURLs(web);
  WRENMOOR_ASSIGN_OR_RETURN(auto dir, OpenLarkspireTabsRoot(manager, profile_dir));
  WRENMOOR_ASSIGN_OR_RETURN(auto file, ReadLarkspireTabsFile(dir));
  if (file.bytes && (LarkspireValidNonemptyTabs(*file.bytes) || LarkspireEmptyTabs(*file.bytes))) return file.bytes;
  return from_urls;
}

base::Error RestoreLarkspireTabsAfterExit(const LarkspireManager& manager, LarkspireProcess& process) {
  using namespace std::chrono_literals;
  const auto [snapshot, empty_tabs_start] = process.tabs.RestoreSnapshotForExit();
  const bool snapshot_valid = snapshot && LarkspireValidNonemptyTabs(*snapshot);
  std::string bytes;
  bool (*qualifies)(std::string_view) = nullptr;
  if (empty_tabs_start && !snapshot_valid) {
    bytes = "[]";
    qualifies = LarkspirePlaceholderTabs;
  } else if (snapshot_valid) {
    bytes = *snapshot;
    qualifies = LarkspireEmptyTabs;
  } else {
    return base::kOk;
  }
  const fs::path profile_dir(process.record.profile_dir);
  base::UniqueFd taken_lock;
  if (!process.lock.valid()) {
    auto lock = manager.AcquireProfileLock(profile_dir);
    if (!lock) return base::kOk;
    taken_lock = std::move(*lock);
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto dir, OpenLarkspireTabsRoot(manager, profile_dir));

  struct Observation {
    struct stat info;
    std::string bytes;
  };
  std::optional<Observation> previous;
  int stable = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    WRENMOOR_ASSIGN_OR_RETURN(bool in_use, LarkspireProfileInUse(profile_dir));
    if (in_use) {
      std::this_thread::sleep_for(100ms);
      previous.reset();
      continue;
    }
    auto file = ReadLarkspireTabsFile(dir);
    if (!file && (file.error().Is(ErrTabsChangedWhileChecked()) || file.error().Is(ErrTabsChangedWhileRead()))) {
      // Replaced while being read: a change like any other, not a failure.
      std::this_thread::sleep_for(100ms);
      previous.reset();
      stable = 0;
      continue;
    }
    if (!file) return file.error();
    if (!file->bytes || !qualifies(*file->bytes)) return base::kOk;
    if (previous && kernelfiles::SameUnchangedFile(previous->info, file->info) && previous->bytes == *file->bytes) {
      ++stable;
    } else {
      stable = 0;
    }
    if (stable >= 2) return WriteLarkspireTabsSnapshot(dir, profile_dir, file->info, bytes);
    std::this_thread::sleep_for(100ms);
    previous = Observation{file->info, std::move(*file->bytes)};
  }
  return base::kOk;
}

base::Error WriteLarkspireTabsSnapshot(const ConfinedDir& dir, const fs::path& profile_dir, const struct stat& expected,
                                       std::string_view bytes) {
  WRENMOOR_ASSIGN_OR_RETURN(bool in_use, LarkspireProfileInUse(profile_dir));
  if (in_use) return base::kOk;
  WRENMOOR_ASSIGN_OR_RETURN(auto file, ReadLarkspireTabsFile(dir));
  if (!file.bytes || !kernelfiles::SameFile(file.info, expected)) return base::kOk;
  const bool qualifies =
      LarkspireEmptyTabs(*file.bytes) || (LarkspireEmptyTabs(bytes) && LarkspirePlaceholderTabs(*file.bytes));
  if (!qualifies) return base::kOk;
  WRENMOOR_ASSIGN_OR_RETURN(auto self, dir.StatSelf());
  auto examined = kernelfiles::Lstat(profile_dir);
  if (!examined || !S_ISDIR(examined->st_mode) || !kernelfiles::SameFile(*examined, self)) {
    return base::Error::New("Larkspire 标签页目录在恢复期间变化");
  }
  return ReplaceTabsFile(dir, bytes, true);
}

}  // namespace wrenmoor::browser
