/*
 * Implements the 2022 framing for TCP streams and UDP sessions. The stream encoder sends its salt,
 * two header chunks and then length and payload pairs; the decoder needs that same salt, because
 * the response header must repeat it. A nonce counter advances with every sealed or opened piece,
 * so both ends must process pieces in order. UDP has two layouts: the ChaCha method seals header
 * and body together under the main key, while the AES methods encrypt the header as one block and
 * seal the body under a session subkey. Timestamps are checked in both the stream and the packet
 * path.
 */
#include "proxy/engine/outbound/shadowsocks/cipher2022.h"

#include <chrono>

#include "base/base64.h"
#include "base/big_endian.h"
#include "base/blake3.h"
#include "base/random.h"
#include "base/sprintf.h"

namespace wrenmoor::proxy::engine::outbound::shadowsocks {
namespace {

// Both ends must derive with this exact context, or their subkeys differ.
constexpr std::string_view kSubkeyContext = "shadowsocks 2022 session subkey";
constexpr char kClientType = 0;
constexpr char kServerType = 1;
constexpr std::size_t kMaxPadding = 900;
constexpr std::size_t kUdpSeparateHeader = 16;
constexpr std::size_t kXChachaNonce = 24;

void PutUint64(std::string& out, std::uint64_t v) {
  base::PutUint32(out, static_cast<std::uint32_t>(v >> 32));
  base::PutUint32(out, static_cast<std::uint32_t>(v));
}

std::uint64_t Uint64At(std::string_view bytes, std::size_t at) {
  return std::uint64_t(base::Uint32At(bytes, at)) << 32 | base::Uint32At(bytes, at + 4);
}

// The window is inclusive on both sides: a timestamp 30 seconds behind or ahead passes, 31 does
// not.
bool FreshTimestamp(std::uint64_t timestamp) {
  std::int64_t skew = UnixSeconds() - static_cast<std::int64_t>(timestamp);
  return skew <= kMaxClockSkewSeconds && skew >= -kMaxClockSkewSeconds;
}

std::string RandomString(std::size_t n) {
  std::string out(n, '\0');
  base::RandomBytes(out.data(), out.size());
  return out;
}

// Yields 1 to 900: a draw of 899 gives 900, and a draw of 900 wraps to 1.
std::size_t RandomPadding() {
  std::uint16_t r = 0;
  base::RandomBytes(&r, sizeof r);
  return 1 + r % kMaxPadding;
}

bool ChachaUdp(const Method& method) { return method.kind == crypto::AeadKind::kChacha20Poly1305; }

}  // namespace

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

base::Result<std::string> Key2022(const Method& method, std::string_view password) {
  // A colon is not a Base64 character, so testing for it first gives a clearer error than the
  // decoder would.
  if (password.find(':') != std::string_view::npos) {
    return base::Fail(base::Error::New("several keys (identity headers) are not supported"));
  }
  auto key = base::DecodeBase64(password, base::Base64Alphabet::kStandard, true);
  if (!key) return base::Fail(base::Error::New("the key is not Base64"));
  // The decoded bytes are the key itself, with no hashing to stretch or shorten them, so the size
  // must match exactly.
  if (key->size() != method.key_size) {
    return base::Fail(base::Errorf("the key must be %d bytes, not %d", method.key_size, key->size()));
  }
  return *key;
}

std::string SessionSubkey2022(const Method& method, std::string_view key, std::string_view salt) {
  std::string material(key);
  material.append(salt);
  return base::Blake3DeriveKey(kSubkeyContext, material, method.key_size);
}

Encoder2022::Encoder2022(const Method& method, std::string_view key)
    : method_(method), salt_(RandomString(method.salt_size)) {
  // Built in the body because aead_ is declared before salt_ and needs the finished salt.
  aead_ = std::make_unique<crypto::Aead>(method_.kind, SessionSubkey2022(method_, key, salt_));
  nonce_.assign(crypto::AeadNonceSize(method_.kind), '\0');
}

void Encoder2022::Seal(std::string_view plain, std::string& out) {
  aead_->Seal(nonce_, plain, out);
  crypto::IncrementNonce(nonce_);
}

void Encoder2022::Encode(std::string_view plain, std::string& out) {
  if (!header_sent_) {
    header_sent_ = true;
    // The variable header is built first because the fixed one states its size. A 7-byte address
    // with 100 bytes of padding gives 7 + 2 + 100 = 109.
    std::string variable(plain);
    std::size_t padding = RandomPadding();
    base::PutUint16(variable, static_cast<std::uint16_t>(padding));
    variable += RandomString(padding);
    // Type, timestamp and length make 1 + 8 + 2 = 11 bytes before the tag.
    std::string fixed(1, kClientType);
    PutUint64(fixed, static_cast<std::uint64_t>(UnixSeconds()));
    base::PutUint16(fixed, static_cast<std::uint16_t>(variable.size()));
    // The salt is sent in clear; the two headers then take the first two nonces, and later chunks
    // carry on from there.
    out += salt_;
    Seal(fixed, out);
    Seal(variable, out);
    return;
  }
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), kMaxChunk2022);
    std::string length;
    base::PutUint16(length, static_cast<std::uint16_t>(n));
    Seal(length, out);
    Seal(plain.substr(0, n), out);
    plain.remove_prefix(n);
  }
}

