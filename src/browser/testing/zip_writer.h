// A small ZIP writer for tests: exact control over names, modes, declared
// sizes, compressed data, extra fields, the comment, stray bytes and ZIP64
// markers, so that hostile archives can be written byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::browser::testing {

struct ZipSpec {
  std::string name;
  std::string data;              // file content or link target
  std::uint32_t mode = 0100644;  // type and permission bits (Unix creator)
  bool deflate = false;
  std::optional<std::uint32_t> declared_size;  // uncompressed size written in the headers
  std::optional<std::string> compressed;       // raw deflate data written instead of `data`
  std::optional<std::uint32_t> crc;            // CRC-32 written instead of that of `data`
  std::string extra;                           // extra field of both headers

  static ZipSpec File(std::string name, std::string data, std::uint32_t perm = 0644);
  static ZipSpec Dir(std::string name, std::uint32_t perm = 0755);
  static ZipSpec Link(std::string name, std::string target);
};

struct ZipOptions {
  std::string comment;
  std::string trailing;            // bytes after the end record
  bool zip64_locator = false;      // a ZIP64 locator before the end record (with a ZIP64 end record)
  bool zip64_entry_count = false;  // write 0xFFFF as the entry count
  bool zip64 = false;              // real ZIP64 records (for more than 65,535 entries)
};

std::string WriteZip(const std::vector<ZipSpec>& entries, const ZipOptions& options = {});

// Every file, directory and link under `dir` as archive entries below
// `prefix` (which ends with "/" or is empty), modes kept.
std::vector<ZipSpec> ZipSpecsOfTree(const std::filesystem::path& dir, const std::string& prefix);

// Raw deflate data of `n` zero bytes.
std::string DeflateZeros(std::uint64_t n);
// A deflated file of `n` zero bytes with its true size and CRC-32, without
// the zeros ever held in memory.
ZipSpec DeflatedZerosFile(std::string name, std::uint64_t n);
std::string Deflate(std::string_view data);
// zlib's deflate with `window_bits` (-15 raw, 15 zlib, 31 gzip).
std::string Compress(std::string_view data, int window_bits);

}  // namespace wrenmoor::browser::testing
