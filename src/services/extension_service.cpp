#include "services/extension_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "appevents/events.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/extensions.h"
#include "db/profiles.h"
#include "extension/extension.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/direct_http.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgent = "Wrenmoor/1.0";
constexpr std::string_view kExtensionsFolder = "extensions";

std::vector<db::Extension> Usable(std::vector<db::Extension> extensions) {
  std::erase_if(extensions, [](const db::Extension& e) { return !db::IsAllowedBrowserType(e.browser_type); });
  return extensions;
}

// The browser type of a row, or the store's no-row error.
base::Result<std::string> BrowserTypeOf(db::Conn& conn, std::string_view table, std::string_view id) {
  const std::string sql = table == "extension_groups" ? "SELECT browser_type FROM extension_groups WHERE id = ?"
                                                      : "SELECT COALESCE(browser_type, 'chromium') FROM extensions "
                                                        "WHERE id = ?";
  auto type = conn.QueryText(sql, id);
  if (!type) return base::Fail(type.error());
  if (!*type) return base::Fail(db::ErrNoRows);
  return std::move(**type);
}

void LogRemoval(const std::string& path, const base::Error& err) {
  if (err) base::log::Warn("extension directory not removed", {{"path", path}, {"error", err.message()}});
}

// A store package in the temporary directory, removed when this goes away.
class TemporaryPackage {
 public:
  ~TemporaryPackage() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  base::Error Create(const fs::path& dir) {
    // "wrenmoor-chrome-extension-*.crx": the random part replaces the star.
    std::string name = (dir / "wrenmoor-chrome-extension-XXXXXX.crx").string();
    const int fd = ::mkstemps(name.data(), 4);  // O_EXCL, mode 0600
    if (fd < 0) return base::PathError("open", dir / kChromeExtensionPackagePattern, errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd_ = fd;
    path_ = name;
    return {};
  }
  base::Error Write(std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("write", path_, errno);
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  base::Error Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::PathError("close", path_, errno);
    return {};
  }
  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

std::optional<std::string> NormalizeChromeExtensionID(std::string_view id) {
  std::string normalized = base::ToLower(base::TrimSpace(id));
  if (normalized.size() != 32) return std::nullopt;
  for (char c : normalized) {
    if (c < 'a' || c > 'p') return std::nullopt;
  }
  return normalized;
}

base::Error RemoveExtensionDir(const fs::path& data_dir, const std::string& path) {
  const fs::path root = fs::absolute(data_dir).lexically_normal();
  fs::path target = fs::absolute(fs::path(path)).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  const std::string name = target.filename().string();
  if (target.parent_path() != root / kExtensionsFolder || name.empty() || name == "." || name == "..") {
    return base::Errorf("extension directory %q is not directly inside %q; left alone", path,
                        (root / kExtensionsFolder).string());
  }
  base::UniqueFd data_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data_fd.valid()) {
    if (errno == ENOENT) return {};
    return base::PathError("open", root, errno);
  }
  auto folder = base::OpenBeneath(data_fd.get(), kExtensionsFolder, O_RDONLY | O_DIRECTORY);
  if (!folder) {
    if (folder.error().Is(base::ErrNotExist)) return {};
    return folder.error();
  }
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", target, errno);
  }
  if (!S_ISDIR(st.st_mode)) return {};
  return base::RemoveTreeAt(folder->get(), name, target);
}

ExtensionService::ExtensionService(db::DB& database, std::string data_dir, BrowserService* browser,
                                   ExtensionServiceOptions options)
    : db_(database), data_dir_(std::move(data_dir)), browser_(browser), options_(std::move(options)) {}

// ---- extensions ----------------------------------------------------------------

base::Result<std::vector<db::Extension>> ExtensionService::ListExtensions() {
  auto all = db::Extensions(db_).ListExtensions();
  if (!all) return base::Fail(all.error());
  return Usable(std::move(*all));
}

