// The cookie guard of a launch: the profile's cookie store moved into a
// backup before a launch that replaces the cookies (kept after a started
// launch, put back after a failed one), the kernel's export files kept
// private, and a cookie export left by an earlier run removed once the new
// kernel is up.
#pragma once

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/guard_files.h"
#include "browser/process_records.h"

namespace wrenmoor::browser {

// The kernel's export files, protected in this order at every launch and exit.
inline constexpr std::array<std::string_view, 3> kLarkspireExportFiles = {"lk_cookie.txt", "lk_tabs.txt",
                                                                          "password-list-export.csv"};

// The cookie store paths, relative to the profile directory, in the order
// they are moved.
inline constexpr std::array<std::string_view, 9> kLarkspireCookieStorePaths = {"Default/Cookies",
                                                                               "Default/Cookies-journal",
                                                                               "Default/Cookies-wal",
                                                                               "Default/Cookies-shm",
                                                                               "Default/Network/Cookies",
                                                                               "Default/Network/Cookies-journal",
                                                                               "Default/Network/Cookies-wal",
                                                                               "Default/Network/Cookies-shm",
                                                                               "lk_cookie.txt"};

// Makes the profile directory 0700 and the export file `name` in it 0600;
// a missing export file is fine, a link or a non-regular file is refused.
base::Error SecureLarkspireExportFile(const std::filesystem::path& profile_dir, std::string_view name);

// The examination of "lk_cookie.txt" before a launch: none when absent.
base::Result<std::optional<struct stat>> InspectLarkspireCookieExport(const std::filesystem::path& profile_dir);

// Removes the record's profile's "lk_cookie.txt" once its new kernel is
// ready, only while the kernel runs and the file is still the one examined
// before the launch (`previous`) and older than the kernel's start.
base::Error RemoveLarkspireCookieExport(const std::optional<struct stat>& previous,
                                        const LarkspireProcessRecord& record);

// Whether `rel` exists beneath the handle as real directories leading to a
// regular file.
base::Result<bool> CheckLarkspireCookieReplacementPath(const ConfinedDir& dir, std::string_view rel);

class LarkspireCookieReplacement {
 public:
  LarkspireCookieReplacement() = default;
  LarkspireCookieReplacement(LarkspireCookieReplacement&&) noexcept = default;
  LarkspireCookieReplacement& operator=(LarkspireCookieReplacement&&) noexcept = default;

  // Ends the replacement, exactly once. Started: the backup stays. Not
  // started: what the failed run left is set aside in the backup
  // (".failed" names) and the moved files go back.
  base::Error Finish(bool started);

  const std::filesystem::path& backup() const { return backup_; }  // relative to the profile directory
  const std::vector<std::filesystem::path>& moved() const { return moved_; }

 private:
  friend base::Result<LarkspireCookieReplacement> PrepareLarkspireCookieReplacement(
      const std::filesystem::path& profile_dir);

  ConfinedDir dir_;
  std::filesystem::path backup_;
  std::vector<std::filesystem::path> moved_;
  bool prepared_ = false;
};

// Moves the existing cookie store paths into ".wrenmoor/cookie-backups/<UUID>".
base::Result<LarkspireCookieReplacement> PrepareLarkspireCookieReplacement(const std::filesystem::path& profile_dir);

}  // namespace wrenmoor::browser
