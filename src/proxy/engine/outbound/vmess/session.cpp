#include "proxy/engine/outbound/vmess/session.h"

#include <functional>
#include <optional>

#include "base/big_endian.h"
#include "base/random.h"
#include "proxy/engine/outbound/port_then_address.h"

namespace wrenmoor::proxy::engine::outbound::vmess {
namespace {

using Hash = std::function<std::string(std::string_view)>;

constexpr std::size_t kMaxPayload = 8000;

// HMAC over an arbitrary hash of SHA-256's block size.
std::string HmacWith(const Hash& hash, std::string_view key, std::string_view message) {
  std::string k(key);
  if (k.size() > 64) k = hash(k);
  k.resize(64, '\0');
  std::string inner = k;
  std::string outer = k;
  for (auto& c : inner) c = static_cast<char>(c ^ 0x36);
  for (auto& c : outer) c = static_cast<char>(c ^ 0x5c);
  inner.append(message);
  return hash(outer + hash(inner));
}

std::string Kdf16(std::string_view key, std::initializer_list<std::string_view> path) {
  return Kdf(key, path).substr(0, 16);
}

std::string BodyKey(Security security, std::string_view key) {
  if (security != Security::kChacha20Poly1305) return std::string(key);
  std::string first = crypto::Md5(key);
  return first + crypto::Md5(first);
}

void PutUint16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

}  // namespace

std::string Kdf(std::string_view key, std::initializer_list<std::string_view> path) {
  Hash hash = [](std::string_view message) { return crypto::HmacSha256("VMess AEAD KDF", message); };
  for (std::string_view step : path) {
    hash = [parent = hash, step_key = std::string(step)](std::string_view message) {
      return HmacWith(parent, step_key, message);
    };
  }
  return hash(key);
}

std::string CommandKey(const base::UUID& uuid) {
  std::string data(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  data += "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  return crypto::Md5(data);
}

BodyCodec::BodyCodec(const RequestOptions& options, std::string_view key, std::string_view iv)
    : options_(options), iv_(iv) {
  std::optional<crypto::AeadKind> kind;
  if (options_.security == Security::kAes128Gcm) kind = crypto::AeadKind::kAes128Gcm;
  if (options_.security == Security::kChacha20Poly1305) kind = crypto::AeadKind::kChacha20Poly1305;
  if (kind) {
    aead_ = std::make_unique<crypto::Aead>(*kind, BodyKey(options_.security, key));
    if (options_.authenticated_length) {
      length_aead_ = std::make_unique<crypto::Aead>(*kind, BodyKey(options_.security, Kdf16(key, {"auth_len"})));
    }
  }
  if (options_.security == Security::kAes128Cfb) {
    sealing_cfb_ = std::make_unique<crypto::Aes128CfbStream>(key, iv, true);
    opening_cfb_ = std::make_unique<crypto::Aes128CfbStream>(key, iv, false);
  }
  if (options_.chunk_stream) shake_ = std::make_unique<crypto::Shake128Stream>(iv_);
}

BodyCodec::~BodyCodec() = default;

std::size_t BodyCodec::Overhead() const {
  if (aead_) return crypto::kAeadTag;
  return sealing_cfb_ ? 4 : 0;  // the FNV-1a hash
}

std::uint16_t BodyCodec::NextMask() { return shake_->NextUint16(); }

std::string BodyCodec::Nonce(std::uint16_t& count) {
  std::string nonce = iv_.substr(0, 12);
  nonce[0] = static_cast<char>(count >> 8);
  nonce[1] = static_cast<char>(count & 0xff);
  ++count;
  return nonce;
}

void BodyCodec::Seal(std::string_view plain, std::string& out) {
  if (!options_.chunk_stream) {
    out.append(plain);
    return;
  }
  std::size_t start = out.size();
  do {
    std::string_view piece = options_.udp ? plain : plain.substr(0, kMaxPayload);
    plain.remove_prefix(piece.size());
    std::size_t padding = options_.global_padding ? NextMask() % 64 : 0;
    std::size_t overhead = Overhead();
    std::size_t size = piece.size() + overhead + padding;
    if (length_aead_) {
      std::string length;
      PutUint16(length, size - crypto::kAeadTag);
      length_aead_->Seal(Nonce(length_count_), length, out);
    } else {
      PutUint16(out, size ^ NextMask());
    }
    if (aead_) {
      aead_->Seal(Nonce(count_), piece, out);
    } else {
      if (sealing_cfb_) base::PutUint32(out, crypto::Fnv1a32(piece));
      out.append(piece);
    }
    std::size_t at = out.size();
    out.resize(at + padding);
    if (padding > 0) base::RandomBytes(out.data() + at, padding);
  } while (!plain.empty());
  if (sealing_cfb_) sealing_cfb_->Apply(out.data() + start, out.size() - start);
}

bool BodyCodec::SealEnd(std::string& out) {
  if (!options_.chunk_stream) return false;
  Seal({}, out);
  return true;
}

bool BodyCodec::Open(std::string_view wire, std::deque<std::string>& chunks) {
  if (failed_) return false;
  if (ended_) return true;
  if (!options_.chunk_stream) {
    if (!wire.empty()) chunks.emplace_back(wire);
    return true;
  }
  std::size_t from = pending_.size();
  pending_.append(wire);
  if (opening_cfb_) opening_cfb_->Apply(pending_.data() + from, wire.size());
  std::size_t at = 0;
  std::size_t overhead = Overhead();
  for (;;) {
    if (!chunk_size_) {
      std::size_t field = length_aead_ ? 2 + crypto::kAeadTag : 2;
      if (pending_.size() - at < field) break;
      padding_ = options_.global_padding ? NextMask() % 64 : 0;
      if (length_aead_) {
        unsigned char length[2];
        if (!length_aead_->Open(Nonce(length_count_), std::string_view(pending_).substr(at, field),
                                reinterpret_cast<char*>(length))) {
          failed_ = true;
          return false;
        }
        chunk_size_ = (std::size_t(length[0]) << 8 | length[1]) + crypto::kAeadTag;
      } else {
        std::size_t masked =
            std::size_t(static_cast<unsigned char>(pending_[at])) << 8 | static_cast<unsigned char>(pending_[at + 1]);
        chunk_size_ = masked ^ NextMask();
      }
      at += field;
      if (*chunk_size_ < overhead + padding_) {
        failed_ = true;
        return false;
      }
      if (*chunk_size_ == overhead + padding_) {
        ended_ = true;
        pending_.clear();
        return true;
      }
      continue;
    }
    if (pending_.size() - at < *chunk_size_) break;
    std::string_view sealed = std::string_view(pending_).substr(at, *chunk_size_ - padding_);
    std::string plain(sealed.size() - overhead, '\0');
    if (aead_) {
      if (!aead_->Open(Nonce(count_), sealed, plain.data())) {
        failed_ = true;
        return false;
      }
    } else if (opening_cfb_) {
      plain.assign(sealed.substr(overhead));
      if (base::Uint32At(sealed, 0) != crypto::Fnv1a32(plain)) {
        failed_ = true;
        return false;
      }
    } else {
      plain.assign(sealed);
    }
    chunks.push_back(std::move(plain));
    at += *chunk_size_;
    chunk_size_.reset();
  }
  pending_.erase(0, at);
  return true;
}

ClientSession::ClientSession(const base::UUID& uuid, RequestOptions options)
    : options_(options), command_key_(CommandKey(uuid)) {
  request_key_.resize(16);
  request_iv_.resize(16);
  base::RandomBytes(request_key_.data(), 16);
  base::RandomBytes(request_iv_.data(), 16);
  base::RandomBytes(&response_check_, 1);
  response_key_ = crypto::Sha256(request_key_).substr(0, 16);
  response_iv_ = crypto::Sha256(request_iv_).substr(0, 16);
  writer_ = std::make_unique<BodyCodec>(options_, request_key_, request_iv_);
  reader_ = std::make_unique<BodyCodec>(options_, response_key_, response_iv_);
}

ClientSession::~ClientSession() = default;

std::string ClientSession::Request(const net::Destination& destination, std::int64_t unix_time) {
  std::string header(1, '\x01');
  header += request_iv_;
  header += request_key_;
  header.push_back(response_check_);
  char option = 0;
  if (options_.chunk_stream) option |= 0x01 | 0x04;
  if (options_.chunk_stream && options_.global_padding) option |= 0x08;
  if (options_.authenticated_length) option |= 0x10;
  header.push_back(option);
  unsigned char padding = 0;
  base::RandomBytes(&padding, 1);
  padding %= 16;
  header.push_back(static_cast<char>(padding << 4 | static_cast<std::uint8_t>(options_.security)));
  header.push_back('\0');
  header.push_back(options_.mux ? '\x03' : options_.udp ? '\x02' : '\x01');
  if (!options_.mux) header += EncodePortThenAddress(destination);
  std::size_t at = header.size();
  header.resize(at + padding);
  if (padding > 0) base::RandomBytes(header.data() + at, padding);
  std::uint32_t check = crypto::Fnv1a32(header);
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(check >> shift));

  // The authentication ID: the time, 4 random bytes and their CRC-32, under AES.
  std::string id;
  for (int shift = 56; shift >= 0; shift -= 8) id.push_back(static_cast<char>(std::uint64_t(unix_time) >> shift));
  id.resize(12);
  base::RandomBytes(id.data() + 8, 4);
  std::uint32_t crc = crypto::Crc32(id);
  for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<char>(crc >> shift));
  std::string auth_id = crypto::Aes128EncryptBlock(Kdf16(command_key_, {"AES Auth ID Encryption"}), id);