base::Result<std::vector<db::Extension>> ExtensionService::GetProfileExtensions(std::string_view profile_id) {
  auto own = db::Extensions(db_).GetProfileExtensions(profile_id);
  if (!own) return base::Fail(own.error());
  return Usable(std::move(*own));
}

base::Result<db::Extension> ExtensionService::InstallExtension(const std::string& package_path) {
  return Install(package_path, db::kInstallSourceLocalFile, "");
}

base::Result<db::Extension> ExtensionService::Install(const std::string& package_path, std::string_view source,
                                                      std::string_view source_id) {
  std::lock_guard lock(install_mu_);
  auto installed = extension::Install(package_path, fs::path(data_dir_) / kExtensionsFolder);
  if (!installed) return base::Fail(base::Errorf("install extension: %w", installed.error()));
  db::Extensions extensions(db_);
  auto exists = extensions.ExtensionExistsByNameVersion(installed->name, installed->version);
  if (exists && *exists) {
    LogRemoval(installed->path, RemoveExtensionDir(data_dir_, installed->path));
    return base::Fail(base::Errorf("extension %q v%s is already installed", installed->name, installed->version));
  }
  db::Extension record{.id = "",
                       .name = installed->name,
                       .version = installed->version,
                       .description = installed->description,
                       .author = installed->author,
                       .homepage_url = installed->homepage_url,
                       .path = installed->path,
                       .icon_path = installed->icon_path,
                       .browser_type = installed->browser_type,
                       .manifest_version = installed->manifest_version,
                       .install_source = std::string(source),
                       .source_id = std::string(source_id),
                       .created_at = {}};
  if (auto err = extensions.CreateExtension(record)) return base::Fail(base::Errorf("save extension: %w", err));
  return record;
}

std::string ExtensionService::ChromeExtensionDownloadURL(std::string_view store_id) const {
  std::string url = options_.crx_endpoint + "?";
  const std::pair<std::string_view, std::string> query[] = {
      {"acceptformat", "crx2,crx3"},
      {"prodversion", "140.0.0.0"},
      {"response", "redirect"},
      {"x", "id=" + std::string(store_id) + "&installsource=ondemand&uc"},
  };
  for (std::size_t i = 0; i < std::size(query); ++i) {
    if (i > 0) url += '&';
    url += query[i].first;
    url += '=';
    base::AppendPercentEncoded(url, query[i].second, "-_.~");
  }
  return url;
}

