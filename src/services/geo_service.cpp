/*
 * Keeps the GeoLite2 City database in the data directory: finds the latest release, downloads and
 * checks it, puts it in place with its version file, and uninstalls it through the trash. The
 * version query, download and uninstall try the same mutex and report busy instead of waiting. A
 * download goes to a temporary path and is checked there before the installed files are touched.
 * Changes to the installed files run inside geo::WithDatabaseFilesMutation. The release last
 * fetched is kept in the settings and stands in when a fetch fails.
 */
#include "services/geo_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "appevents/events.h"
#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "geo/runtime.h"
#include "services/kernel_catalog.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;

const base::Error ErrGeoBusy = base::Error::New("GeoIP 数据库正在下载、刷新或卸载，请稍后重试");

namespace {

// An empty function selects the default rename, so callers may pass the option on unset.
base::Error Rename(const GeoRenameFunc& rename, const fs::path& from, const fs::path& to) {
  return rename ? rename(from, to) : geo::RenamePath(from, to);
}

// 0 when `path` exists (links not followed), else the errno.
int Lookup(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

void Publish(GeoDownloadProgressEvent event) { appevents::Emit(appevents::kGeoDownloadProgress, std::move(event)); }

// Removes a partial download and the downloader's note beside it; absence
// is fine.
base::Error RemoveGeoLitePartial(const fs::path& temp) {
  // The result for the note is ignored; failure to remove the partial file itself is what gets
  // reported.
  std::error_code ec;
  fs::remove(browser::ResumeNotePath(temp), ec);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove partial GeoLite download: %w", base::PathError("remove", temp, errno));
  }
  return {};
}

// A new file beside `path` holding `text` with mode 0644; its path.
base::Result<fs::path> WriteVersionTemp(const fs::path& path, std::string_view text) {
  // The temporary file sits in the same directory as its target, so the later rename stays on one
  // file system and replaces the target in one step.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + base::RandomHex(6));
  // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already has this name.
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail(base::PathError("create", temp, errno));
  // The steps stop at the first failure. fchmod restores bits the umask took from 0644, and fsync
  // brings the text to disk before the file is renamed into place. A short write may leave errno
  // at 0, hence EIO. The descriptor is released into close so that it is not closed twice.
  base::Error err;
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    err = base::PathError("write", temp, errno ? errno : EIO);
  } else if (::fchmod(fd.get(), 0644) != 0) {
    err = base::PathError("chmod", temp, errno);
  } else if (::fsync(fd.get()) != 0) {
    err = base::PathError("sync", temp, errno);
  } else if (::close(fd.release()) != 0) {
    err = base::PathError("close", temp, errno);
  }
  if (err) {
    fd.reset();
    ::unlink(temp.c_str());
    return base::Fail(err);
  }
  return temp;
}

// The files an uninstall moved aside, put back the last first.
class GeoRestore {
 public:
  GeoRestore(const GeoRenameFunc& rename, fs::path dir) : rename_(rename), dir_(std::move(dir)) {}

  // Call this after the rename has succeeded: Run tries to bring back each path listed here.
  void Moved(fs::path from) { moved_.push_back(std::move(from)); }

  base::Error Run(base::Error cause) {
    std::vector<base::Error> errors{std::move(cause)};
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      struct stat st {};
      // A rename would silently replace a file that has appeared at the old place meanwhile, so a
      // file goes back only where the path is absent. Otherwise it stays in the side directory.
      if (Lookup(*it, st) == ENOENT) {
        errors.push_back(Rename(rename_, dir_ / it->filename(), *it));
      } else {
        errors.push_back(base::Error::New("恢复 GeoIP 数据库时目标已被占用"));
      }
    }
    base::Error accumulated = base::Join(std::move(errors));
    // rmdir removes only an empty directory, so success shows that nothing was left behind. If one
    // of three files could not go back, it fails and the message names the directory that still
    // holds that file.
    if (::rmdir(dir_.c_str()) == 0) return accumulated;
    const base::Error removal = base::PathError("remove", dir_, errno);
    return base::Errorf("GeoIP 数据库恢复未完成，保留目录 %s：%w", dir_.string(), base::Join({accumulated, removal}));
  }

 private:
  // Held by reference, so the function must outlive this object.
  const GeoRenameFunc& rename_;
  fs::path dir_;
  std::vector<fs::path> moved_;
};

}  // namespace

