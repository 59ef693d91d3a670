// The cookie export of a closed profile: the pending import, else the
// kernel's own export file, as JSON or Netscape text, handed out as bytes or
// written privately to a file of the user's choice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/cleanup.h"
#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/cache.h"
#include "browser/guard_files.h"
#include "browser/process_records.h"
#include "db/profile.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/cookie_service.h"
#include "services/export_files.h"
#include "services/native_snapshot.h"
#include "services/pending_markers.h"
#include "services/runtime_record.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;
using cookie::ErrInvalidCookieInput;

namespace {

const NativeFileErrors& KernelExportErrors() {
  static const NativeFileErrors errors{
      .inspect = "inspect native cookie export: %w",
      .not_regular = base::Error::New("native cookie export must be a regular file without symlinks"),
      .open = "open native cookie export: %w",
      .inspect_opened = "inspect opened native cookie export: %w",
      .changed = base::Error::New("native cookie export changed during validation"),
      .protect = "protect native cookie export: %w",
      .read = "read native cookie export: %w",
      .too_large = base::Error::New("native cookie export exceeds size limit")};
  return errors;
}

bool IsNetscapeFormat(std::string_view extension) { return extension == ".txt"; }

// Each level of `dir`, up to the root, a real directory.
base::Error RequireRealDirectoryParents(const fs::path& dir) {
  fs::path level = base::CleanSlashPath(dir.native());
  while (true) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0) {
      return base::Errorf("inspect cookie export directory: %w", base::PathError("lstat", level, errno));
    }
    if (!S_ISDIR(st.st_mode)) return base::Error::New("cookie export directory must not contain symlinks");
    if (level == level.root_path() || !level.has_relative_path()) return {};
    level = level.parent_path();
  }
}

// The absolute, cleaned form of `path` (its last element kept as written).
base::Result<fs::path> AbsoluteCleaned(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return base::Fail(base::PathError("abs", path, ec.value()));
  return fs::path(base::CleanSlashPath(absolute.native()));
}

}  // namespace

base::Result<std::string> CookieExportExtension(std::string_view format) {
  const std::string kind = base::ToLower(base::TrimSpace(format));
  if (kind.empty() || kind == "json") return std::string(".json");
  if (kind == "txt" || kind == "netscape") return std::string(".txt");
  return base::Fail(base::Errorf("%w: unsupported cookie export format", ErrInvalidCookieInput));
}

base::Result<std::string> EncodeCookieExport(const std::vector<cookie::Cookie>& cookies, std::string_view format) {
  WRENMOOR_ASSIGN_OR_RETURN(auto extension, CookieExportExtension(format));
  if (IsNetscapeFormat(extension)) {
    auto text = cookie::NetscapeText(cookies);
    if (!text.has_value()) return base::Fail(base::Errorf("encode cookie export: %w", text.error()));
    return std::move(*text);
  }
  auto compact = jsonutil::EncodeChecked(cookies);
  if (!compact.has_value()) return base::Fail(base::Errorf("encode cookie export: %w", compact.error()));
  return jsonutil::IndentCompact(*compact);
}

base::Error WritePrivateCookieExport(const fs::path& destination, std::string_view content) {
  if (base::TrimSpace(destination.native()).empty()) return base::Error::New("cookie export destination is empty");
  WRENMOOR_ASSIGN_OR_RETURN(auto absolute, AbsoluteCleaned(destination));
  const std::string name = absolute.filename().native();
  if (name.empty() || name == "." || name == "/") return base::Error::New("cookie export destination is invalid");
  std::error_code ec;
  const fs::path directory = fs::canonical(absolute.parent_path(), ec);
  if (ec) {
    return base::Errorf("resolve cookie export directory: %w",
                        base::PathError("realpath", absolute.parent_path(), ec.value()));
  }
  WRENMOOR_RETURN_IF_ERROR(RequireRealDirectoryParents(directory));
  static const base::Error kChanged = base::Error::New("cookie export directory changed during validation");
  WRENMOOR_ASSIGN_OR_RETURN(auto dir, browser::ConfinedDir::Open(directory, kChanged, kChanged));
  static const base::Error kNotRegular =
      base::Error::New("cookie export destination must be a regular file without symlinks");
  const auto check = [&] { return CheckExportDestination(dir, name, kNotRegular); };
  WRENMOOR_RETURN_IF_ERROR(check());
  const std::string temp_name = "." + name + "." + base::RandomHex(12) + ".tmp";
  return WriteExportFile(dir, name, temp_name, content, check).error;
}

base::Result<CookieExport> CookieService::ExportCookieData(std::string_view profile_id, std::string_view format) {
  if (!ValidLarkspireProfileID(profile_id)) return base::Fail(base::Error::New("invalid profile ID"));
  if (auto extension = CookieExportExtension(format); !extension.has_value()) return base::Fail(extension.error());
  WRENMOOR_ASSIGN_OR_RETURN(auto profile, LarkspireProfile(profile_id));
  auto cookies = ReadLarkspireCookies(profile);
  if (!cookies.has_value()) return base::Fail(base::Errorf("read profile cookies: %w", cookies.error()));
  WRENMOOR_ASSIGN_OR_RETURN(auto content, EncodeCookieExport(cookies->cookies, format));
  return CookieExport{std::move(content), std::move(profile), std::string(cookies->source)};
}