base::Result<db::Extension> ExtensionService::InstallChromeExtensionByID(std::string_view store_id) {
  auto id = NormalizeChromeExtensionID(store_id);
  if (!id) return base::Fail(base::Errorf("invalid chrome extension id: %s", store_id));
  auto existing = db::Extensions(db_).GetExtensionBySource(db::kInstallSourceChromeWebStore, *id);
  if (existing) return base::Fail(base::Errorf("extension is already installed: %s", existing->name));
  if (!existing.error().Is(db::ErrNotFound)) {
    return base::Fail(base::Errorf("check existing chrome extension: %w", existing.error()));
  }

  static const base::Error kStatusRefused = base::Error::New("status refused");
  static const base::Error kLimitReached = base::Error::New("limit reached");
  constexpr std::int64_t kReadLimit = kMaxChromeExtensionPackageBytes + 1;
  TemporaryPackage package;
  std::int64_t copied = 0;
  const fs::path temp_dir = options_.temp_dir.empty() ? fs::temp_directory_path() : options_.temp_dir;
  DirectRequest request{.url = ChromeExtensionDownloadURL(*id),
                        .user_agent = std::string(kUserAgent),
                        .timeout = options_.download_timeout,
                        .follow_redirects = true,
                        .ca_pem = options_.ca_pem};
  int status = 0;
  base::Error file_error;
  request.on_body = [&](int answer_status, std::string_view chunk) -> base::Error {
    status = answer_status;
    if (status < 200 || status > 299) return kStatusRefused;
    if (!package.created()) {
      if (auto err = package.Create(temp_dir))
        return file_error = base::Errorf("create temporary extension file: %w", err);
    }
    const std::int64_t room = kReadLimit - copied;
    if (static_cast<std::int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<std::size_t>(room));
    if (auto err = package.Write(chunk)) return file_error = base::Errorf("save chrome extension package: %w", err);
    copied += static_cast<std::int64_t>(chunk.size());
    return copied >= kReadLimit ? kLimitReached : base::Error{};
  };
  auto sent = DirectHTTP(downloads_, request);
  if (file_error) return base::Fail(file_error);
  if (sent) {
    status = *sent;
  } else if (sent.error() != kStatusRefused && sent.error() != kLimitReached) {
    return base::Fail(base::Errorf("download chrome extension: %w", sent.error()));
  }
  if (status == 204)
    return base::Fail(base::Error::New("chrome web store did not provide a package for this extension"));
  if (status < 200 || status > 299) return base::Fail(base::Errorf("download chrome extension: HTTP %d", status));
  if (!package.created()) {
    if (auto err = package.Create(temp_dir))
      return base::Fail(base::Errorf("create temporary extension file: %w", err));
  }
  if (auto err = package.Close()) return base::Fail(base::Errorf("close temporary extension file: %w", err));
  if (copied == 0) return base::Fail(base::Error::New("chrome web store returned an empty extension package"));
  if (copied >= kReadLimit) {
    return base::Fail(base::Errorf("chrome extension package exceeds %d MB", kMaxChromeExtensionPackageBytes >> 20));
  }
  auto record = Install(package.path(), db::kInstallSourceChromeWebStore, *id);
  if (!record) return base::Fail(record.error());
  appevents::Emit(appevents::kExtensionsInstalled, *record);
  return record;
}

void ExtensionService::CancelStoreDownloads() { downloads_->Cancel(); }

base::Result<std::optional<db::Extension>> ExtensionService::GetChromeExtensionInstallState(std::string_view store_id) {
  auto id = NormalizeChromeExtensionID(store_id);
  if (!id) return base::Fail(base::Errorf("invalid chrome extension id: %s", store_id));
  auto existing = db::Extensions(db_).GetExtensionBySource(db::kInstallSourceChromeWebStore, *id);
  if (existing) return std::optional<db::Extension>(std::move(*existing));
  if (existing.error().Is(db::ErrNotFound)) return std::optional<db::Extension>();
  return base::Fail(existing.error());
}

base::Error ExtensionService::DeleteExtension(std::string_view extension_id) {
  std::lock_guard lock(install_mu_);
  const std::string id(extension_id);
  std::optional<std::string> removed;
  return WithExtensionAffectedProfilesLocked(
      browser_, db_, {id},
      [&](const base::Context::Ptr&, db::Conn& conn) -> base::Error {
        removed.reset();
        auto path = conn.QueryText("SELECT path FROM extensions WHERE id = ?", id);
        if (!path) return path.error();
        if (!*path) return {};
        if (auto err = conn.Exec("DELETE FROM extensions WHERE id = ?", id)) return err;
        if (conn.Changes() == 1) removed = **path;
        return {};
      },
      [&] {
        if (removed) LogRemoval(*removed, RemoveExtensionDir(data_dir_, *removed));
      },
      before_lock_);
}

