// Guards of a profile directory: whether a live kernel holds it (from the
// kernel's own singleton files), the per-profile setup lock, and the
// clearing of caches before a launch.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "chromium/launch.h"

namespace wrenmoor::browser {

// True when a live kernel holds `profile_dir`; an error means the state
// could not be established (callers treat it as a refusal).
base::Result<bool> LarkspireProfileInUse(const std::filesystem::path& profile_dir);

// An exclusive advisory lock on the file at `path` (created 0600, never
// removed); the release function closes it.
base::Result<std::function<void()>> LockLarkspireRuntimeSetup(const std::filesystem::path& path);

// The cleared-cache directory of one clearing: the profile directory's
// parent, "cleared-cache", the Unix time in nanoseconds.
std::filesystem::path LarkspireClearedCacheDirectory(const std::filesystem::path& profile_dir, std::int64_t unix_nanos);

// Hands a finished clearing to the trash.
using TrashFunction = std::function<base::Error(const std::filesystem::path&)>;
// The freedesktop trash of the user (base::MoveToTrash).
TrashFunction DefaultTrash();

// Moves all or the selected parts of the profile directory aside when the
// launch settings ask for it, then hands what was moved to `trash`; a trash
// failure keeps the directory and is logged.
base::Error ClearLarkspireNativeCache(const std::filesystem::path& profile_dir,
                                      const chromium::LaunchSettings& settings,
                                      const TrashFunction& trash = DefaultTrash());

}  // namespace wrenmoor::browser
