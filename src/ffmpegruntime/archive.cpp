#include "ffmpegruntime/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "base/sprintf.h"
#include "base/strconv.h"

namespace wrenmoor::ffmpegruntime {

namespace fs = std::filesystem;

const base::Error ErrDeadlineExceeded = base::Error::New("context deadline exceeded");

namespace {

const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");

using Sha256 = base::Sha256Stream;

base::Error WriteAll(int fd, const fs::path& path, const char* data, std::size_t n) {
  for (std::size_t off = 0; off < n;) {
    const ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    off += static_cast<std::size_t>(w);
  }
  return {};
}

// Syncs and closes `fd`, joining both failures.
base::Error SyncAndClose(base::UniqueFd& fd, const fs::path& path) {
  std::vector<base::Error> errors;
  if (::fsync(fd.get()) != 0) errors.push_back(base::PathError("sync", path, errno));
  if (::close(fd.release()) != 0) errors.push_back(base::PathError("close", path, errno));
  if (errors.empty()) return {};
  return errors.size() == 1 ? errors[0] : base::Join(std::move(errors));
}

// The first gzip member of a file, read through a 4,096-byte buffer.
class GzipReader {
 public:
  GzipReader(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {
    std::memset(&zs_, 0, sizeof zs_);
    std::memset(&header_, 0, sizeof header_);
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
    if (ok_) inflateGetHeader(&zs_, &header_);
  }
  ~GzipReader() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the header; false when it is not a gzip header.
  bool ReadHeader() {
    while (ok_ && header_.done != 1 && !ended_) {
      char probe;
      if (!Read(&probe, 0)) break;
    }
    return ok_ && header_.done == 1 && !failure_;
  }

  // Up to `n` decompressed bytes; 0 at the end of the member.
  base::Result<std::size_t> Read(char* out, std::size_t n) {
    if (auto err = ctx_.Err()) return base::Fail(err);
    if (failure_) return base::Fail(failure_);
    if (ended_) return std::size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(n);
    for (;;) {
      if (zs_.avail_in == 0 && !eof_) {
        if (auto err = ctx_.Err()) return base::Fail(err);
        const ssize_t got = ::read(fd_, in_, sizeof in_);
        if (got < 0) {
          if (errno == EINTR) continue;
          return Failed(base::Error::New(base::ErrnoReason(errno)));
        }
        if (got == 0) eof_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = n - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Failed(base::Error::New(zs_.msg ? std::string("gzip: ") + zs_.msg : "gzip: invalid data"));
      }
      if (produced > 0) return produced;
      if (n == 0 && header_.done == 1) return std::size_t{0};
      if (eof_ && zs_.avail_in == 0) return Failed(kUnexpectedEOF);
    }
  }

  bool header_done() const { return header_.done == 1; }

  // Whether anything follows the member in the file (one byte of look-ahead).
  bool Trailing() {
    if (zs_.avail_in > 0) return true;
    char b;
    for (;;) {
      const ssize_t got = ::read(fd_, &b, 1);
      if (got < 0 && errno == EINTR) continue;
      return got != 0;
    }
  }

 private:
  base::Result<std::size_t> Failed(base::Error err) {
    failure_ = err;
    return base::Fail(err);
  }

  const Context& ctx_;
  int fd_;
  z_stream zs_;
  gz_header header_;
  bool ok_ = false, eof_ = false, ended_ = false;
  base::Error failure_;
  char in_[4096];
};

// Copies at most `limit` bytes of `read` into `fd` and a hash.
template <class ReadFn>
base::Result<std::uint64_t> CopyHashed(ReadFn&& read, std::uint64_t limit, int fd, const fs::path& path, Sha256& hash) {
  std::vector<char> buf(32768);
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - total));
    WRENMOOR_ASSIGN_OR_RETURN(const std::size_t n, read(buf.data(), want));
    if (n == 0) break;
    hash.Update(buf.data(), n);
    WRENMOOR_RETURN_IF_ERROR(WriteAll(fd, path, buf.data(), n));
    total += n;
  }
  return total;
}

