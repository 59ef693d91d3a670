#include "browser/archive_range.h"

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"
#include "base/strings.h"

namespace wrenmoor::browser {

namespace kf = kernelfiles;

const base::Error ErrEOF = base::Error::New("EOF");

namespace {

constexpr std::uint64_t kTail = 65577;
constexpr std::uint64_t kMaxDirectoryBytes = 16777216;
constexpr std::uint64_t kMaxDirectoryEntries = 100000;

HttpRequest RangeRequest(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = {{"User-Agent", std::string(kf::kUserAgent)}, {"Accept-Encoding", "identity"}};
  return r;
}

bool Unencoded(const HttpResponse& r) {
  if (r.uncompressed) return false;
  auto enc = r.headers.Get("Content-Encoding");
  if (!enc) return true;
  std::string_view e = base::TrimSpace(*enc);
  return e.empty() || base::EqualFold(e, "identity");
}

std::string Trimmed(const HttpResponse& r, std::string_view name) {
  auto v = r.headers.Get(name);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

std::uint16_t U16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

}  // namespace

kf::ReadAtFunc RangeReadAt(ArchiveRangeReader& reader) {
  return [&reader](char* buf, std::size_t n, std::uint64_t off) -> base::Result<std::size_t> {
    auto r = reader.ReadAt(buf, n, static_cast<std::int64_t>(off));
    if (r.err && r.err != ErrEOF) return base::Fail(r.err);
    return r.n;
  };
}

base::Result<std::unique_ptr<ArchiveRangeReader>> ArchiveRangeReader::Open(const base::CancelToken& ctx,
                                                                           const HttpClient* client,
                                                                           const kf::LarkspireDownload& row) {
  if (!client) return base::Fail(base::Error::New("Larkspire 安装包的 HTTP 客户端不能为空"));
  if (auto err = ctx.Err()) return base::Fail(err);
  auto head = client->Do(ctx, RangeRequest("HEAD", row.url));
  if (!head) {
    if (head.error().As<HttpFailure>()) return base::Fail(base::Errorf("读取 Larkspire 安装包目录：%w", head.error()));
    return base::Fail(head.error());
  }
  if (head->status != 200) return base::Fail(base::Errorf("读取 Larkspire 安装包目录：HTTP %d", head->status));
  const std::int64_t length = head->content_length;
  if (length < 1 || length > kf::kMaxArchiveSize || (row.size > 0 && length != row.size)) {
    return base::Fail(base::Error::New("Larkspire 安装包没有可信的精确大小，或与下载目录不一致"));
  }
  if (!Unencoded(*head)) return base::Fail(base::Error::New("Larkspire 安装包使用了非预期的传输编码"));
  std::unique_ptr<ArchiveRangeReader> reader(new ArchiveRangeReader(ctx, client, row.url));
  reader->size_ = static_cast<std::uint64_t>(length);
  reader->etag_ = Trimmed(*head, "ETag");
  reader->last_modified_ = Trimmed(*head, "Last-Modified");
  if (StrongETag(reader->etag_)) {
    reader->if_range_ = reader->etag_;
  } else if (!reader->last_modified_.empty() && HttpDate(reader->last_modified_)) {
    reader->if_range_ = reader->last_modified_;
  }
  return reader;
}

std::uint64_t ArchiveRangeReader::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

ArchiveRangeReader::ReadResult ArchiveRangeReader::ReadAt(char* buf, std::size_t len, std::int64_t offset) {
  if (offset < 0) return {0, base::Error::New("Larkspire 安装包读取位置不能为负数")};
  if (len == 0) return {};
  std::lock_guard lock(mu_);
  if (auto err = ctx_.Err()) return {0, err};
  const auto off = static_cast<std::uint64_t>(offset);
  if (off >= size_) return {0, ErrEOF};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - off, len));
  std::size_t done = 0;
  while (done < want) {
    const std::uint64_t pos = off + done;
    auto block = Block(pos / kRangeBlockSize);
    if (!block) return {done, block.error()};
    const std::size_t in = static_cast<std::size_t>(pos % kRangeBlockSize);
    const std::size_t n = std::min(want - done, (*block)->size() - in);
    std::memcpy(buf + done, (*block)->data() + in, n);
    done += n;
  }
  return {done, done == len ? base::Error{} : ErrEOF};
}

