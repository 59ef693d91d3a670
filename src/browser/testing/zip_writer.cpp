#include "browser/testing/zip_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>

#include "base/files.h"

namespace wrenmoor::browser::testing {

namespace {

void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

ZipSpec ZipSpec::File(std::string name, std::string data, std::uint32_t perm) {
  return ZipSpec{std::move(name), std::move(data), 0100000 | perm, false, std::nullopt, std::nullopt, {}};
}
ZipSpec ZipSpec::Dir(std::string name, std::uint32_t perm) {
  return ZipSpec{std::move(name), {}, 0040000 | perm, false, std::nullopt, std::nullopt, {}};
}
ZipSpec ZipSpec::Link(std::string name, std::string target) {
  return ZipSpec{std::move(name), std::move(target), 0120777, false, std::nullopt, std::nullopt, {}};
}

std::string Deflate(std::string_view data) { return Compress(data, -15); }

std::string Compress(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string DeflateZeros(std::uint64_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buf(1 << 16, '\0');
  std::uint64_t left = n;
  for (;;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= chunk;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(chunk);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

ZipSpec DeflatedZerosFile(std::string name, std::uint64_t n) {
  ZipSpec spec;
  spec.name = std::move(name);
  spec.deflate = true;
  spec.compressed = DeflateZeros(n);
  spec.declared_size = static_cast<std::uint32_t>(n);
  const std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t left = n; left > 0;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(chunk));
    left -= chunk;
  }
  spec.crc = static_cast<std::uint32_t>(crc);
  return spec;
}

std::string WriteZip(const std::vector<ZipSpec>& entries, const ZipOptions& options) {
  std::string out;
  std::string central;
  std::size_t capacity = 0;
  for (const auto& e : entries)
    capacity += 192 + 2 * (e.name.size() + e.extra.size()) + (e.compressed ? e.compressed->size() : e.data.size());
  out.reserve(capacity + options.comment.size() + options.trailing.size() + 256);  // no copies while growing
  for (const auto& e : entries) {
    const std::string deflated = e.deflate && !e.compressed ? Deflate(e.data) : std::string();
    const std::string& payload = e.compressed ? *e.compressed : (e.deflate ? deflated : e.data);
    const std::uint16_t method = (e.deflate || e.compressed) ? 8 : 0;
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint64_t offset = out.size();
    const bool big = options.zip64;
    std::string extra = e.extra;
    if (big) {
      Put16(extra, 0x0001);
      Put16(extra, 24);
      Put64(extra, size);
      Put64(extra, payload.size());
      Put64(extra, offset);
    }
    // Local header.
    Put32(out, 0x04034b50);
    Put16(out, big ? 45 : 20);
    Put16(out, 0x0800);  // UTF-8 names
    Put16(out, method);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, crc);
    Put32(out, big ? 0xFFFFFFFF : static_cast<std::uint32_t>(payload.size()));
    Put32(out, big ? 0xFFFFFFFF : size);
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, static_cast<std::uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += payload;
    // Central header.
    Put32(central, 0x02014b50);
    Put16(central, (3 << 8) | (big ? 45 : 20));
    Put16(central, big ? 45 : 20);
    Put16(central, 0x0800);
    Put16(central, method);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, big ? 0xFFFFFFFF : static_cast<std::uint32_t>(payload.size()));
    Put32(central, big ? 0xFFFFFFFF : size);
    Put16(central, static_cast<std::uint32_t>(e.name.size()));
    Put16(central, static_cast<std::uint32_t>(extra.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, (e.mode << 16) | ((e.mode & 0040000) ? 0x10 : 0));
    Put32(central, big ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    central += e.name;
    central += extra;
  }
  const std::uint64_t directory_offset = out.size();
  out += central;
  const std::uint64_t count = entries.size();
  if (options.zip64 || options.zip64_locator) {
    const std::uint64_t record_at = out.size();
    Put32(out, 0x06064b50);
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, central.size());
    Put64(out, directory_offset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, record_at);
    Put32(out, 1);
  }
  const bool saturate = options.zip64 || options.zip64_entry_count;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, saturate ? 0xFFFF : static_cast<std::uint32_t>(count));
  Put16(out, saturate ? 0xFFFF : static_cast<std::uint32_t>(count));
  Put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  Put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  Put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out += options.comment;
  out += options.trailing;
  return out;
}

std::vector<ZipSpec> ZipSpecsOfTree(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> paths;
  for (std::filesystem::recursive_directory_iterator it(dir), end; it != end; ++it) paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  std::vector<ZipSpec> out;
  for (const auto& path : paths) {
    const std::string name = prefix + path.lexically_relative(dir).generic_string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out.push_back(ZipSpec::Link(name, std::filesystem::read_symlink(path).string()));
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back(ZipSpec::Dir(name + "/", st.st_mode & 0777));
    } else {
      out.push_back(ZipSpec::File(name, base::ReadFile(path).value_or(""), st.st_mode & 0777));
    }
  }
  return out;
}

}  // namespace wrenmoor::browser::testing