base::Result<std::int64_t> ExtensionService::DeleteExtensionsByName(std::string_view name) {
  std::lock_guard lock(install_mu_);
  auto all = db::Extensions(db_).ListExtensions();
  if (!all) return base::Fail(all.error());
  std::vector<std::string> ids;
  for (const auto& e : *all) {
    if (e.name == name) ids.push_back(e.id);
  }
  const std::string wanted(name);
  std::int64_t count = 0;
  std::vector<std::string> removed;
  auto err = WithExtensionAffectedProfilesLocked(
      browser_, db_, ids,
      [&](const base::Context::Ptr&, db::Conn& conn) -> base::Error {
        count = 0;
        removed.clear();
        for (const std::string& id : ids) {
          auto path = conn.QueryText("SELECT path FROM extensions WHERE id = ? AND name = ?", id, wanted);
          if (!path) return path.error();
          if (!*path) continue;
          if (auto err = conn.Exec("DELETE FROM extensions WHERE id = ? AND name = ?", id, wanted)) return err;
          const std::int64_t deleted = conn.Changes();
          count += deleted;
          if (deleted == 1) removed.push_back(**path);
        }
        return {};
      },
      [&] {
        for (const auto& path : removed) LogRemoval(path, RemoveExtensionDir(data_dir_, path));
      },
      before_lock_);
  if (err) return base::Fail(err);
  return count;
}

// ---- extension groups ------------------------------------------------------------

base::Error ExtensionService::WithGroupProfilesLocked(std::string_view group_id, LinkedChange change) {
  return WithGroupLinkedProfilesLocked(browser_, db_, "extension_group_id", group_id, std::move(change), before_lock_);
}

base::Result<std::vector<db::ExtensionGroup>> ExtensionService::ListExtensionGroups() {
  auto groups = db::Extensions(db_).ListExtensionGroups();
  if (!groups) return base::Fail(groups.error());
  std::vector<db::ExtensionGroup> kept;
  for (auto& group : *groups) {
    if (!db::IsAllowedBrowserType(group.browser_type)) continue;
    group.browser_type = db::kBrowserTypeLarkspire;
    group.extensions = Usable(std::move(group.extensions));
    kept.push_back(std::move(group));
  }
  return kept;
}

base::Result<bool> ExtensionService::ExtensionGroupExists(std::string_view group_id) {
  auto count = db_.QueryInt64(R"sql(SELECT COUNT(*) FROM extension_groups WHERE id=?)sql", group_id);
  if (!count) return base::Fail(count.error());
  return count->value_or(0) > 0;
}

base::Result<db::ExtensionGroup> ExtensionService::CreateExtensionGroup(std::string_view name,
                                                                        std::string_view browser_type) {
  db::ExtensionGroup group{.id = "",
                           .name = std::string(name),
                           .browser_type = std::string(browser_type),
                           .extensions = {},
                           .created_at = {}};
  if (auto err = db::Extensions(db_).CreateExtensionGroup(group)) return base::Fail(err);
  group.created_at = {};
  return group;
}

base::Result<db::ExtensionGroup> ExtensionService::SaveExtensionGroup(const db::ExtensionGroup& group) {
  db::ExtensionGroup working = group;
  auto err = WithGroupProfilesLocked(group.id, [&](const base::Context::Ptr&, db::Conn& conn) {
    working = group;
    return db::Extensions::WriteExtensionGroup(conn, working);
  });
  if (err) return base::Fail(err);
  auto members = db::Extensions(db_).GetExtensionGroupExtensions(working.id);
  if (!members) return base::Fail(members.error());
  working.extensions = std::move(*members);
  return working;
}

base::Error ExtensionService::UpdateExtensionGroup(std::string_view group_id, std::string_view name) {
  return db::Extensions(db_).UpdateExtensionGroup(group_id, name);
}

base::Error ExtensionService::DeleteExtensionGroup(std::string_view group_id) {
  const std::string id(group_id);
  return WithGroupProfilesLocked(id, [&](const base::Context::Ptr&, db::Conn& conn) {
    return conn.Exec("DELETE FROM extension_groups WHERE id = ?", id);
  });
}

base::Error ExtensionService::AddExtensionToGroup(std::string_view group_id, std::string_view extension_id) {
  const std::string group(group_id), extension(extension_id);
  return WithGroupProfilesLocked(group, [&](const base::Context::Ptr&, db::Conn& conn) -> base::Error {
    auto group_type = BrowserTypeOf(conn, "extension_groups", group);
    if (!group_type) return group_type.error();
    if (!db::IsAllowedBrowserType(*group_type)) return db::ErrUnsupportedBrowserType;
    auto extension_type = BrowserTypeOf(conn, "extensions", extension);
    if (!extension_type) return extension_type.error();
    if (!db::IsAllowedBrowserType(*extension_type)) return db::ErrUnsupportedBrowserType;
    return conn.Exec("INSERT OR IGNORE INTO extension_group_members (group_id, extension_id) VALUES (?, ?)", group,
                     extension);
  });
}