Decoder2022::Decoder2022(const Method& method, std::string_view key, std::string request_salt)
    : method_(method), key_(key), request_salt_(std::move(request_salt)) {
  nonce_.assign(crypto::AeadNonceSize(method_.kind), '\0');
}

bool Decoder2022::Open(std::string_view sealed, char* out) {
  // The nonce moves only after a successful open, keeping it in step with the sender.
  if (!aead_->Open(nonce_, sealed, out)) return false;
  crypto::IncrementNonce(nonce_);
  return true;
}

bool Decoder2022::Feed(std::string_view data, std::string& plain) {
  if (failed_) return false;
  pending_.append(data);
  std::size_t at = 0;
  auto fail = [&] {
    failed_ = true;
    return false;
  };
  // Every pass handles one complete element: salt, response header, length or payload. The flags
  // select which one, so input may be split at any byte and the next call picks up where this one
  // stopped.
  for (;;) {
    std::string_view rest = std::string_view(pending_).substr(at);
    if (!aead_) {
      if (rest.size() < method_.salt_size) break;
      aead_ = std::make_unique<crypto::Aead>(method_.kind,
                                             SessionSubkey2022(method_, key_, rest.substr(0, method_.salt_size)));
      at += method_.salt_size;
      continue;
    }
    if (!header_read_) {
      // With a 32-byte salt this is 43 bytes, and 43 plus the tag must have arrived before
      // anything is opened.
      std::size_t size = 1 + 8 + method_.salt_size + 2;
      if (rest.size() < size + crypto::kAeadTag) break;
      std::string header(size, '\0');
      if (!Open(rest.substr(0, size + crypto::kAeadTag), header.data())) return fail();
      // The type refuses a client's own header sent back, and the salt comparison ties the
      // response to this very request.
      if (header[0] != kServerType || !FreshTimestamp(Uint64At(header, 1)) ||
          header.compare(9, method_.salt_size, request_salt_) != 0) {
        return fail();
      }
      payload_size_ = base::Uint16At(header, 9 + method_.salt_size);
      // A flag of its own is needed because the header may announce a first chunk of zero bytes,
      // which still has a tag to open and consume. Later lengths of zero are refused.
      payload_due_ = true;
      header_read_ = true;
      at += size + crypto::kAeadTag;
      continue;
    }
    if (!payload_due_) {
      if (rest.size() < 2 + crypto::kAeadTag) break;
      char length[2];
      if (!Open(rest.substr(0, 2 + crypto::kAeadTag), length)) return fail();
      payload_size_ = base::Uint16At(std::string_view(length, 2), 0);
      if (payload_size_ == 0) return fail();
      payload_due_ = true;
      at += 2 + crypto::kAeadTag;
      continue;
    }
    if (rest.size() < payload_size_ + crypto::kAeadTag) break;
    std::size_t start = plain.size();
    plain.resize(start + payload_size_);
    if (!Open(rest.substr(0, payload_size_ + crypto::kAeadTag), plain.data() + start)) {
      // Takes back the room made for a payload that did not authenticate, leaving what earlier
      // chunks appended.
      plain.resize(start);
      return fail();
    }
    at += payload_size_ + crypto::kAeadTag;
    payload_due_ = false;
  }
  pending_.erase(0, at);
  return true;
}

