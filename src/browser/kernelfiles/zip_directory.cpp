#include "browser/kernelfiles/zip_directory.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>

namespace wrenmoor::browser::kernelfiles {

const base::Error ErrZipFormat = base::Error::New("zip: not a valid zip file");
const base::Error ErrZipChecksum = base::Error::New("zip: checksum error");
const base::Error ErrZipTooLarge = base::Error::New("zip: too many entries or too large a directory");

namespace {

constexpr std::uint64_t kEndLen = 22;
constexpr std::uint64_t kTailLen = 65577;
constexpr std::uint64_t kCentralHeaderLen = 46;

std::uint16_t U16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t U32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint64_t U64(const char* p) { return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32); }

base::Result<std::string> ReadExact(const ReadAtFunc& read, std::uint64_t offset, std::size_t n) {
  std::string buf(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    auto got = read(buf.data() + done, n - done, offset + done);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(ErrZipFormat);
    done += *got;
  }
  return buf;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, std::string_view data) {
  while (!data.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n));
    data.remove_prefix(n);
  }
  return crc;
}

mode_t ZipEntry::Mode() const {
  const unsigned creator = creator_version >> 8;
  mode_t mode = 0;
  if (creator == 3 /* Unix */ || creator == 19 /* OS X */) {
    mode = static_cast<mode_t>(external_attrs >> 16);
  } else if (creator == 0 || creator == 11 || creator == 14) {  // MS-DOS, NTFS, VFAT
    const bool dir = external_attrs & 0x10;
    const bool read_only = external_attrs & 0x01;
    mode = (dir ? S_IFDIR | 0777 : S_IFREG | 0666) & ~(read_only ? 0222 : 0);
  }
  if (!name.empty() && name.back() == '/') mode = S_IFDIR | (mode & 07777);
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  return mode;
}

bool ZipEntry::IsDir() const { return S_ISDIR(Mode()); }

base::Result<ZipEndRecord> FindZipEndRecord(const ReadAtFunc& read, std::uint64_t size, bool exact_end) {
  if (size < kEndLen) return base::Fail(ErrZipFormat);
  const std::uint64_t tail_len = std::min(size, kTailLen);
  WRENMOOR_ASSIGN_OR_RETURN(auto tail, ReadExact(read, size - tail_len, static_cast<std::size_t>(tail_len)));
  for (std::int64_t i = static_cast<std::int64_t>(tail_len - kEndLen); i >= 0; --i) {
    const char* p = tail.data() + i;
    if (!(p[0] == 'P' && p[1] == 'K' && p[2] == 5 && p[3] == 6)) continue;
    const std::uint64_t comment = U16(p + 20);
    const std::uint64_t reach = static_cast<std::uint64_t>(i) + kEndLen + comment;
    if (exact_end ? reach != tail_len : reach > tail_len) continue;
    ZipEndRecord end;
    end.position = size - tail_len + static_cast<std::uint64_t>(i);
    end.disk = U16(p + 4);
    end.directory_disk = U16(p + 6);
    end.disk_entries = U16(p + 8);
    end.total_entries = U16(p + 10);
    end.directory_size = U32(p + 12);
    end.directory_offset = U32(p + 16);
    end.comment_length = static_cast<std::uint16_t>(comment);
    if (i >= 20) {
      const char* l = p - 20;
      end.zip64_locator = l[0] == 'P' && l[1] == 'K' && l[2] == 6 && l[3] == 7;
    }
    return end;
  }
  return base::Fail(ErrZipFormat);
}