base::Error ExtensionService::RemoveExtensionFromGroup(std::string_view group_id, std::string_view extension_id) {
  const std::string group(group_id), extension(extension_id);
  return WithGroupProfilesLocked(group, [&](const base::Context::Ptr&, db::Conn& conn) {
    return conn.Exec("DELETE FROM extension_group_members WHERE group_id = ? AND extension_id = ?", group, extension);
  });
}

// ---- a profile's extensions ------------------------------------------------------

base::Error ExtensionService::SetProfileExtensionGroup(std::string_view profile_id,
                                                       const std::optional<std::string>& group_id) {
  if (browser_ == nullptr) return kGroupLinkedTexts.no_browser;
  auto profile = db::Profiles(db_).GetProfile(profile_id);
  if (!profile) return profile.error();
  if (!*profile) return {};
  return WithLarkspireConfigWrite(browser_, data_dir_, profile_id,
                                  [&] { return db::Extensions(db_).SetProfileExtensionGroup(profile_id, group_id); });
}

base::Error ExtensionService::AssignExtension(std::string_view profile_id, std::string_view extension_id) {
  if (browser_ == nullptr) return kGroupLinkedTexts.no_browser;
  return WithLarkspireConfigWrite(browser_, data_dir_, profile_id, [&]() -> base::Error {
    auto profile = db::Profiles(db_).GetProfile(profile_id);
    if (!profile) return profile.error();
    if (!*profile) return db::ErrNotFound;
    auto type = db_.WithConn([&](db::Conn& conn) { return BrowserTypeOf(conn, "extensions", extension_id); });
    if (!type) return type.error();
    if (!db::IsAllowedBrowserType(*type)) return db::ErrUnsupportedBrowserType;
    return db::Extensions(db_).AssignExtensionToProfile(profile_id, extension_id);
  });
}

base::Error ExtensionService::RemoveExtension(std::string_view profile_id, std::string_view extension_id) {
  if (browser_ == nullptr) return kGroupLinkedTexts.no_browser;
  return WithLarkspireConfigWrite(browser_, data_dir_, profile_id, [&]() -> base::Error {
    auto profile = db::Profiles(db_).GetProfile(profile_id);
    if (!profile) return profile.error();
    if (!*profile) return db::ErrNotFound;
    return db::Extensions(db_).RemoveExtensionFromProfile(profile_id, extension_id);
  });
}

// ---- the store window ------------------------------------------------------------

void ExtensionService::SetStoreOpener(ExtensionStoreOpener opener) {
  std::lock_guard lock(store_mu_);
  open_store_ = std::move(opener);
}

base::Error ExtensionService::OpenExtensionStore(std::string_view store, std::string_view theme,
                                                 std::string_view language) {
  ExtensionStoreOpener opener;
  {
    std::lock_guard lock(store_mu_);
    opener = open_store_;
  }
  if (!opener) return base::Error::New("application is not ready");
  const std::string name = base::ToLower(base::TrimSpace(store));
  if (name != "chrome" && name != "chrome_web_store") return base::Errorf("unknown extension store: %s", store);
  const ExtensionStoreWindow window{.Name = std::string(kChromeStoreWindowName),
                                    .Title = std::string(kChromeStoreWindowTitle),
                                    .URL = options_.store_origin + "/",
                                    .Theme = NormalizeExtensionStoreTheme(theme),
                                    .Script = ChromeStoreInstallButtonJS(NormalizeExtensionStoreLanguage(language))};
  return opener(window);
}

}  // namespace wrenmoor::services