// A tar stream read from the decompressor, bounded to 520 MiB + 1 bytes.
class TarReader {
 public:
  struct Member {
    std::string name;
    char type = 0;
    std::uint64_t size = 0;
    bool sparse = false;
  };

  TarReader(GzipReader& gz) : gz_(gz) {}

  // Raw bytes of the stream under the limit.
  base::Result<std::size_t> ReadRaw(char* out, std::size_t n) {
    const std::uint64_t room = kMaxTarStream + 1 - consumed_;
    if (room == 0) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    WRENMOOR_ASSIGN_OR_RETURN(const std::size_t got, gz_.Read(out, n));
    consumed_ += got;
    return got;
  }
  bool LimitReached() const { return consumed_ > kMaxTarStream; }

  // The next member, nothing at the end of the archive, or an error.
  base::Result<std::optional<Member>> Next() {
    WRENMOOR_RETURN_IF_ERROR(SkipRest());
    std::optional<std::string> long_name;
    std::optional<std::string> pax_path;
    std::optional<std::uint64_t> pax_size;
    bool sparse = false;
    for (;;) {
      char block[512];
      WRENMOOR_RETURN_IF_ERROR(ReadBlock(block));
      if (Zero(block)) {
        WRENMOOR_RETURN_IF_ERROR(ReadBlock(block));
        if (!Zero(block)) return base::Fail(base::Error::New("archive/tar: invalid header"));
        return std::optional<Member>();
      }
      if (!ChecksumOK(block)) return base::Fail(base::Error::New("archive/tar: invalid header"));
      Member m;
      m.type = block[156];
      auto size = ParseNumber(std::string_view(block + 124, 12));
      if (!size) return base::Fail(base::Error::New("archive/tar: invalid header"));
      m.size = *size;
      m.name = CString(block, 100);
      if (std::string_view(block + 257, 6) == std::string_view("ustar\0", 6)) {
        const std::string prefix = CString(block + 345, 155);
        if (!prefix.empty()) m.name = prefix + "/" + m.name;
      }
      if (m.type == 'x' || m.type == 'L' || m.type == 'K') {
        if (m.size > (1u << 20)) return base::Fail(base::Error::New("archive/tar: extended header too large"));
        std::string data(static_cast<std::size_t>(m.size), '\0');
        remaining_ = m.size;
        WRENMOOR_RETURN_IF_ERROR(ReadMemberFull(data.data(), data.size()));
        WRENMOOR_RETURN_IF_ERROR(SkipRest());
        if (m.type == 'L') {
          long_name = CString(data.data(), data.size());
        } else if (m.type == 'x') {
          WRENMOOR_RETURN_IF_ERROR(ParsePax(data, pax_path, pax_size, sparse));
        }
        continue;
      }
      if (long_name) m.name = *long_name;
      if (pax_path) m.name = *pax_path;
      if (pax_size) m.size = *pax_size;
      m.sparse = sparse;
      remaining_ = m.size;
      padding_ = (512 - m.size % 512) % 512;
      return std::optional<Member>(std::move(m));
    }
  }

  // Data of the current member; 0 at its end.
  base::Result<std::size_t> ReadMember(char* out, std::size_t n) {
    if (remaining_ == 0) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
    WRENMOOR_ASSIGN_OR_RETURN(const std::size_t got, ReadRaw(out, n));
    if (got == 0) return base::Fail(kUnexpectedEOF);
    remaining_ -= got;
    return got;
  }