namespace detail {

// Checks all the files first, then moves them into one side directory and trashes that as a whole.
// A failure on the way puts the moved files back, and having nothing to remove is a success.
base::Error UninstallGeoFiles(const fs::path& database_path, const GeoRenameFunc& rename, const TrashFunc& trash) {
  const fs::path dir = database_path.parent_path();
  struct stat st {};
  if (int e = Lookup(dir, st); e == ENOENT) {
    return {};
  } else if (e != 0) {
    return base::PathError("lstat", dir, e);
  }
  // lstat does not follow links, so a link to a directory is refused here and files elsewhere are
  // not moved.
  if (!S_ISDIR(st.st_mode)) return base::Error::New("GeoIP 数据库目录必须为实际目录");

  const std::array<fs::path, 3> candidates = {database_path, dir / geo::kVersionName,
                                              fs::path(database_path.string() + ".tmp")};
  std::vector<fs::path> present;
  // Nothing has been moved yet, so an odd entry, such as a directory under one of these names,
  // ends the uninstall with the files untouched.
  for (const fs::path& candidate : candidates) {
    const int e = Lookup(candidate, st);
    if (e == ENOENT) continue;
    if (e != 0) return base::PathError("lstat", candidate, e);
    if (!S_ISREG(st.st_mode)) return base::Error::New("GeoIP 数据库产物必须为普通文件");
    present.push_back(candidate);
  }
  if (present.empty()) return {};

  // Created beside the files so that moving them is a plain rename. The names are kept inside,
  // which is how Run finds them again.
  const fs::path aside = dir / (".uninstall-" + base::RandomHex(8));
  if (::mkdir(aside.c_str(), 0700) != 0) return base::PathError("mkdir", aside, errno);
  GeoRestore restore(rename, aside);
  for (const fs::path& file : present) {
    // If the third rename fails, the first two files are put back. The failed one is not listed,
    // as it did not leave its place.
    if (auto err = Rename(rename, file, aside / file.filename())) return restore.Run(err);
    restore.Moved(file);
  }
  const base::Error trashed = trash ? trash(aside) : MoveToSystemTrash(aside);
  // Whether the directory is gone decides the outcome, not the answer of the trash function. An
  // error with the directory gone is a success; no error with the directory still there becomes
  // ErrItemNotTrashed and the files are restored.
  const int e = Lookup(aside, st);
  if (e == ENOENT) return {};
  return restore.Run(
      base::Join({trashed ? trashed : ErrItemNotTrashed, e != 0 ? base::PathError("lstat", aside, e) : base::Error{}}));
}

}  // namespace detail

GeoService::GeoService(db::DB& database, std::string data_dir, GeoServiceOptions options)
    : database_(database), data_dir_(std::move(data_dir)), options_(std::move(options)) {
  if (!options_.fetch_meta) {
    // The settings are copied into the function, so it does not refer back to this object.
    options_.fetch_meta = [settings = options_.settings] { return geo::FetchGeoLiteMeta(settings); };
  }
  if (!options_.download_file) {
    browser::DownloadOptions download;
    download.ca_file = options_.settings.ca_file;
    options_.download_file = [download](const std::string& url, const fs::path& destination,
                                        const browser::ProgressFunc& progress) {
      return browser::DownloadFileResumable(url, destination, progress, download);
    };
  }
}

