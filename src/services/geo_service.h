// The optional GeoLite2 City database for the settings page and the
// start-up checks: the installed and the latest version (the latest release
// is remembered in the settings table for when the metadata service cannot
// be reached), the download from the maker's mirror or else the public
// mirror repository with progress events, and the uninstall through the
// system trash that puts the files back when the trash refuses them. One
// operation runs at a time; a second one is refused at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/result.h"
#include "browser/downloader.h"
#include "geo/geolite.h"
#include "jsonutil/fields.h"
#include "services/system_trash.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

inline constexpr std::string_view kGeoLiteCacheVersionKey = "geolite_cache_version";
inline constexpr std::string_view kGeoLiteCacheURLKey = "geolite_cache_url";

// "GeoIP 数据库正在下载、刷新或卸载，请稍后重试"
extern const base::Error ErrGeoBusy;

struct GeoVersionInfo {
  std::string LocalVersion{};
  std::string LatestVersion{};
  bool Installed = false;
  bool UpdateAvail = false;
  friend bool operator==(const GeoVersionInfo&, const GeoVersionInfo&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<GeoVersionInfo>) {
  using jsonutil::Field;
  return std::tuple{
      Field("local_version", &GeoVersionInfo::LocalVersion), Field("latest_version", &GeoVersionInfo::LatestVersion),
      Field("installed", &GeoVersionInfo::Installed), Field("update_avail", &GeoVersionInfo::UpdateAvail)};
}

// The payload of "geo:download-progress".
struct GeoDownloadProgressEvent {
  std::int64_t Downloaded = 0;
  std::int64_t Total = 0;
  double Speed = 0;
  std::string Phase{};  // "downloading", "error" or "done"
  std::string Message{};
};

constexpr auto JsonFields(jsonutil::Tag<GeoDownloadProgressEvent>) {
  using jsonutil::Field;
  return std::tuple{Field("downloaded", &GeoDownloadProgressEvent::Downloaded),
                    Field("total", &GeoDownloadProgressEvent::Total), Field("speed", &GeoDownloadProgressEvent::Speed),
                    Field("phase", &GeoDownloadProgressEvent::Phase),
                    Field("message", &GeoDownloadProgressEvent::Message, jsonutil::kOmitEmpty)};
}

// Version information that may come with an error.
struct GeoVersionResult {
  std::optional<GeoVersionInfo> info;
  base::Error error;
};

using GeoRenameFunc = std::function<base::Error(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct GeoServiceOptions {
  // Where releases are looked up and downloaded from.
  geo::GeoLiteSettings settings{};
  // The latest release; empty: geo::FetchGeoLiteMeta with `settings`.
  std::function<base::Result<geo::GeoLiteMeta>()> fetch_meta{};
  // Fetches a URL into a file; empty: the resumable downloader.
  std::function<base::Error(const std::string& url, const std::filesystem::path& destination,
                            const browser::ProgressFunc& progress)>
      download_file{};
  // Where uninstalled files go; empty: the checked move to the system trash.
  TrashFunc trash_files{};
  // Every move of a GeoLite file; empty: the file system's rename.
  GeoRenameFunc rename_file{};
};

class GeoService {
 public:
  GeoService(db::DB& database, std::string data_dir, GeoServiceOptions options = {});

  GeoVersionResult GetGeoLiteVersionInfo();
  base::Error DownloadGeoLite();
  GeoVersionResult UninstallGeoLite();

 private:
  base::Error PrepareGeoRuntime();
  // The latest release, else the cached one, else the fetch error.
  base::Result<geo::GeoLiteMeta> LatestMeta();
  std::optional<geo::GeoLiteMeta> LoadCachedGeoMeta();
  void SaveCachedGeoMeta(const geo::GeoLiteMeta& meta);
  GeoVersionInfo LocalGeoVersionInfo();
  base::Error DownloadGeoLiteFile(const geo::GeoLiteMeta& meta, const std::filesystem::path& temp);
  // Moves the download and a new VERSION into place (the write lock held).
  base::Error InstallDownloaded(const geo::GeoLiteMeta& meta);

  db::DB& database_;
  std::filesystem::path data_dir_;
  GeoServiceOptions options_;
  std::mutex operation_mu_;
};

namespace detail {
// The uninstall's file step for the database at `database_path` (the
// caller holds the GeoIP write lock).
base::Error UninstallGeoFiles(const std::filesystem::path& database_path, const GeoRenameFunc& rename,
                              const TrashFunc& trash);
}  // namespace detail

}  // namespace wrenmoor::services
