// The tab guard of a launch and of an exit: every access of the
// application to the kernel's tab exchange file "lk_tabs.txt" (a compact
// JSON array of {"url": ...}), the tabs a launch opens, the tab file
// replaced before a launch that brings new tabs (kept after a started
// launch, put back after a failed one), and the repair of the tab file the
// kernel leaves empty at exit.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/guard_files.h"
#include "browser/manager.h"

namespace wrenmoor::browser {

inline constexpr std::string_view kLarkspireTabsFile = "lk_tabs.txt";
inline constexpr std::size_t kLarkspireTabsMaxBytes = 8u << 20;
inline constexpr std::size_t kLarkspireTabsMaxEntries = 10000;

// "标签页地址必须是完整 URL"
extern const base::Error ErrLarkspireTabAddress;

// Non-empty, no NUL, parses as a URL with a scheme.
bool LarkspireValidTabURL(std::string_view url);
// At most 8 MiB and 1 to 10,000 entries, every URL valid.
bool LarkspireValidNonemptyTabs(std::string_view bytes);
// A JSON array without elements (null is not).
bool LarkspireEmptyTabs(std::string_view bytes);
// 1 to 10,000 entries, each a blank or new-tab page.
bool LarkspirePlaceholderTabs(std::string_view bytes);
// "--restore-last-session", with or without a value.
bool LarkspireRestoreTabsArgument(std::string_view argument);
// The tab list of the valid URLs among `urls`, in order; none when no URL
// is left or the list would be too long or too large.
std::optional<std::string> LarkspireTabsFromURLs(std::span<const std::string> urls);

// The profile directory's confined handle, once its path is checked to lie
// in the manager's data directory through real directories only.
base::Result<ConfinedDir> OpenLarkspireTabsRoot(const LarkspireManager& manager,
                                                const std::filesystem::path& profile_dir);
// The same for the manager's data directory `data_dir`.
base::Result<ConfinedDir> OpenLarkspireTabsRoot(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& profile_dir);

struct LarkspireTabsFileContent {
  std::optional<std::string> bytes;  // none: absent or above 8 MiB
  struct stat info {};               // the examination before the read
};
base::Result<LarkspireTabsFileContent> ReadLarkspireTabsFile(const ConfinedDir& dir);
// Temporary file, sync, rename over "lk_tabs.txt".
base::Error WriteLarkspireTabsFile(const ConfinedDir& dir, std::string_view bytes);

// The launch tab list of a profile's open URLs: each trimmed, blank ones
// dropped, the rest must be valid tab URLs not beginning with "-"
// (ErrLarkspireTabAddress).
base::Result<std::vector<std::string>> LarkspireLaunchTabList(std::span<const std::string> open_urls);

struct LarkspireLaunchTabs {
  std::vector<std::string> urls;
  std::vector<std::string> arguments;
};
// The tabs the kernel opens and its arguments: a tab file that the launch
// replaced, or that a restore flag asks for, takes the place of the open
// URLs, and the restore flag then goes.
base::Result<LarkspireLaunchTabs> ResolveLarkspireLaunchTabs(const LarkspireManager& manager,
                                                             const std::filesystem::path& profile_dir,
                                                             std::span<const std::string> open_urls,
                                                             std::span<const std::string> arguments, bool replace);

class LarkspireTabsReplacement {
 public:
  LarkspireTabsReplacement() = default;
  LarkspireTabsReplacement(LarkspireTabsReplacement&&) noexcept = default;
  LarkspireTabsReplacement& operator=(LarkspireTabsReplacement&&) noexcept = default;

  // Ends the replacement, exactly once. Started: the backup stays. Not
  // started: the run's file goes to the backup as "lk_tabs.failed.txt" and
  // the previous one comes back.
  base::Error Finish(bool started);

  const std::filesystem::path& backup() const { return backup_; }  // relative to the profile directory
  bool had_original() const { return had_original_; }

 private:
  friend base::Result<LarkspireTabsReplacement> PrepareLarkspireTabsReplacement(
      const LarkspireManager& manager, const std::filesystem::path& profile_dir, std::span<const std::string> urls);

  ConfinedDir dir_;
  std::filesystem::path backup_;
  bool had_original_ = false;
};

// Moves the tab file into ".wrenmoor/tab-backups/<UUID>" and writes the
// tab list of `urls` in its place.
base::Result<LarkspireTabsReplacement> PrepareLarkspireTabsReplacement(const LarkspireManager& manager,
                                                                       const std::filesystem::path& profile_dir,
                                                                       std::span<const std::string> urls);

// The snapshot a launch starts with: the tab list of the final URLs, or
// "[]"; and whether the launch opens no tab (no URL and no restore flag).
struct LarkspireLaunchSnapshot {
  std::string bytes;
  bool empty_tabs_start = false;
};
LarkspireLaunchSnapshot LarkspireLaunchTabsSnapshot(const LarkspireLaunchTabs& tabs);

// The starting snapshot of a re-attached browser: the tab file when it
// holds a valid or an empty list, else the tab list of the web URLs given.
base::Result<std::optional<std::string>> InitialLarkspireTabsSnapshot(const LarkspireManager& manager,
                                                                      const std::filesystem::path& profile_dir,
                                                                      std::span<const std::string> urls);

// After the exit (the monitor stopped): writes the snapshot over an empty
// tab file, or "[]" over a placeholder-only one after a launch without
// tabs, once three reads 100 ms apart agree; gives up after 3 s.
base::Error RestoreLarkspireTabsAfterExit(const LarkspireManager& manager, LarkspireProcess& process);

// Writes `bytes` over the tab file when it is still the file `expected`
// and still qualifies, and the handle is still the directory at `profile_dir`.
base::Error WriteLarkspireTabsSnapshot(const ConfinedDir& dir, const std::filesystem::path& profile_dir,
                                       const struct stat& expected, std::string_view bytes);

}  // namespace wrenmoor::browser