base::Error GeoService::PrepareGeoRuntime() {
  if (auto err = geo::PrepareRuntime(data_dir_)) return base::Errorf("准备 GeoIP 运行时目录失败：%w", err);
  return {};
}

void GeoService::SaveCachedGeoMeta(const geo::GeoLiteMeta& meta) {
  (void)database_.SetSetting(kGeoLiteCacheVersionKey, meta.version);
  (void)database_.SetSetting(kGeoLiteCacheURLKey, meta.download_url);
}

// The stored URL serves as a check: the release is built again from its tag, and the URL must
// equal one of its two addresses. After a change of settings that alters them, the old entry is
// ignored.
std::optional<geo::GeoLiteMeta> GeoService::LoadCachedGeoMeta() {
  auto tag = database_.GetSetting(kGeoLiteCacheVersionKey);
  auto url = database_.GetSetting(kGeoLiteCacheURLKey);
  if (!tag.has_value() || !url.has_value() || tag->empty() || url->empty()) return std::nullopt;
  auto meta = geo::NewGeoLiteMeta(options_.settings, *tag);
  if (!meta.has_value()) return std::nullopt;
  if (*url != meta->download_url && *url != meta->alternative_url) return std::nullopt;
  return std::move(*meta);
}

GeoVersionInfo GeoService::LocalGeoVersionInfo() {
  GeoVersionInfo info;
  if (auto cached = LoadCachedGeoMeta()) info.LatestVersion = cached->version;
  info.LocalVersion = geo::GeoLiteLocalVersion(data_dir_);
  info.Installed = geo::GeoLiteInstalled(data_dir_);
  // Versions are compared for equality, not order, so any difference counts as an update. An
  // unknown version on either side does not.
  info.UpdateAvail = info.Installed && !info.LocalVersion.empty() && !info.LatestVersion.empty() &&
                     info.LocalVersion != info.LatestVersion;
  return info;
}

// A fetched release refreshes the cache. After a failed fetch the cached one is used, and the
// fetch error is returned when there is none.
base::Result<geo::GeoLiteMeta> GeoService::LatestMeta() {
  auto fetched = options_.fetch_meta();
  if (fetched.has_value()) {
    SaveCachedGeoMeta(*fetched);
    return fetched;
  }
  if (auto cached = LoadCachedGeoMeta()) return std::move(*cached);
  return fetched;
}

