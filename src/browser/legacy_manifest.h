// What a kernel directory holds when a remote archive was installed into
// it, read from the archive's central directory without downloading it:
// every regular file with its size and CRC-32 and every link with its
// target. Recovery of revision records compares installed trees with these;
// a small process-wide cache keeps the last eight manifests built.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/archive_range.h"
#include "browser/http_client.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "browser/kernelfiles/zip_directory.h"

namespace wrenmoor::browser {

inline constexpr std::size_t kLegacyManifestCacheSize = 8;

struct LegacyArchiveEntry {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  mode_t mode = 0;
  std::string link;  // the target of a symbolic link, else empty
};

struct LegacyArchiveManifest {
  // Kernel-relative paths ("/" between components) of every file and link
  // of the kernel tree, ignored paths left out; no directories.
  std::map<std::string, LegacyArchiveEntry> entries;
  std::string binary;  // the platform's kernel executable path
};

// The manifest of a catalog row's archive, built afresh.
base::Result<LegacyArchiveManifest> BuildLarkspireLegacyArchiveManifest(const base::CancelToken& ctx,
                                                                        const HttpClient& client,
                                                                        const kernelfiles::LarkspireDownload& row);

// The content of one small entry, at most `limit` bytes of it.
base::Result<std::string> ReadLarkspireLegacyArchiveEntry(ArchiveRangeReader& reader,
                                                          const kernelfiles::ZipEntry& entry, std::size_t limit);

// Manifests by download URL and MD5, the eight built last (first in, first
// out); at most one build runs per key, and callers of a key wait for it.
class LegacyManifestCache {
 public:
  base::Result<std::shared_ptr<const LegacyArchiveManifest>> Get(const base::CancelToken& ctx, const HttpClient& client,
                                                                 const kernelfiles::LarkspireDownload& row);

  // How many builds were started (tests count the requests they cause).
  std::size_t builds() const;

  // The one every recovery shares.
  static LegacyManifestCache& Process();

 private:
  struct Build {
    bool done = false;
    std::shared_ptr<const LegacyArchiveManifest> manifest;
    base::Error error;
  };
  std::shared_ptr<const LegacyArchiveManifest> Lookup(const std::string& key) const;  // mu_ held
  void Insert(const std::string& key, std::shared_ptr<const LegacyArchiveManifest> manifest);

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<const LegacyArchiveManifest>> manifests_;
  std::deque<std::string> order_;
  std::map<std::string, std::shared_ptr<Build>> running_;
  std::size_t builds_ = 0;
};

}  // namespace wrenmoor::browser