 private:
  static bool Zero(const char* block) {
    for (int i = 0; i < 512; ++i) {
      if (block[i]) return false;
    }
    return true;
  }
  static std::string CString(const char* p, std::size_t n) {
    const void* nul = std::memchr(p, 0, n);
    return std::string(p, nul ? static_cast<const char*>(nul) - p : n);
  }
  static bool ChecksumOK(const char* block) {
    auto want = ParseNumber(std::string_view(block + 148, 8));
    if (!want) return false;
    std::int64_t unsigned_sum = 0, signed_sum = 0;
    for (int i = 0; i < 512; ++i) {
      const char c = (i >= 148 && i < 156) ? ' ' : block[i];
      unsigned_sum += static_cast<unsigned char>(c);
      signed_sum += static_cast<signed char>(c);
    }
    return static_cast<std::int64_t>(*want) == unsigned_sum || static_cast<std::int64_t>(*want) == signed_sum;
  }
  // Octal (NUL or space terminated) or base-256.
  static std::optional<std::uint64_t> ParseNumber(std::string_view field) {
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
      std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
      for (char c : field.substr(1)) {
        if (v >> 55) return std::nullopt;
        v = (v << 8) | static_cast<unsigned char>(c);
      }
      return v;
    }
    std::size_t start = 0, end = field.size();
    while (start < end && (field[start] == ' ' || field[start] == '\0')) ++start;
    while (end > start && (field[end - 1] == ' ' || field[end - 1] == '\0')) --end;
    if (start == end) return std::uint64_t{0};
    std::uint64_t v = 0;
    for (char c : field.substr(start, end - start)) {
      if (c < '0' || c > '7' || (v >> 60)) return std::nullopt;
      v = v * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  }
  static base::Error ParsePax(std::string_view data, std::optional<std::string>& path,
                              std::optional<std::uint64_t>& size, bool& sparse) {
    while (!data.empty()) {
      const auto sp = data.find(' ');
      if (sp == std::string_view::npos) return base::Error::New("archive/tar: invalid header");
      auto length = base::ParseUint(data.substr(0, sp), 10, 32);
      if (!length || *length <= sp + 1 || *length > data.size() || data[*length - 1] != '\n') {
        return base::Error::New("archive/tar: invalid header");
      }
      const std::string_view record = data.substr(sp + 1, *length - sp - 2);
      data.remove_prefix(*length);
      const auto eq = record.find('=');
      if (eq == std::string_view::npos) return base::Error::New("archive/tar: invalid header");
      const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
      if (key.starts_with("GNU.sparse")) sparse = true;
      if (key == "path") path = std::string(value);
      if (key == "size") {
        auto v = base::ParseUint(value, 10, 64);
        if (!v) return base::Error::New("archive/tar: invalid header");
        size = *v;
      }
    }
    return {};
  }
  base::Error ReadBlock(char* block) {
    std::size_t got = 0;
    while (got < 512) {
      auto n = ReadRaw(block + got, 512 - got);
      if (!n) return n.error();
      if (*n == 0) return kUnexpectedEOF;
      got += *n;
    }
    return {};
  }
  base::Error ReadMemberFull(char* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      auto r = ReadMember(out + got, n - got);
      if (!r) return r.error();
      got += *r;
    }
    return {};
  }
  base::Error SkipRest() {
    char buf[4096];
    while (remaining_ > 0) {
      auto r = ReadMember(buf, sizeof buf);
      if (!r) return r.error();
    }
    while (padding_ > 0) {
      auto n = ReadRaw(buf, static_cast<std::size_t>(padding_));
      if (!n) return n.error();
      if (*n == 0) return kUnexpectedEOF;
      padding_ -= *n;
    }
    return {};
  }

  GzipReader& gz_;
  std::uint64_t consumed_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
};

base::Error ExtractTarFile(TarReader& tar, const fs::path& path, std::uint64_t size, const std::string& sha256,
                           unsigned mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return base::PathError("open", path, errno);
  Sha256 hash;
  auto copied =
      CopyHashed([&](char* b, std::size_t n) { return tar.ReadMember(b, n); }, size + 1, fd.get(), path, hash);
  base::Error closed = SyncAndClose(fd, path);
  if (!copied || *copied != size || !DigestMatches(hash.Hex(), sha256)) return Detail(ErrIntegrity, "tar file bytes");
  return closed;
}

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const unsigned char* p) {
  return static_cast<std::uint64_t>(U32(p)) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
}

base::Result<std::string> ReadAt(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return base::Fail(kUnexpectedEOF);
    got += static_cast<std::size_t>(r);
  }
  return out;
}

