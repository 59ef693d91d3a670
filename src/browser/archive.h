// Unpacking a kernel archive (a ZIP of up to 2 GiB) into an empty
// directory: every name, type and size limit is checked on the central
// directory before anything is written; files are written exclusively and
// never past their declared size; links are made last and must stay inside
// the tree. Then the bundle holding the kernel executable is found and the
// executables get their execute bits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::browser {

inline constexpr std::uint64_t kMaxArchiveEntries = 100000;
inline constexpr std::uint64_t kMaxEntrySize = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kMaxUnpackedSize = std::uint64_t{8} << 30;
inline constexpr std::uint64_t kMaxLinkTarget = 4096;

// (bytes done, total of the declared sizes)
using ExtractProgress = std::function<void(std::int64_t done, std::int64_t total)>;

base::Error ExtractLarkspireKernelWithProgress(const base::CancelToken& ctx, const std::filesystem::path& archive,
                                               const std::filesystem::path& destination,
                                               const ExtractProgress& progress);

// The entry name without one trailing "/", or the unsafe/reserved error.
base::Result<std::string> SafeLarkspireArchiveName(std::string_view name);

struct InstallBundle {
  std::filesystem::path dir;
  std::string executable;  // relative to dir
};
base::Result<InstallBundle> LarkspireInstallBundle(const std::filesystem::path& unpacked, std::string_view platform);

base::Error RepairLarkspireExecutableModes(const std::filesystem::path& bundle, std::string_view executable,
                                           std::string_view platform);

}  // namespace wrenmoor::browser
