// The central directory of a ZIP archive read over any random-access
// source: the end record (with or without ZIP64), every entry's name, sizes,
// CRC-32, mode and extra field, and the content of small entries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::browser::kernelfiles {

// "zip: not a valid zip file"
extern const base::Error ErrZipFormat;
// "zip: checksum error"
extern const base::Error ErrZipChecksum;
// More entries or a larger directory than the reader's limits.
extern const base::Error ErrZipTooLarge;

// Reads up to `n` bytes at `offset` into `buf`; fewer only at the end.
using ReadAtFunc = std::function<base::Result<std::size_t>(char* buf, std::size_t n, std::uint64_t offset)>;

struct ZipEndRecord {
  std::uint64_t position = 0;  // where the end record starts
  std::uint16_t disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t disk_entries = 0;
  std::uint16_t total_entries = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
  std::uint16_t comment_length = 0;
  bool zip64_locator = false;  // a ZIP64 locator sits right before the record
};

// Finds the end record in the last 65,577 bytes. `exact_end`: the record's
// comment must reach exactly to the end of the archive (no stray bytes).
base::Result<ZipEndRecord> FindZipEndRecord(const ReadAtFunc& read, std::uint64_t size, bool exact_end);

struct ZipEntry {
  std::string name;
  std::uint16_t creator_version = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size32 = 0;
  std::uint32_t uncompressed_size32 = 0;
  std::uint64_t compressed_size = 0;  // ZIP64 values applied
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attrs = 0;
  std::uint64_t local_offset = 0;
  std::string extra;

  // Type and permission bits as a POSIX mode (S_IFREG | 0644, S_IFLNK, ...),
  // read the way the archive's creator wrote them.
  mode_t Mode() const;
  bool IsDir() const;
};

struct ZipDirectory {
  ZipEndRecord end;
  std::uint64_t total_entries = 0;  // ZIP64 when present
  std::vector<ZipEntry> entries;
};

// Reads the central directory (ZIP64 records honoured); at most
// `max_entries` entries and `max_directory_bytes` of directory.
base::Result<ZipDirectory> ReadZipDirectory(const ReadAtFunc& read, std::uint64_t size, bool exact_end,
                                            std::uint64_t max_entries, std::uint64_t max_directory_bytes);

// The content of one stored or deflated entry, at most `limit` + 1 bytes
// of it (the CRC-32 is checked when the whole content was read).
base::Result<std::string> ReadZipEntry(const ReadAtFunc& read, const ZipEntry& entry, std::size_t limit);

// CRC-32 (IEEE) continued over `data`.
std::uint32_t Crc32(std::uint32_t crc, std::string_view data);

}  // namespace wrenmoor::browser::kernelfiles