base::Error CheckElf(int fd, std::uint16_t machine) {
  const base::Error bad = Detail(ErrIntegrity, "ELF executable");
  auto head = ReadAt(fd, 0, 64);
  if (!head) return bad;
  const auto* h = reinterpret_cast<const unsigned char*>(head->data());
  if (std::memcmp(h, "\177ELF", 4) != 0 || h[4] != 2 /* 64-bit */ || h[5] != 1 /* little-endian */) return bad;
  const std::uint16_t type = U16(h + 16);
  const base::Error wrong = Detail(ErrIntegrity, "ELF architecture");
  if (U16(h + 18) != machine) return wrong;
  if (type == 2 /* ET_EXEC */) return {};
  if (type != 3 /* ET_DYN */) return wrong;
  const std::uint64_t phoff = U64(h + 32);
  const std::uint16_t phentsize = U16(h + 54), phnum = U16(h + 56);
  if (phentsize < 56 || phnum == 0) return wrong;
  auto table = ReadAt(fd, phoff, static_cast<std::size_t>(phentsize) * phnum);
  if (!table) return bad;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    if (U32(reinterpret_cast<const unsigned char*>(table->data()) + std::size_t{i} * phentsize) == 3 /* PT_INTERP */) {
      return {};
    }
  }
  return wrong;
}

base::Error CheckMachO(int fd, std::uint32_t cpu) {
  const base::Error bad = Detail(ErrIntegrity, "Mach-O executable");
  auto head = ReadAt(fd, 0, 32);
  if (!head) return bad;
  const auto* h = reinterpret_cast<const unsigned char*>(head->data());
  const std::uint32_t magic = U32(h);
  if (magic != 0xfeedfacf && magic != 0xfeedface) return bad;  // universal files are not parsed
  if (U32(h + 4) != cpu || U32(h + 12) != 2 /* MH_EXECUTE */) return Detail(ErrIntegrity, "Mach-O architecture");
  return {};
}

base::Error CheckPE(int fd, std::uint16_t machine) {
  const base::Error bad = Detail(ErrIntegrity, "PE executable");
  auto dos = ReadAt(fd, 0, 64);
  if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') return bad;
  const std::uint32_t lfanew = U32(reinterpret_cast<const unsigned char*>(dos->data()) + 60);
  auto pe = ReadAt(fd, lfanew, 24);
  if (!pe || pe->compare(0, 4, std::string("PE\0\0", 4)) != 0) return bad;
  const auto* h = reinterpret_cast<const unsigned char*>(pe->data()) + 4;
  if (U16(h) != machine || !(U16(h + 18) & 0x0002 /* IMAGE_FILE_EXECUTABLE_IMAGE */)) {
    return Detail(ErrIntegrity, "PE architecture");
  }
  return {};
}

}  // namespace

base::Error Context::Err() const {
  if (auto err = token->Err()) return err;
  if (std::chrono::steady_clock::now() >= deadline) return ErrDeadlineExceeded;
  return {};
}

