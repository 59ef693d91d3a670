// Revision records for kernels installed before records existed: the
// installed tree is compared, file by file, with the central directories of
// the candidate archives of its major (sizes, CRC-32 values, link targets,
// nothing missing or extra); when exactly one release batch fits, its record
// is published through a hard link, never over an existing one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/catalog.h"
#include "browser/install.h"
#include "browser/kernelfiles/revision.h"
#include "browser/legacy_manifest.h"

namespace wrenmoor::browser {

inline constexpr std::chrono::seconds kRecoveryTimeout{30};
inline constexpr std::uint64_t kMaxRecoveredFileSize = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kMaxRecoveredTreeSize = std::uint64_t{8} << 30;

// One installed regular file hashed during a recovery: its status after
// hashing and its CRC-32.
struct LegacyLocalFile {
  struct stat status {};
  std::uint32_t crc = 0;
};
// By kernel-relative path, for the length of one recovery.
using LegacyObservations = std::map<std::string, LegacyLocalFile>;

// The record of chrome_<major> under `root`: the one already there, the one
// identified and written now, or one another writer wrote meanwhile;
// nothing when no candidate or more than one release batch fits. `guard`
// (optional) is taken once a single match is found and released when the
// recovery ends.
base::Result<std::optional<kernelfiles::LarkspireKernelRevision>> RecoverLarkspireKernelRevision(
    const base::CancelToken& ctx, const KernelCatalog& catalog, const std::filesystem::path& root,
    const KernelGuard& guard, const kernelfiles::LarkspireDownload& row,
    LegacyManifestCache& cache = LegacyManifestCache::Process());

// Whether the kernel directory `dir_fd` holds exactly the manifest's tree.
base::Result<bool> MatchLarkspireLegacyArchive(const base::CancelToken& ctx, int dir_fd,
                                               const LegacyArchiveManifest& manifest, LegacyObservations& observations);

// Publishes the record in the kernel directory through a hard link to a
// complete temporary file; an existing record fails with ErrExist.
base::Error WriteLarkspireRecoveredRevision(int dir_fd, const kernelfiles::LarkspireKernelRevision& record);

}  // namespace wrenmoor::browser
