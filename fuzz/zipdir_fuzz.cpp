// fuzz-deps: browser_kernelfiles
// A kernel archive's central directory as a stranger's server sends it:
// the end record (ZIP64 or not), every entry's header and extra field, and
// the content of the small entries. The reader answers with its error value
// or with a directory inside its limits; an entry it reads whole matches
// its size and CRC-32.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "browser/kernelfiles/zip_directory.h"
#include "fuzz/fuzz_check.h"

using namespace wrenmoor;
namespace kf = browser::kernelfiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive = fuzz::Text(data, size);
  const kf::ReadAtFunc read = [archive](char* buf, std::size_t n, std::uint64_t offset) -> base::Result<std::size_t> {
    if (offset >= archive.size()) return std::size_t{0};
    const std::size_t got = std::min<std::uint64_t>(n, archive.size() - offset);
    std::memcpy(buf, archive.data() + offset, got);
    return got;
  };
  constexpr std::uint64_t kMaxEntries = 256;
  constexpr std::uint64_t kMaxDirectory = 1 << 20;
  constexpr std::size_t kLimit = 4096;
  for (bool exact_end : {false, true}) {
    auto dir = kf::ReadZipDirectory(read, archive.size(), exact_end, kMaxEntries, kMaxDirectory);
    if (!dir) continue;
    FUZZ_CHECK(dir->entries.size() <= kMaxEntries, "entry count within the limit");
    FUZZ_CHECK(dir->end.position + 22 <= archive.size(), "end record inside the archive");
    for (const kf::ZipEntry& entry : dir->entries) {
      if (!entry.name.empty() && entry.name.back() == '/') FUZZ_CHECK(entry.IsDir(), entry.name);
      auto content = kf::ReadZipEntry(read, entry, kLimit);
      if (!content) continue;
      FUZZ_CHECK(content->size() <= kLimit + 1, "entry content within the limit");
      if (content->size() <= kLimit) {
        FUZZ_CHECK(content->size() == entry.uncompressed_size, entry.name);
        FUZZ_CHECK(kf::Crc32(0, *content) == entry.crc32, entry.name);
      }
    }
  }
  return 0;
}