std::chrono::milliseconds Context::Left(std::chrono::milliseconds cap) const {
  const auto now = std::chrono::steady_clock::now();
  if (deadline == std::chrono::steady_clock::time_point::max()) return cap;
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::min(cap, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
}

Context Context::WithTimeout(std::chrono::milliseconds timeout) const {
  Context c = *this;
  const auto now = std::chrono::steady_clock::now();
  if (deadline - now > timeout) c.deadline = now + timeout;
  return c;
}

fs::path BinaryPath(const fs::path& dir, std::string_view platform) {
  return dir / "bin" / (WindowsPlatform(platform) ? "ffmpeg.exe" : "ffmpeg");
}

base::Error Download(const Context& ctx, const browser::HttpClientOptions& client_options, const std::string& url,
                     const fs::path& destination, const std::string& sha256, std::int64_t demand,
                     const ProgressFunc& progress) {
  const std::uint64_t allowed = static_cast<std::uint64_t>(demand < 0 ? -demand : demand);
  browser::HttpClientOptions options = client_options;
  options.timeout = ctx.Left(client_options.timeout);
  const browser::HttpClient client(std::move(options));
  browser::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept-Encoding", "identity"}};

  base::UniqueFd fd;
  Sha256 hash;
  std::uint64_t count = 0;
  base::Error head_error, body_error;
  const base::Error enough = base::Error::New("body limit reached");
  auto on_head = [&](const browser::HttpResponse& r) -> base::Error {
    if (r.status != 200) return head_error = base::Errorf("FFmpeg runtime download returned HTTP %d", r.status);
    if (r.content_length >= 0 && (static_cast<std::uint64_t>(r.content_length) > allowed ||
                                  (demand > 0 && static_cast<std::uint64_t>(r.content_length) != allowed))) {
      return head_error = Detail(ErrIntegrity, "download Content-Length");
    }
    fd.reset(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return head_error = base::PathError("open", destination, errno);
    return {};
  };
  auto on_body = [&](std::string_view chunk) -> base::Error {
    if (auto err = ctx.Err()) return body_error = err;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), allowed + 1 - count));
    hash.Update(chunk.data(), take);
    if (auto err = WriteAll(fd.get(), destination, chunk.data(), take)) return body_error = err;
    count += take;
    if (progress && take > 0) {
      progress(Progress{"downloading", static_cast<std::int64_t>(count), static_cast<std::int64_t>(allowed)});
    }
    return count > allowed ? enough : base::Error{};
  };
  auto response = client.Do(*ctx.token, request, on_head, on_body);
  base::Error failure;
  if (!response) {
    const base::Error& err = response.error();
    if (err == head_error) return err;
    if (err == enough) {
      // the count check below refuses it
    } else if (err == body_error || err.Is(base::ErrCanceled)) {
      failure = base::Errorf("download FFmpeg runtime body: %w", err);
    } else if (const auto* f = err.As<browser::HttpFailure>(); f && f->in_body) {
      failure = base::Errorf("download FFmpeg runtime body: %w", ctx.Err() ? ctx.Err() : err);
    } else {
      failure = base::Errorf("download FFmpeg runtime: %w", err);
    }
  }
  base::Error closed = fd.valid() ? SyncAndClose(fd, destination) : base::Error{};
  if (failure) return failure;
  if (auto err = ctx.Err()) return err;
  if ((demand > 0 ? count != allowed : count > allowed) || !DigestMatches(hash.Hex(), sha256)) {
    return Detail(ErrIntegrity, "downloaded size or SHA-256");
  }
  return closed;
}

base::Error ExpandArchive(const Context& ctx, const fs::path& archive, const fs::path& staging,
                          const Artifact& artifact) {
  base::Error err = artifact.archive == "tar.gz"
                        ? ExpandTarGzip(ctx, archive, staging, artifact)
                        : ExpandGzip(ctx, archive, BinaryPath(staging, artifact.platform), artifact);
  if (auto ended = ctx.Err()) return ended;
  return err;
}