base::Result<const std::string*> ArchiveRangeReader::Block(std::uint64_t index) {
  if (auto err = ctx_.Err()) return base::Fail(err);
  if (auto it = blocks_.find(index); it != blocks_.end()) return &it->second;
  const std::uint64_t first = index * kRangeBlockSize;
  const std::uint64_t length = std::min(kRangeBlockSize, size_ - first);
  if (received_ + length + 1 > kRangeBudget) {
    return base::Fail(base::Error::New("Larkspire 安装包的局部读取超过允许大小"));
  }
  HttpRequest request = RangeRequest("GET", url_);
  request.headers.emplace_back("Range", base::Sprintf("bytes=%d-%d", first, first + length - 1));
  if (!if_range_.empty()) request.headers.emplace_back("If-Range", if_range_);
  const std::string expected_range = base::Sprintf("bytes %d-%d/%d", first, first + length - 1, size_);
  std::string body;
  auto on_head = [&](const HttpResponse& r) -> base::Error {
    if (r.status != 206) return base::Errorf("Larkspire 安装包片段不支持严格 Range 请求：HTTP %d", r.status);
    auto range = r.headers.Get("Content-Range");
    if (!range || *range != expected_range || r.content_length != static_cast<std::int64_t>(length)) {
      return base::Error::New("Larkspire 安装包片段范围或长度与请求不一致");
    }
    if (!Unencoded(r)) return base::Error::New("Larkspire 安装包片段使用了非预期的传输编码");
    if ((!etag_.empty() && Trimmed(r, "ETag") != etag_) ||
        (!last_modified_.empty() && Trimmed(r, "Last-Modified") != last_modified_)) {
      return base::Error::New("Larkspire 安装包在局部读取期间发生变化");
    }
    return {};
  };
  auto on_body = [&](std::string_view chunk) -> base::Error {
    const std::size_t room = static_cast<std::size_t>(length + 1) - body.size();
    body.append(chunk.substr(0, room));
    received_ += std::min(room, chunk.size());
    return {};
  };
  auto response = client_->Do(ctx_, request, on_head, on_body);
  if (!response) {
    if (response.error().As<HttpFailure>()) {
      return base::Fail(base::Errorf("读取 Larkspire 安装包片段：%w", response.error()));
    }
    return base::Fail(response.error());
  }
  if (body.size() != length) return base::Fail(base::Error::New("Larkspire 安装包片段内容长度与请求不一致"));
  if (auto err = ctx_.Err()) return base::Fail(err);
  return &blocks_.emplace(index, std::move(body)).first->second;
}