  std::string nonce(8, '\0');
  base::RandomBytes(nonce.data(), nonce.size());
  std::string length;
  PutUint16(length, header.size());
  std::string out = auth_id;
  crypto::Aead length_aead(crypto::AeadKind::kAes128Gcm,
                           Kdf16(command_key_, {"VMess Header AEAD Key_Length", auth_id, nonce}));
  length_aead.Seal(Kdf(command_key_, {"VMess Header AEAD Nonce_Length", auth_id, nonce}).substr(0, 12), length, out,
                   auth_id);
  out += nonce;
  crypto::Aead header_aead(crypto::AeadKind::kAes128Gcm,
                           Kdf16(command_key_, {"VMess Header AEAD Key", auth_id, nonce}));
  header_aead.Seal(Kdf(command_key_, {"VMess Header AEAD Nonce", auth_id, nonce}).substr(0, 12), header, out, auth_id);
  return out;
}

void ClientSession::Seal(std::string_view plain, std::string& out) { writer_->Seal(plain, out); }

bool ClientSession::SealEnd(std::string& out) { return writer_->SealEnd(out); }

bool ClientSession::Ended() const { return reader_->Ended(); }

bool ClientSession::Open(std::string_view wire, std::deque<std::string>& chunks) {
  if (failed_) return false;
  if (head_done_) return reader_->Open(wire, chunks);
  head_.append(wire);
  if (!head_length_) {
    if (head_.size() < 2 + crypto::kAeadTag) return true;
    crypto::Aead aead(crypto::AeadKind::kAes128Gcm, Kdf16(response_key_, {"AEAD Resp Header Len Key"}));
    unsigned char length[2];
    if (!aead.Open(Kdf(response_iv_, {"AEAD Resp Header Len IV"}).substr(0, 12),
                   std::string_view(head_).substr(0, 2 + crypto::kAeadTag), reinterpret_cast<char*>(length))) {
      failed_ = true;
      return false;
    }
    head_length_ = std::size_t(length[0]) << 8 | length[1];
    head_.erase(0, 2 + crypto::kAeadTag);
  }
  if (head_.size() < *head_length_ + crypto::kAeadTag) return true;
  crypto::Aead aead(crypto::AeadKind::kAes128Gcm, Kdf16(response_key_, {"AEAD Resp Header Key"}));
  std::string header(*head_length_, '\0');
  if (*head_length_ < 4 ||
      !aead.Open(Kdf(response_iv_, {"AEAD Resp Header IV"}).substr(0, 12),
                 std::string_view(head_).substr(0, *head_length_ + crypto::kAeadTag), header.data()) ||
      header[0] != response_check_) {
    failed_ = true;
    return false;
  }
  head_done_ = true;
  std::string rest = head_.substr(*head_length_ + crypto::kAeadTag);
  std::string().swap(head_);
  return reader_->Open(rest, chunks);
}

}  // namespace wrenmoor::proxy::engine::outbound::vmess