base::Error ExpandGzip(const Context& ctx, const fs::path& archive, const fs::path& executable,
                       const Artifact& artifact) {
  base::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::PathError("open", archive, errno);
  GzipReader gz(ctx, in.get());
  if (!gz.ReadHeader()) {
    if (auto err = ctx.Err()) return err;
    return Detail(ErrIntegrity, "gzip header");
  }
  base::UniqueFd out(::open(executable.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) return base::PathError("open", executable, errno);
  Sha256 hash;
  auto copied = CopyHashed([&](char* b, std::size_t n) { return gz.Read(b, n); },
                           static_cast<std::uint64_t>(artifact.binary_size) + 1, out.get(), executable, hash);
  base::Error closed = SyncAndClose(out, executable);
  if (auto err = ctx.Err()) return err;
  if (!copied) return Detail(ErrIntegrity, "gzip body: " + copied.error().message());
  if (*copied != static_cast<std::uint64_t>(artifact.binary_size) ||
      !DigestMatches(hash.Hex(), artifact.binary_sha256)) {
    return Detail(ErrIntegrity, "expanded size or SHA-256");
  }
  if (gz.Trailing()) return Detail(ErrIntegrity, "trailing gzip member or bytes");
  if (closed) return closed;
  return CheckArchitecture(executable, artifact.platform);
}

base::Error ExpandTarGzip(const Context& ctx, const fs::path& archive, const fs::path& staging,
                          const Artifact& artifact) {
  base::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::PathError("open", archive, errno);
  GzipReader gz(ctx, in.get());
  if (!gz.ReadHeader()) {
    if (auto err = ctx.Err()) return err;
    return Detail(ErrIntegrity, "tar gzip header");
  }
  TarReader tar(gz);
  std::set<std::string> seen;
  bool binary_written = false, license_written = false;
  const fs::path executable = BinaryPath(staging, artifact.platform);
  for (int members = 0;; ++members) {
    auto next = tar.Next();
    if (auto err = ctx.Err()) return err;
    if (!next || (*next && members >= kMaxTarMembers)) return Detail(ErrIntegrity, "tar header or entry count");
    if (!*next) break;
    const TarReader::Member& m = **next;
    std::string name = m.name;
    if (!name.empty() && name.back() == '/') name.pop_back();
    const bool regular = m.type == '0' || m.type == '\0';
    if (!SafeTarPath(name) || seen.contains(name) || m.size > static_cast<std::uint64_t>(kMaxBinarySize) ||
        !(regular || m.type == '5')) {
      return Detail(ErrIntegrity, "unsafe tar entry");
    }
    if (m.sparse) return Detail(ErrIntegrity, "sparse tar entry");
    seen.insert(name);
    if (m.type == '5') {
      if (m.size != 0) return Detail(ErrIntegrity, "tar directory data");
      continue;
    }
    if (name == artifact.binary_entry) {
      if (m.size != static_cast<std::uint64_t>(artifact.binary_size)) return Detail(ErrIntegrity, "tar binary size");
      WRENMOOR_RETURN_IF_ERROR(ExtractTarFile(tar, executable, m.size, artifact.binary_sha256, 0700));
      binary_written = true;
    } else if (!artifact.license_entry.empty() && name == artifact.license_entry) {
      if (m.size < 1 || m.size > static_cast<std::uint64_t>(kMaxLicenseSize)) {
        return Detail(ErrIntegrity, "tar license size");
      }
      WRENMOOR_RETURN_IF_ERROR(ExtractTarFile(tar, staging / "LICENSE", m.size, artifact.license_sha256, 0600));
      license_written = true;
    } else {
      char buf[32768];
      for (;;) {
        auto n = tar.ReadMember(buf, sizeof buf);
        if (!n) return Detail(ErrIntegrity, "tar ignored entry");
        if (*n == 0) break;
      }
    }
  }
  if (!binary_written || (!artifact.license_entry.empty() && !license_written)) {
    return Detail(ErrIntegrity, "missing tar binary or license");
  }
  char buf[32768];
  for (;;) {
    auto n = tar.ReadRaw(buf, sizeof buf);
    if (!n) {
      if (auto err = ctx.Err()) return err;
      return Detail(ErrIntegrity, "tar expanded limit or trailer");
    }
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i]) return Detail(ErrIntegrity, "tar expanded limit or trailer");
    }
  }
  if (tar.LimitReached()) return Detail(ErrIntegrity, "tar expanded limit or trailer");
  if (gz.Trailing()) return Detail(ErrIntegrity, "trailing tar gzip member or bytes");
  return CheckArchitecture(executable, artifact.platform);
}

base::Error CheckArchitecture(const fs::path& executable, std::string_view platform) {
  base::UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (platform == "linux-amd64" || platform == "linux-arm64") {
    if (!fd.valid()) return Detail(ErrIntegrity, "ELF executable");
    return CheckElf(fd.get(), platform == "linux-amd64" ? 62 /* EM_X86_64 */ : 183 /* EM_AARCH64 */);
  }
  if (platform == "darwin-amd64" || platform == "darwin-arm64") {
    if (!fd.valid()) return Detail(ErrIntegrity, "Mach-O executable");
    return CheckMachO(fd.get(), platform == "darwin-amd64" ? 0x01000007 : 0x0100000c);
  }
  if (platform == "windows-amd64" || platform == "windows-386") {
    if (!fd.valid()) return Detail(ErrIntegrity, "PE executable");
    return CheckPE(fd.get(), platform == "windows-amd64" ? 0x8664 : 0x14c);
  }
  return ErrUnsupportedPlatform;
}

}  // namespace wrenmoor::ffmpegruntime
