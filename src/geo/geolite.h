// The GeoLite2 City database: where it lives under the data directory, the
// process-wide lock that guards its files, the latest release and where to
// fetch it, and lookups. Lookups, the installed check and the local version
// never fail: a missing or damaged database is a location nobody knows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "geo/runtime.h"

namespace wrenmoor::geo {

struct GeoIPResult {
  std::string ip;
  std::string country_code;
  std::string country;
  std::string region;
  std::string city;
  double latitude = 0;
  double longitude = 0;
  std::string time_zone;
  bool has_latitude = false;
  bool has_longitude = false;
};

struct GeoLiteMeta {
  std::string version;          // the release tag, "2025.01.05"
  std::string download_url;     // on the distribution service
  std::int64_t size = 0;        // 0 when unknown
  std::string alternative_url;  // the same file as a release asset of the mirror repository
};

// Where releases are looked up. Every value is a setting; tests point them
// at a loopback server.
struct GeoLiteSettings {
  std::string service_base_url = "https://dist.wrenmoor.app";
  std::string api_base_url = "https://api.github.com";
  std::string mirror_web_url = "https://github.com";
  std::string mirror_owner = "wrenmoor";
  std::string mirror_name = "geolite-mirror";
  std::string ca_file;  // trusted CAs; empty: the system's
  std::chrono::milliseconds timeout{20000};
};

std::filesystem::path GeoLitePath(const std::filesystem::path& data_dir);
std::filesystem::path GeoLiteVersionPath(const std::filesystem::path& data_dir);
std::filesystem::path GeoLiteDownloadPath(const std::filesystem::path& data_dir);

// Runs `fn` holding the GeoIP lock for writing. The lock is not re-entrant:
// `fn` must not call PrepareRuntime, LookupIP, GeoLiteInstalled or
// GeoLiteLocalVersion.
base::Error WithDatabaseFilesMutation(const std::function<base::Error()>& fn);

// Makes sure the directories and files are of the right kinds and, once per
// data directory, moves a database of the older layout into place.
base::Error PrepareRuntime(const std::filesystem::path& data_dir);
// The same with the rename and the marker writer replaced (to inject failures).
base::Error PrepareRuntimeWithOps(const std::filesystem::path& data_dir, const RenameFunc& rename,
                                  const MarkerWriter& write_marker);

bool GeoLiteInstalled(const std::filesystem::path& data_dir);
std::string GeoLiteLocalVersion(const std::filesystem::path& data_dir);
// Opens the database for this one lookup; nothing is cached between calls.
std::optional<GeoIPResult> LookupIP(const std::filesystem::path& data_dir, std::string_view ip);

base::Result<GeoLiteMeta> NewGeoLiteMeta(const GeoLiteSettings& settings, std::string_view tag);
// The latest release: the distribution service's answer, else the mirror's
// latest release on the code-hosting API.
base::Result<GeoLiteMeta> FetchGeoLiteMeta(const GeoLiteSettings& settings);

// The check a downloaded database passes before it is moved into place: it
// opens as a MaxMind DB of a City database type and, when `expected_size`
// is above 0, has that size.
base::Error CheckDownloadedDatabase(const std::filesystem::path& path, std::int64_t expected_size);

}  // namespace wrenmoor::geo