GeoVersionResult GeoService::GetGeoLiteVersionInfo() {
  std::unique_lock lock(operation_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {.info = std::nullopt, .error = ErrGeoBusy};
  if (auto err = PrepareGeoRuntime()) return {.info = std::nullopt, .error = err};
  auto meta = LatestMeta();
  // The local state is returned along with the error, so a caller can still show what is
  // installed.
  if (!meta.has_value()) return {.info = LocalGeoVersionInfo(), .error = meta.error()};
  GeoVersionInfo info;
  info.LocalVersion = geo::GeoLiteLocalVersion(data_dir_);
  info.LatestVersion = meta->version;
  info.Installed = geo::GeoLiteInstalled(data_dir_);
  info.UpdateAvail = info.Installed && !info.LocalVersion.empty() && info.LocalVersion != info.LatestVersion;
  return {.info = info, .error = {}};
}

base::Error GeoService::DownloadGeoLiteFile(const geo::GeoLiteMeta& given, const fs::path& temp) {
  WRENMOOR_ASSIGN_OR_RETURN(const geo::GeoLiteMeta meta, geo::NewGeoLiteMeta(options_.settings, given.version));
  auto progress = [](std::int64_t received, std::int64_t total, double speed) {
    Publish({.Downloaded = received, .Total = total, .Speed = speed, .Phase = "downloading"});
  };
  // The downloader can resume, so a leftover from an earlier attempt must go first or it could be
  // continued with bytes of another release.
  WRENMOOR_RETURN_IF_ERROR(RemoveGeoLitePartial(temp));
  if (!options_.download_file(meta.download_url, temp, progress)) return {};
  // The second address starts from an empty file as well and does not continue what the first one
  // delivered.
  WRENMOOR_RETURN_IF_ERROR(RemoveGeoLitePartial(temp));
  return options_.download_file(meta.alternative_url, temp, progress);
}

base::Error GeoService::InstallDownloaded(const geo::GeoLiteMeta& meta) {
  const fs::path temp = geo::GeoLiteDownloadPath(data_dir_);
  const fs::path version = geo::GeoLiteVersionPath(data_dir_);
  // The version text is written before anything is replaced, so a full disk shows up while the
  // installed database is still untouched.
  auto version_temp = WriteVersionTemp(version, meta.version);
  if (!version_temp.has_value()) {
    (void)RemoveGeoLitePartial(temp);
    return base::Errorf("write GeoLite VERSION: %w", version_temp.error());
  }
  if (auto err = Rename(options_.rename_file, temp, geo::GeoLitePath(data_dir_))) {
    (void)RemoveGeoLitePartial(temp);
    ::unlink(version_temp->c_str());
    return base::Errorf("install GeoLite2-City.mmdb: %w", err);
  }
  // The version follows the database, so it does not name a release whose database is not yet in
  // place.
  if (auto err = Rename(options_.rename_file, *version_temp, version)) {
    ::unlink(version_temp->c_str());
    return base::Errorf("write GeoLite VERSION: %w", err);
  }
  return {};
}

base::Error GeoService::DownloadGeoLite() {
  std::unique_lock lock(operation_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return ErrGeoBusy;
  WRENMOOR_RETURN_IF_ERROR(PrepareGeoRuntime());
  WRENMOOR_ASSIGN_OR_RETURN(const geo::GeoLiteMeta meta, LatestMeta());
  const fs::path temp = geo::GeoLiteDownloadPath(data_dir_);
  if (auto err = base::MakeDirs(temp.parent_path(), 0755)) return base::Errorf("create geo dir: %w", err);
  Publish({.Phase = "downloading"});
  // A file that is not a City database of the release's size never
  // replaces the installed one.
  base::Error cause = DownloadGeoLiteFile(meta, temp);
  // Remembers which step failed, since the cause alone does not tell a download error from a
  // verification error in the message returned below.
  const bool downloaded = !cause;
  if (downloaded) cause = geo::CheckDownloadedDatabase(temp, meta.size);
  if (cause) {
    Publish({.Phase = "error", .Message = cause.message()});
    (void)RemoveGeoLitePartial(temp);
    return downloaded ? base::Errorf("verify GeoLite2-City.mmdb: %w", cause)
                      : base::Errorf("download GeoLite2-City.mmdb: %w", cause);
  }
  WRENMOOR_RETURN_IF_ERROR(geo::WithDatabaseFilesMutation([&] { return InstallDownloaded(meta); }));
  Publish({.Phase = "done", .Message = "GeoLite2-City " + meta.version + " installed"});
  return {};
}

GeoVersionResult GeoService::UninstallGeoLite() {
  std::unique_lock lock(operation_mu_, std::try_to_lock);
  // A busy uninstall still reports the local state, whereas the version query returns no info in
  // that case.
  if (!lock.owns_lock()) return {.info = LocalGeoVersionInfo(), .error = ErrGeoBusy};
  if (auto err = PrepareGeoRuntime()) return {.info = std::nullopt, .error = err};
  base::Error err = geo::WithDatabaseFilesMutation([&] {
    return detail::UninstallGeoFiles(geo::GeoLitePath(data_dir_), options_.rename_file, options_.trash_files);
  });
  // The state is read after the attempt, so it reflects whatever the restore put back.
  if (err) return {.info = LocalGeoVersionInfo(), .error = base::Errorf("卸载 GeoIP 数据库失败：%w", err)};
  return {.info = LocalGeoVersionInfo(), .error = {}};
}

}  // namespace wrenmoor::services
