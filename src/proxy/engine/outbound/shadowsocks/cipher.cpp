#include "proxy/engine/outbound/shadowsocks/cipher.h"

#include "base/random.h"

namespace wrenmoor::proxy::engine::outbound::shadowsocks {
namespace {

constexpr std::string_view kSubkeyInfo = "ss-subkey";

std::unique_ptr<crypto::Aead> SessionCipher(const Method& method, std::string_view key, std::string_view salt) {
  return std::make_unique<crypto::Aead>(method.kind, crypto::HkdfSha1(key, salt, kSubkeyInfo, method.key_size));
}

}  // namespace

std::optional<Method> FindMethod(std::string_view name) {
  using crypto::AeadKind;
  struct Row {
    std::string_view name;
    AeadKind kind;
    std::size_t size;
  };
  static constexpr Row kRows[] = {
      {"aes-128-gcm", AeadKind::kAes128Gcm, 16},
      {"aes-192-gcm", AeadKind::kAes192Gcm, 24},
      {"aes-256-gcm", AeadKind::kAes256Gcm, 32},
      {"chacha20-ietf-poly1305", AeadKind::kChacha20Poly1305, 32},
      {"xchacha20-ietf-poly1305", AeadKind::kXChacha20Poly1305, 32},
  };
  // Key and salt sizes stay 0 here, so users of a Method test plain before they touch either.
  if (name == "none" || name == "plain") return Method{std::string(name), true};
  static constexpr Row k2022Rows[] = {
      {"2022-blake3-aes-128-gcm", AeadKind::kAes128Gcm, 16},
      {"2022-blake3-aes-256-gcm", AeadKind::kAes256Gcm, 32},
      {"2022-blake3-chacha20-poly1305", AeadKind::kChacha20Poly1305, 32},
  };
  for (const auto& row : k2022Rows) {
    // The salt is as long as the key, hence the size given twice.
    if (row.name == name) return Method{std::string(name), false, true, row.kind, row.size, row.size};
  }
  for (const auto& row : kRows) {
    if (row.name == name) return Method{std::string(name), false, false, row.kind, row.size, row.size};
  }
  return std::nullopt;
}

std::string PasswordKey(std::string_view password, std::size_t size) {
  std::string key;
  std::string previous;
  // Each round hashes the previous digest followed by the password. A 24-byte key takes two
  // 16-byte digests and drops the last 8 bytes.
  while (key.size() < size) {
    previous = crypto::Md5(previous + std::string(password));
    key += previous;
  }
  key.resize(size);
  return key;
}

ChunkEncoder::ChunkEncoder(const Method& method, std::string_view key) : method_(method), key_(key) {
  if (method_.plain) return;
  salt_.resize(method_.salt_size);
  base::RandomBytes(salt_.data(), salt_.size());
  aead_ = SessionCipher(method_, key_, salt_);
  nonce_.assign(crypto::AeadNonceSize(method_.kind), '\0');
}

void ChunkEncoder::Encode(std::string_view plain, std::string& out) {
  if (method_.plain) {
    out.append(plain);
    return;
  }
  // The salt goes out with the first call, even when that call has no payload.
  if (!salt_sent_) {
    out += salt_;
    salt_sent_ = true;
  }
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), kMaxChunk);
    // The length is big-endian: 0x1234 becomes 0x12, 0x34.
    char length[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    aead_->Seal(nonce_, std::string_view(length, 2), out);
    // Length and payload are sealed separately, so each chunk uses up two nonces; the decoder must
    // step in the same rhythm.
    crypto::IncrementNonce(nonce_);
    aead_->Seal(nonce_, plain.substr(0, n), out);
    crypto::IncrementNonce(nonce_);
    plain.remove_prefix(n);
  }
}

ChunkDecoder::ChunkDecoder(const Method& method, std::string_view key) : method_(method), key_(key) {
  if (!method_.plain) nonce_.assign(crypto::AeadNonceSize(method_.kind), '\0');
}

bool ChunkDecoder::Feed(std::string_view data, std::string& plain) {
  if (failed_) return false;
  if (method_.plain) {
    plain.append(data);
    return true;
  }
  pending_.append(data);
  std::size_t at = 0;
  for (;;) {
    if (!aead_) {
      if (pending_.size() - at < method_.salt_size) break;
      aead_ = SessionCipher(method_, key_, std::string_view(pending_).substr(at, method_.salt_size));
      at += method_.salt_size;
      continue;
    }
    if (payload_size_ == 0) {
      if (pending_.size() - at < 2 + crypto::kAeadTag) break;
      unsigned char length[2];
      if (!aead_->Open(nonce_, std::string_view(pending_).substr(at, 2 + crypto::kAeadTag),
                       reinterpret_cast<char*>(length))) {
        failed_ = true;
        return false;
      }
      crypto::IncrementNonce(nonce_);
      at += 2 + crypto::kAeadTag;
      payload_size_ = (std::size_t(length[0]) << 8 | length[1]) & kMaxChunk;
      if (payload_size_ == 0) {
        failed_ = true;
        return false;
      }
      continue;
    }
    if (pending_.size() - at < payload_size_ + crypto::kAeadTag) break;
    std::size_t start = plain.size();
    bool opened = false;
    plain.resize_and_overwrite(start + payload_size_, [&](char* data, std::size_t) {
      opened =
          aead_->Open(nonce_, std::string_view(pending_).substr(at, payload_size_ + crypto::kAeadTag), data + start);
      return opened ? start + payload_size_ : start;
    });
    if (!opened) {
      failed_ = true;
      return false;
    }
    crypto::IncrementNonce(nonce_);
    at += payload_size_ + crypto::kAeadTag;
    payload_size_ = 0;
  }
  pending_.erase(0, at);
  return true;
}

std::string SealPacket(const Method& method, std::string_view key, std::string_view plain) {
  if (method.plain) return std::string(plain);
  std::string out(method.salt_size, '\0');
  base::RandomBytes(out.data(), out.size());
  auto aead = SessionCipher(method, key, out);
  std::string nonce(crypto::AeadNonceSize(method.kind), '\0');
  // The zero nonce does not repeat under one subkey, because the salt is drawn anew for each
  // packet.
  aead->Seal(nonce, plain, out);
  return out;
}

std::optional<std::string> OpenPacket(const Method& method, std::string_view key, std::string_view packet) {
  if (method.plain) return std::string(packet);
  // Salt and tag alone make the shortest packet, with empty plaintext. The check also keeps the
  // size subtraction below from wrapping.
  if (packet.size() < method.salt_size + crypto::kAeadTag) return std::nullopt;
  auto aead = SessionCipher(method, key, packet.substr(0, method.salt_size));
  std::string nonce(crypto::AeadNonceSize(method.kind), '\0');
  std::string plain(packet.size() - method.salt_size - crypto::kAeadTag, '\0');
  if (!aead->Open(nonce, packet.substr(method.salt_size), plain.data())) return std::nullopt;
  return plain;
}

}  // namespace wrenmoor::proxy::engine::outbound::shadowsocks