base::Result<CookieService::ProfileCookies> CookieService::ReadLarkspireCookies(const db::Profile& profile) {
  // No launch of any profile starts while the kernel's export is read.
  std::optional<KernelLock> kernel;
  if (browser_ != nullptr) kernel.emplace(*browser_);
  WRENMOOR_ASSIGN_OR_RETURN(auto marked, ReadLarkspireCookiePending(database_, profile.id));
  const bool running =
      browser_ != nullptr ? browser_->IsProfileRunning(profile.id) : marked.profile.status == db::kProfileStatusRunning;
  if (running) return base::Fail(ErrCookieExportProfileRunning);

  const auto configured = [](const PendingProfile& pending) -> base::Result<ProfileCookies> {
    WRENMOOR_ASSIGN_OR_RETURN(auto cookies, ConfiguredLarkspireCookies(pending.profile));
    return ProfileCookies{std::move(cookies), kCookieSourcePendingImport};
  };
  const fs::path profile_dir = LarkspireProfileDirectory(data_dir_, profile.id);
  const std::pair<fs::path, std::string_view> levels[] = {
      {profile_dir.parent_path(), "unsafe cookie profile parent: %w"},
      {profile_dir, "unsafe cookie profile directory: %w"}};
  for (const auto& [dir, unsafe] : levels) {
    if (auto err = CheckProfileDataDirectory(dir)) {
      if (!err.Is(base::ErrNotExist)) return base::Fail(base::Errorf(unsafe, err));
      if (marked.pending) return configured(marked);
      return base::Fail(ErrCookieExportMissing);
    }
  }

  base::Cleanups cleanups;
  auto release = browser::AcquireLarkspireProfileDataLock(data_dir_, profile_dir);
  if (!release.has_value()) {
    if (release.error().Is(browser::ErrLarkspireProfileRunning)) return base::Fail(ErrCookieExportProfileRunning);
    return base::Fail(base::Errorf("lock cookie profile data: %w", release.error()));
  }
  cleanups.Add(std::move(*release));
  auto in_use = browser::LarkspireProfileInUse(profile_dir);
  if (!in_use.has_value()) return base::Fail(base::Errorf("verify profile is closed: %w", in_use.error()));
  if (*in_use) return base::Fail(ErrCookieExportProfileRunning);

  WRENMOOR_ASSIGN_OR_RETURN(marked, ReadLarkspireCookiePending(database_, profile.id));
  if (marked.pending) return configured(marked);
  return ReadKernelCookieExport(profile_dir);
}

base::Result<CookieService::ProfileCookies> CookieService::ReadKernelCookieExport(const fs::path& profile_dir) {
  base::UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return base::Fail(base::Errorf("open cookie profile directory: %w", base::PathError("open", profile_dir, errno)));
  }
  struct stat examined {};
  if (::lstat(profile_dir.c_str(), &examined) != 0) {
    return base::Fail(
        base::Errorf("inspect cookie profile directory: %w", base::PathError("lstat", profile_dir, errno)));
  }
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return base::Fail(base::Error::New("cookie profile directory changed during validation"));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto file, ReadLarkspireNativeFile(dir.get(), kLarkspireCookieFileName,
                                                               kLarkspireCookieFileLimit, KernelExportErrors()));
  if (!file.exists) return base::Fail(ErrCookieExportMissing);
  auto cookies = cookie::ParseLarkspireExport(file.bytes);
  if (!cookies.has_value()) return base::Fail(base::Errorf("parse native cookie export: %w", cookies.error()));
  return ProfileCookies{std::move(*cookies), kCookieSourceBrowserSnapshot};
}

base::Error CookieService::ExportCookiesToFile(std::string_view profile_id, const fs::path& destination,
                                               std::string_view format) {
  WRENMOOR_ASSIGN_OR_RETURN(auto exported, ExportCookieData(profile_id, format));

  // The kernel's own export may never be replaced, also not through a link.
  const fs::path kernel_file =
      fs::path(LarkspireProfileDirectory(data_dir_, profile_id)) / std::string(kLarkspireCookieFileName);
  std::vector<base::Error> resolve_errors;
  std::error_code ec;
  fs::path protected_path = fs::canonical(kernel_file, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    struct stat st {};
    if (::lstat(kernel_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      resolve_errors.push_back(base::PathError("realpath", kernel_file, ec.value()));
    } else {
      fs::path data = fs::canonical(data_dir_, ec);
      if (ec) {
        resolve_errors.push_back(base::PathError("realpath", data_dir_, ec.value()));
      } else {
        protected_path = data / "profiles" / std::string(profile_id) / std::string(kLarkspireCookieFileName);
      }
    }
  } else if (ec) {
    resolve_errors.push_back(base::PathError("realpath", kernel_file, ec.value()));
  }
  auto absolute = AbsoluteCleaned(destination);
  if (!absolute.has_value()) resolve_errors.push_back(absolute.error());
  if (!resolve_errors.empty()) return base::Errorf("resolve cookie export path: %w", base::Join(resolve_errors));

  const fs::path directory = fs::canonical(absolute->parent_path(), ec);
  if (ec) {
    return base::Errorf("resolve cookie export directory: %w",
                        base::PathError("realpath", absolute->parent_path(), ec.value()));
  }
  if (directory / absolute->filename() == protected_path) {
    return base::Error::New("cookie export destination cannot replace lk_cookie.txt");
  }
  if (auto err = WritePrivateCookieExport(destination, exported.content)) {
    return base::Errorf("write cookie export: %w", err);
  }
  return {};
}

}  // namespace wrenmoor::services