PacketSession2022::PacketSession2022(const Method& method, std::string_view key)
    : method_(method), key_(key), session_id_(RandomString(8)) {
  // The ChaCha layout seals under the main key, so it has no session cipher to prepare.
  if (!ChachaUdp(method_)) {
    aead_ = std::make_unique<crypto::Aead>(method_.kind, SessionSubkey2022(method_, key_, session_id_));
  }
}

std::string PacketSession2022::Seal(std::string_view socks_address_and_payload) {
  std::string header = session_id_;
  // Session id and counter fill exactly 16 bytes, one AES block. The first packet has number 0.
  PutUint64(header, packet_id_++);
  std::string body(1, kClientType);
  PutUint64(body, static_cast<std::uint64_t>(UnixSeconds()));
  base::PutUint16(body, 0);  // no padding
  body.append(socks_address_and_payload);
  std::string out;
  if (ChachaUdp(method_)) {
    // A random 24-byte nonce travels in front of the packet, so the header can be sealed along
    // with the body.
    std::string nonce = RandomString(kXChachaNonce);
    out = nonce;
    crypto::Aead aead(crypto::AeadKind::kXChacha20Poly1305, key_);
    aead.Seal(nonce, header + body, out);
    return out;
  }
  out = crypto::AesEncryptBlock(key_, header);
  // The nonce is header bytes 4 to 15: the last half of the session id and the whole counter. The
  // counter makes it differ from packet to packet under the same subkey.
  aead_->Seal(std::string_view(header).substr(4), body, out);
  return out;
}

std::optional<std::string> PacketSession2022::Open(std::string_view packet) {
  std::string header;
  std::string body;
  if (ChachaUdp(method_)) {
    // The minimum covers nonce, header and tag, so neither the subtraction nor the split below can
    // run short.
    if (packet.size() < kXChachaNonce + kUdpSeparateHeader + crypto::kAeadTag) return std::nullopt;
    std::string plain(packet.size() - kXChachaNonce - crypto::kAeadTag, '\0');
    crypto::Aead aead(crypto::AeadKind::kXChacha20Poly1305, key_);
    if (!aead.Open(packet.substr(0, kXChachaNonce), packet.substr(kXChachaNonce), plain.data())) return std::nullopt;
    header = plain.substr(0, kUdpSeparateHeader);
    body = plain.substr(kUdpSeparateHeader);
  } else {
    if (packet.size() < kUdpSeparateHeader + crypto::kAeadTag) return std::nullopt;
    auto opened = crypto::AesDecryptBlock(key_, packet.substr(0, kUdpSeparateHeader));
    if (!opened) return std::nullopt;
    header = *opened;
    std::string_view server_session = std::string_view(header).substr(0, 8);
    // A new server session (the first, or the server restarted) is kept
    // once one of its packets opens.
    std::unique_ptr<crypto::Aead> fresh;
    // The subkey depends on the server's session id, so the cipher is reused until that id
    // changes.
    if (!server_aead_ || server_session != server_session_) {
      fresh = std::make_unique<crypto::Aead>(method_.kind, SessionSubkey2022(method_, key_, server_session));
    }
    crypto::Aead& aead = fresh ? *fresh : *server_aead_;
    body.assign(packet.size() - kUdpSeparateHeader - crypto::kAeadTag, '\0');
    if (!aead.Open(std::string_view(header).substr(4), packet.substr(kUdpSeparateHeader), body.data())) {
      return std::nullopt;
    }
    if (fresh) {
      // Copied because the view points into header, which ends with this call.
      server_session_ = std::string(server_session);
      server_aead_ = std::move(fresh);
    }
  }
  // type, timestamp, the client's session id, padding length, padding.
  constexpr std::size_t kFixed = 1 + 8 + 8 + 2;
  // Offsets are type 0, timestamp 1, client session id 9 and padding length 17, making 19 bytes.
  // The size test comes first so that the reads after it stay inside the body.
  if (body.size() < kFixed || body[0] != kServerType || !FreshTimestamp(Uint64At(body, 1)) ||
      body.compare(9, 8, session_id_) != 0) {
    return std::nullopt;
  }
  std::size_t padding = base::Uint16At(body, 17);
  // Padding is counted on top of the fixed part: with 5 bytes of it, the body must hold at least
  // 24.
  if (body.size() < kFixed + padding) return std::nullopt;
  return body.substr(kFixed + padding);
}

}  // namespace wrenmoor::proxy::engine::outbound::shadowsocks
