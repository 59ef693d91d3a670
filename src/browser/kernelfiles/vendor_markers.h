// Kernels installed before revision records: their vendor version markers
// ("update_version_key", "browser_key_<major>"), the confined opening of
// their directory, the executable check, and the paths that never count
// when an installed tree is compared with an archive.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/result.h"

namespace wrenmoor::browser::kernelfiles {

struct LegacyKernelDir {
  base::UniqueFd fd;  // chrome_<major>, confined
  struct stat status {};
};

// Opens chrome_<version> under `root` as a confined handle whose identity
// matches its examination. Absence is returned as the file-system error.
base::Result<LegacyKernelDir> OpenLarkspireLegacyKernelRoot(const std::filesystem::path& root,
                                                            std::string_view version);

// The executable must be a non-empty regular file inside the directory
// (links followed only while they stay inside).
base::Error ValidateLarkspireLegacyBinary(int dir_fd, std::string_view executable);

// The trimmed marker date, or the error.
base::Result<std::string> ParseLarkspireVendorMarker(std::string_view bytes);

// The release batch date the vendor markers name; empty when the kernel or
// its markers are absent.
base::Result<std::string> ReadLarkspireKernelVendorVersion(const std::filesystem::path& root, std::string_view version,
                                                           std::string_view system);

bool IgnoredLarkspireLegacyPath(std::string_view path);

}  // namespace wrenmoor::browser::kernelfiles
