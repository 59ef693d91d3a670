// A profile's kernel data directory (profiles/<id> in the data directory)
// as the data operations see it: where it is, its size and the size of its
// caches, the check that its caches hold no links, and the copy of it that a
// backup takes. Nothing here follows a symbolic link: every directory is
// walked through handles opened beneath the one above, and each opened
// entry must be the one examined (same device and inode).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "db/profile.h"
#include "jsonutil/fields.h"

namespace wrenmoor::services {

// The kernel's cache directories, relative to the profile directory, in the
// order cache clearing empties them.
inline constexpr std::array<std::string_view, 8> kProfileCacheDirectories = {
    "Default/Cache", "Default/Code Cache", "Default/GPUCache", "Default/Network/Cache",
    "GPUCache",      "ShaderCache",        "GrShaderCache",    "GraphiteDawnCache"};

// The kernel's lock and singleton entries, never copied into a backup
// (matched on an entry's own name, letter case kept).
inline constexpr std::array<std::string_view, 5> kKernelLockEntryNames = {"SingletonLock", "SingletonCookie",
                                                                          "SingletonSocket", "lockfile", "LOCK"};

inline constexpr std::string_view kProfileBackupPrefix = "wrenmoor-backup-";

// What the profile's data dialog shows.
struct ProfileDataInfo {
  std::int64_t total_bytes = 0;
  std::int64_t cache_bytes = 0;
  std::string data_dir;
  bool data_exists = false;
  bool running = false;
  friend bool operator==(const ProfileDataInfo&, const ProfileDataInfo&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<ProfileDataInfo>) {
  using I = ProfileDataInfo;
  return std::tuple{jsonutil::Field("total_bytes", &I::total_bytes), jsonutil::Field("cache_bytes", &I::cache_bytes),
                    jsonutil::Field("data_dir", &I::data_dir), jsonutil::Field("data_exists", &I::data_exists),
                    jsonutil::Field("running", &I::running)};
}

// Opens a directory in the system file browser. The desktop sets it once
// its application is ready; until then opening fails with "desktop
// application is not ready".
using SystemDirectoryOpener = std::function<base::Error(const std::filesystem::path&)>;
void SetSystemDirectoryOpener(SystemDirectoryOpener opener);
base::Error OpenSystemDirectory(const std::filesystem::path& path);
// The opener of a Linux desktop: xdg-open with the path as its one
// argument, waited for.
base::Error XdgOpenDirectory(const std::filesystem::path& path);

struct ProfileDataLocation {
  db::Profile profile;
  std::filesystem::path dir;  // may not exist yet
};

// One entry met by a walk: its "/"-separated path relative to the walked
// directory, its own name, the open directory that holds it and its status
// (not following a link).
struct WalkEntry {
  const std::string& rel;
  std::string_view name;
  int parent_fd;
  const struct stat& st;
};
enum class WalkStep { kContinue, kSkipDirectory };
using WalkVisit = std::function<base::Result<WalkStep>(const WalkEntry&)>;

// Visits every entry below the directory handle `root_fd` (names in byte
// order, a directory before its contents; the top itself is not visited),
// entering directories unless told to skip them and never following links.
// The first error, of the walk or of `visit`, stops it and is returned.
base::Error WalkBeneath(int root_fd, const WalkVisit& visit);

struct ProfileDataSizes {
  std::int64_t total_bytes = 0;
  std::int64_t cache_bytes = 0;
  friend bool operator==(const ProfileDataSizes&, const ProfileDataSizes&) = default;
};

// The sizes of the regular files below `dir`; those inside one of the
// cache directories also count as cache.
base::Result<ProfileDataSizes> MeasureProfileData(const std::filesystem::path& dir);

// Before a cache directory is removed: every component of `cache_rel` below
// `dir` must be no link ("缓存路径包含符号链接"; a missing one means nothing
// to clear), and nothing inside it may be a link ("缓存目录包含符号链接").
base::Error CheckCachePath(const std::filesystem::path& dir, std::string_view cache_rel);

// Copies the profile directory `source` into the new directory
// `destination` (0700; it must not exist): directories 0700, files created
// exclusively 0600, the kernel's lock entries left out. Any other link
// ("环境数据包含符号链接：%s") or special file ("环境数据包含特殊文件：%s")
// fails the copy; what was copied stays for the caller to remove.
base::Error CopyProfileDataDirectory(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace wrenmoor::services