base::Result<std::uint64_t> ValidateLarkspireArchiveDirectory(ArchiveRangeReader& reader) {
  const std::uint64_t size = reader.size();
  if (size < 22) return base::Fail(kf::ErrZipFormat);
  const std::uint64_t tail_len = std::min(size, kTail);
  std::string tail(static_cast<std::size_t>(tail_len), '\0');
  auto r = reader.ReadAt(tail.data(), tail.size(), static_cast<std::int64_t>(size - tail_len));
  if (r.err) return base::Fail(r.err);
  for (std::int64_t i = static_cast<std::int64_t>(tail_len) - 22; i >= 0; --i) {
    const auto at = static_cast<std::size_t>(i);
    if (!(tail[at] == 'P' && tail[at + 1] == 'K' && tail[at + 2] == 5 && tail[at + 3] == 6)) continue;
    if (U16(tail, at + 20) + 22u != tail_len - at) continue;
    const std::uint64_t position = size - tail_len + at;
    const std::uint16_t disk = U16(tail, at + 4), start_disk = U16(tail, at + 6);
    const std::uint16_t disk_entries = U16(tail, at + 8), total = U16(tail, at + 10);
    const std::uint64_t dir_size = U16(tail, at + 12) | (static_cast<std::uint64_t>(U16(tail, at + 14)) << 16);
    const std::uint64_t dir_offset = U16(tail, at + 16) | (static_cast<std::uint64_t>(U16(tail, at + 18)) << 16);
    const bool locator =
        at >= 20 && tail[at - 20] == 'P' && tail[at - 19] == 'K' && tail[at - 18] == 6 && tail[at - 17] == 7;
    if (locator || total == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
      return base::Fail(base::Errorf("Larkspire 安装包目录不支持 ZIP64：%w", kf::ErrZipFormat));
    }
    if (disk != 0 || start_disk != 0 || disk_entries != total) {
      return base::Fail(base::Errorf("Larkspire 安装包目录不支持分卷 ZIP：%w", kf::ErrZipFormat));
    }
    if (dir_size > kMaxDirectoryBytes) {
      return base::Fail(base::Error::New("Larkspire 安装包 ZIP 目录大小或条目数量超过限制"));
    }
    if (dir_offset + dir_size != position || dir_size < 46u * total) {
      return base::Fail(base::Errorf("Larkspire 安装包 ZIP 目录范围无效：%w", kf::ErrZipFormat));
    }
    return static_cast<std::uint64_t>(total);
  }
  return base::Fail(kf::ErrZipFormat);
}

base::Result<LarkspireArchiveManifest> LoadLarkspireArchiveManifest(const base::CancelToken& ctx,
                                                                    const HttpClient* client,
                                                                    const kf::LarkspireDownload& row) {
  WRENMOOR_ASSIGN_OR_RETURN(auto opened, ArchiveRangeReader::Open(ctx, client, row));
  std::shared_ptr<ArchiveRangeReader> reader = std::move(opened);
  WRENMOOR_ASSIGN_OR_RETURN(auto total, ValidateLarkspireArchiveDirectory(*reader));
  auto dir = kf::ReadZipDirectory(RangeReadAt(*reader), reader->size(), true, kMaxDirectoryEntries, kMaxDirectoryBytes);
  if (!dir) return base::Fail(base::Errorf("读取 Larkspire 安装包 ZIP 目录：%w", dir.error()));
  if (dir->entries.size() != total || dir->entries.size() > kMaxDirectoryEntries) {
    return base::Fail(base::Error::New("Larkspire 安装包 ZIP 目录的条目数量不一致或超过限制"));
  }
  for (const auto& e : dir->entries) {
    if (e.compressed_size32 == 0xFFFFFFFF || e.uncompressed_size32 == 0xFFFFFFFF || e.compressed_size > 0xFFFFFFFEu ||
        e.uncompressed_size > 0xFFFFFFFEu) {
      return base::Fail(base::Errorf("Larkspire 安装包条目不支持 ZIP64：%w", kf::ErrZipFormat));
    }
    for (std::size_t x = 0; x + 4 <= e.extra.size();) {
      const std::uint16_t tag = U16(e.extra, x);
      const std::size_t len = U16(e.extra, x + 2);
      if (tag == 0x0001) return base::Fail(base::Errorf("Larkspire 安装包条目不支持 ZIP64：%w", kf::ErrZipFormat));
      if (x + 4 + len > e.extra.size()) {
        return base::Fail(base::Errorf("Larkspire 安装包条目的扩展字段长度无效：%w", kf::ErrZipFormat));
      }
      x += 4 + len;
    }
  }
  return LarkspireArchiveManifest{std::move(dir->entries), std::move(reader)};
}

}  // namespace wrenmoor::browser
