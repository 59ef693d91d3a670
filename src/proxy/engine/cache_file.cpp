#include "proxy/engine/cache_file.h"

#include "base/base64.h"
#include "base/files.h"
#include "jsonutil/json.h"

namespace wrenmoor::proxy::engine {
namespace {
using jsonutil::Json;
constexpr int kVersion = 1;
}  // namespace

std::string EncodeCache(const CacheContents& contents) {
  Json dns = Json::array();
  for (const auto& answer : contents.dns) {
    auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(answer.expires.time_since_epoch()).count();
    dns.push_back({{"key", answer.key},
                   {"type", answer.type},
                   {"expires_ms", expires},
                   {"message", base::EncodeBase64(answer.message, base::Base64Alphabet::kStandard, true)}});
  }
  return Json{{"version", kVersion}, {"dns", std::move(dns)}}.dump();
}

CacheContents DecodeCache(std::string_view text) {
  CacheContents contents;
  Json document = Json::parse(text, nullptr, false);
  if (!document.is_object() || document.value("version", 0) != kVersion) return contents;
  const auto dns = document.find("dns");
  if (dns == document.end() || !dns->is_array()) return contents;
  for (const auto& entry : *dns) {
    if (!entry.is_object()) continue;
    auto key = entry.find("key");
    auto type = entry.find("type");
    auto expires = entry.find("expires_ms");
    auto message = entry.find("message");
    if (key == entry.end() || !key->is_string() || type == entry.end() || !type->is_number_unsigned() ||
        expires == entry.end() || !expires->is_number_integer() || message == entry.end() || !message->is_string()) {
      continue;
    }
    auto bytes = base::DecodeBase64(message->get<std::string>(), base::Base64Alphabet::kStandard, true);
    if (!bytes || type->get<std::uint64_t>() > 0xffff) continue;
    contents.dns.push_back(
        {key->get<std::string>(), static_cast<std::uint16_t>(type->get<std::uint64_t>()),
         std::chrono::system_clock::time_point(std::chrono::milliseconds(expires->get<std::int64_t>())),
         std::move(*bytes)});
  }
  return contents;
}

CacheFileWriter::CacheFileWriter(std::filesystem::path path) : path_(std::move(path)), thread_([this] { Run(); }) {}

CacheFileWriter::~CacheFileWriter() { Close(); }

CacheContents CacheFileWriter::Load() const {
  auto text = base::ReadFile(path_, std::size_t{64} << 20);
  if (!text) return {};
  return DecodeCache(*text);
}

void CacheFileWriter::Store(std::string encoded) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(encoded);
  wake_.notify_one();
}

void CacheFileWriter::Close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void CacheFileWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || closing_; });
    if (pending_) {
      std::string contents = std::move(*pending_);
      pending_.reset();
      lock.unlock();
      // A file that cannot be written leaves the next run without the
      // cache, nothing worse.
      if (!path_.parent_path().empty()) (void)base::MakeDirs(path_.parent_path());
      (void)base::WriteFileAtomic(path_, contents, {.mode = 0600});
      lock.lock();
      continue;
    }
    if (closing_) return;
  }
}

}  // namespace wrenmoor::proxy::engine
