// The GeoLite files on disk and their one-time move from the older "geo"
// directory of the data directory into runtimes/geoip. The preparation runs
// under the GeoIP write lock (geolite.h); every change a migration attempt
// makes is undone when a later step of that attempt fails.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"

namespace wrenmoor::geo {

inline constexpr const char* kDatabaseName = "GeoLite2-City.mmdb";
inline constexpr const char* kVersionName = "VERSION";
inline constexpr const char* kDownloadName = "GeoLite2-City.mmdb.tmp";
inline constexpr const char* kMarkerName = ".geoip-legacy-migrated";
inline constexpr const char* kMarkerText = "GeoIP legacy storage retired; use runtimes/geoip.\n";

using RenameFunc = std::function<base::Error(const std::filesystem::path& from, const std::filesystem::path& to)>;
using MarkerWriter = std::function<base::Error(const std::filesystem::path& path)>;

// The file-system rename.
base::Error RenamePath(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes the marker line into the existing file at `path` and syncs it.
base::Error WriteRuntimeMigrationMarker(const std::filesystem::path& path);

// The preparation itself; the caller holds the GeoIP write lock.
base::Error PrepareRuntimeLocked(const std::filesystem::path& data_dir, const RenameFunc& rename,
                                 const MarkerWriter& write_marker);

}  // namespace wrenmoor::geo
