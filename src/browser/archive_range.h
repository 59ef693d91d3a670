// The central directory of a remote kernel archive, read through strict
// HTTP range requests in 256 KiB blocks within a 16 MiB budget; archives
// that need ZIP64 or span several disks are refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/http_client.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "browser/kernelfiles/zip_directory.h"

namespace wrenmoor::browser {

// The end-of-file condition of ReadAt.
extern const base::Error ErrEOF;

inline constexpr std::uint64_t kRangeBlockSize = 262144;
inline constexpr std::uint64_t kRangeBudget = 16777216;

class ArchiveRangeReader {
 public:
  static base::Result<std::unique_ptr<ArchiveRangeReader>> Open(const base::CancelToken& ctx, const HttpClient* client,
                                                                const kernelfiles::LarkspireDownload& row);

  struct ReadResult {
    std::size_t n = 0;
    base::Error err;  // ErrEOF when the archive ends first
  };
  ReadResult ReadAt(char* buf, std::size_t len, std::int64_t offset);
  std::uint64_t size() const { return size_; }
  std::uint64_t received() const;
  const std::string& if_range() const { return if_range_; }

 private:
  ArchiveRangeReader(const base::CancelToken& ctx, const HttpClient* client, std::string url)
      : ctx_(ctx), client_(client), url_(std::move(url)) {}
  base::Result<const std::string*> Block(std::uint64_t index);

  const base::CancelToken& ctx_;
  const HttpClient* client_;
  std::string url_;
  std::uint64_t size_ = 0;
  std::string etag_;
  std::string last_modified_;
  std::string if_range_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::string> blocks_;
  std::uint64_t received_ = 0;
};

// Checks the end record of the archive behind `reader`: one disk, no ZIP64,
// a directory of at most 16 MiB that ends where the record begins.
base::Result<std::uint64_t> ValidateLarkspireArchiveDirectory(ArchiveRangeReader& reader);

struct LarkspireArchiveManifest {
  std::vector<kernelfiles::ZipEntry> files;
  std::shared_ptr<ArchiveRangeReader> reader;  // to read small entries
};

base::Result<LarkspireArchiveManifest> LoadLarkspireArchiveManifest(const base::CancelToken& ctx,
                                                                    const HttpClient* client,
                                                                    const kernelfiles::LarkspireDownload& row);

// `reader` as the ZIP directory reader's source.
kernelfiles::ReadAtFunc RangeReadAt(ArchiveRangeReader& reader);

}  // namespace wrenmoor::browser