base::Result<ZipDirectory> ReadZipDirectory(const ReadAtFunc& read, std::uint64_t size, bool exact_end,
                                            std::uint64_t max_entries, std::uint64_t max_directory_bytes) {
  WRENMOOR_ASSIGN_OR_RETURN(auto end, FindZipEndRecord(read, size, exact_end));
  ZipDirectory dir;
  dir.end = end;
  std::uint64_t total = end.total_entries;
  std::uint64_t dir_size = end.directory_size;
  std::uint64_t dir_offset = end.directory_offset;
  if (end.zip64_locator) {
    WRENMOOR_ASSIGN_OR_RETURN(auto locator, ReadExact(read, end.position - 20, 20));
    const std::uint64_t record_at = U64(locator.data() + 8);
    if (record_at > size || size - record_at < 56) return base::Fail(ErrZipFormat);
    WRENMOOR_ASSIGN_OR_RETURN(auto record, ReadExact(read, record_at, 56));
    if (U32(record.data()) != 0x06064b50) return base::Fail(ErrZipFormat);
    total = U64(record.data() + 32);
    dir_size = U64(record.data() + 40);
    dir_offset = U64(record.data() + 48);
  }
  if (total > max_entries || dir_size > max_directory_bytes) {
    return base::Fail(ErrZipTooLarge);
  }
  if (dir_offset > size || dir_size > size - dir_offset) return base::Fail(ErrZipFormat);
  dir.total_entries = total;
  WRENMOOR_ASSIGN_OR_RETURN(auto data, ReadExact(read, dir_offset, static_cast<std::size_t>(dir_size)));
  std::size_t pos = 0;
  while (pos + kCentralHeaderLen <= data.size() && U32(data.data() + pos) == 0x02014b50) {
    if (dir.entries.size() >= max_entries) {
      return base::Fail(ErrZipTooLarge);
    }
    const char* h = data.data() + pos;
    ZipEntry e;
    e.creator_version = U16(h + 4);
    e.flags = U16(h + 8);
    e.method = U16(h + 10);
    e.crc32 = U32(h + 16);
    e.compressed_size32 = U32(h + 20);
    e.uncompressed_size32 = U32(h + 24);
    const std::size_t name_len = U16(h + 28), extra_len = U16(h + 30), comment_len = U16(h + 32);
    e.external_attrs = U32(h + 38);
    std::uint32_t offset32 = U32(h + 42);
    if (pos + kCentralHeaderLen + name_len + extra_len + comment_len > data.size()) return base::Fail(ErrZipFormat);
    e.name.assign(h + kCentralHeaderLen, name_len);
    e.extra.assign(h + kCentralHeaderLen + name_len, extra_len);
    e.compressed_size = e.compressed_size32;
    e.uncompressed_size = e.uncompressed_size32;
    e.local_offset = offset32;
    // ZIP64 extended information replaces the saturated 32-bit fields.
    for (std::size_t x = 0; x + 4 <= e.extra.size();) {
      const std::uint16_t tag = U16(e.extra.data() + x);
      const std::size_t len = U16(e.extra.data() + x + 2);
      if (x + 4 + len > e.extra.size()) break;
      if (tag == 0x0001) {
        std::size_t f = x + 4;
        auto take = [&](std::uint64_t& field) {
          if (f + 8 <= x + 4 + len) {
            field = U64(e.extra.data() + f);
            f += 8;
          }
        };
        if (e.uncompressed_size32 == 0xFFFFFFFF) take(e.uncompressed_size);
        if (e.compressed_size32 == 0xFFFFFFFF) take(e.compressed_size);
        if (offset32 == 0xFFFFFFFF) take(e.local_offset);
      }
      x += 4 + len;
    }
    dir.entries.push_back(std::move(e));
    pos += kCentralHeaderLen + name_len + extra_len + comment_len;
  }
  if (dir.entries.size() != total && !end.zip64_locator && total != 0xFFFF) {
    return base::Fail(base::Error::Wrapping("zip: central directory entry count differs", {ErrZipFormat}));
  }
  return dir;
}

base::Result<std::string> ReadZipEntry(const ReadAtFunc& read, const ZipEntry& entry, std::size_t limit) {
  WRENMOOR_ASSIGN_OR_RETURN(auto local, ReadExact(read, entry.local_offset, 30));
  if (U32(local.data()) != 0x04034b50) return base::Fail(ErrZipFormat);
  const std::uint64_t data_at = entry.local_offset + 30 + U16(local.data() + 26) + U16(local.data() + 28);
  if (entry.compressed_size > (std::uint64_t{64} << 20)) {
    return base::Fail(base::Error::Wrapping("zip: entry too large to read whole", {ErrZipFormat}));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto compressed, ReadExact(read, data_at, static_cast<std::size_t>(entry.compressed_size)));
  std::string out;
  if (entry.method == 0) {
    out = compressed.substr(0, std::min<std::size_t>(compressed.size(), limit + 1));
  } else if (entry.method == 8) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return base::Fail(ErrZipFormat);
    z.next_in = reinterpret_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    out.resize(limit + 1);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) return base::Fail(ErrZipFormat);
  } else {
    return base::Fail(base::Error::New("zip: unsupported compression algorithm"));
  }
  if (out.size() <= limit && (out.size() != entry.uncompressed_size || Crc32(0, out) != entry.crc32)) {
    return base::Fail(ErrZipChecksum);
  }
  return out;
}

}  // namespace wrenmoor::browser::kernelfiles
