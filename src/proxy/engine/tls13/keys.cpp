#include "proxy/engine/tls13/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "base/big_endian.h"
#include "proxy/engine/crypto/mlkem.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
const EVP_MD* Md(bool sha384) { return sha384 ? EVP_sha384() : EVP_sha256(); }

std::string HmacWith(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The shared secret of `own` with `peer` (taken, and freed), which must be
// `size` bytes.
std::optional<std::string> Derive(EVP_PKEY* own, EVP_PKEY* peer, std::size_t size) {
  if (!peer) return std::nullopt;
  std::string shared(size, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(shared.data()), &size) == 1 && size == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) return std::nullopt;
  return shared;
}

}  // namespace

std::string Digest(bool sha384, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, Md(sha384), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string MessageHash(bool sha384, std::string_view hello) {
  std::string out("\xfe\x00\x00", 3);
  std::string digest = Digest(sha384, hello);
  out.push_back(static_cast<char>(digest.size()));
  return out + digest;
}

std::string Hmac(bool sha384, std::string_view key, std::string_view data) { return HmacWith(Md(sha384), key, data); }

std::string HmacSha512(std::string_view key, std::string_view data) { return HmacWith(EVP_sha512(), key, data); }

std::string HkdfExtract(bool sha384, std::string_view salt, std::string_view secret) {
  // HKDF-Extract is HMAC keyed with the salt.
  return Hmac(sha384, salt, secret);
}

std::string HkdfExpand(bool sha384, std::string_view secret, std::string_view info, std::size_t length) {
  std::string out(length, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
  EVP_PKEY_CTX_set_hkdf_md(ctx, Md(sha384));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, Bytes(secret), static_cast<int>(secret.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, Bytes(info), static_cast<int>(info.size()));
  std::size_t n = length;
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::string ExpandLabel(bool sha384, std::string_view secret, std::string_view label, std::string_view context,
                        std::size_t length) {
  std::string info;
  base::PutUint16(info, static_cast<std::uint16_t>(length));
  info.push_back(static_cast<char>(6 + label.size()));
  info += "tls13 ";
  info += label;
  info.push_back(static_cast<char>(context.size()));
  info += context;
  return HkdfExpand(sha384, secret, info, length);
}

struct X25519Key::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

X25519Key::X25519Key(std::unique_ptr<Pkey> key) : key_(std::move(key)), public_(32, '\0') {
  std::size_t size = public_.size();
  EVP_PKEY_get_raw_public_key(key_->key, reinterpret_cast<unsigned char*>(public_.data()), &size);
}
X25519Key::X25519Key(X25519Key&&) noexcept = default;
X25519Key& X25519Key::operator=(X25519Key&&) noexcept = default;
X25519Key::~X25519Key() = default;

std::optional<X25519Key> X25519Key::Generate() {
  auto key = std::make_unique<Pkey>();
  key->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!key->key) return std::nullopt;
  return X25519Key(std::move(key));
}

std::optional<X25519Key> X25519Key::FromPrivate(std::string_view scalar) {
  if (scalar.size() != 32) return std::nullopt;
  auto key = std::make_unique<Pkey>();
  key->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(scalar), scalar.size());
  if (!key->key) return std::nullopt;
  return X25519Key(std::move(key));
}

std::string X25519Key::PrivateKey() const {
  std::string out(32, '\0');
  std::size_t size = out.size();
  EVP_PKEY_get_raw_private_key(key_->key, reinterpret_cast<unsigned char*>(out.data()), &size);
  return out;
}

std::optional<std::string> X25519Key::Agree(std::string_view peer_public) const {
  if (peer_public.size() != 32) return std::nullopt;
  // OpenSSL refuses the all-zero result of a small-order point.
  return Derive(key_->key, EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(peer_public), 32), 32);
}

struct KeyShare::Pkey {
  EVP_PKEY* key = nullptr;  // X25519's also for the hybrid
  std::optional<crypto::MlKem768> mlkem;
  ~Pkey() { EVP_PKEY_free(key); }
};

bool KeyShare::Supported(std::uint16_t group) {
  return group == kX25519 || group == kSecp256r1 || group == kSecp384r1 || group == kX25519MlKem768;
}

KeyShare::KeyShare(std::uint16_t group, std::unique_ptr<Pkey> key) : group_(group), key_(std::move(key)) {}
KeyShare::KeyShare(KeyShare&&) noexcept = default;
KeyShare& KeyShare::operator=(KeyShare&&) noexcept = default;
KeyShare::~KeyShare() = default;

std::optional<KeyShare> KeyShare::Generate(std::uint16_t group) {
  auto key = std::make_unique<Pkey>();
  bool hybrid = group == kX25519MlKem768;
  if (hybrid) {
    key->mlkem = crypto::MlKem768::Generate();
    if (!key->mlkem) return std::nullopt;
  }
  if (group == kX25519 || hybrid) {
    key->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (group == kSecp256r1 || group == kSecp384r1) {
    key->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group == kSecp256r1 ? "P-256" : "P-384");
  }
  if (!key->key) return std::nullopt;
  KeyShare out(group, std::move(key));
  if (group == kX25519 || hybrid) {
    // The hybrid's share is the ML-KEM encapsulation key, then X25519's.
    std::string x25519(32, '\0');
    std::size_t size = 32;
    if (EVP_PKEY_get_raw_public_key(out.key_->key, reinterpret_cast<unsigned char*>(x25519.data()), &size) != 1) {
      return std::nullopt;
    }
    out.public_ = hybrid ? out.key_->mlkem->PublicKey() + x25519 : x25519;
  } else {
    unsigned char* point = nullptr;
    std::size_t size = EVP_PKEY_get1_encoded_public_key(out.key_->key, &point);
    if (size == 0) return std::nullopt;
    out.public_.assign(reinterpret_cast<char*>(point), size);
    OPENSSL_free(point);
  }
  return out;
}

std::optional<std::string> KeyShare::Agree(std::string_view peer_public) const {
  if (group_ == kX25519MlKem768) {
    // The server's share: the ML-KEM ciphertext, then its X25519 key; the
    // secret: ML-KEM's, then X25519's.
    if (peer_public.size() != crypto::kMlKem768CiphertextSize + 32) return std::nullopt;
    auto kem = key_->mlkem->Decapsulate(peer_public.substr(0, crypto::kMlKem768CiphertextSize));
    std::string_view x25519 = peer_public.substr(crypto::kMlKem768CiphertextSize);
    auto dh = Derive(key_->key, EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(x25519), 32), 32);
    if (!kem || !dh) return std::nullopt;
    return *kem + *dh;
  }
  std::size_t expected = group_ == kX25519 ? 32 : group_ == kSecp256r1 ? 65 : 97;
  // Only uncompressed points are allowed (RFC 8446 4.2.8.2).
  if (peer_public.size() != expected || (group_ != kX25519 && peer_public[0] != 0x04)) return std::nullopt;
  EVP_PKEY* peer = nullptr;
  if (group_ == kX25519) {
    peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(peer_public), peer_public.size());
  } else {
    peer = EVP_PKEY_new();
    if (peer && (EVP_PKEY_copy_parameters(peer, key_->key) != 1 ||
                 EVP_PKEY_set1_encoded_public_key(peer, Bytes(peer_public), peer_public.size()) != 1)) {
      EVP_PKEY_free(peer);
      peer = nullptr;
    }
  }
  return Derive(key_->key, peer, group_ == kSecp384r1 ? 48 : 32);
}

std::optional<Suite> SuiteOf(std::uint16_t id) {
  switch (id) {
    case 0x1301:
      return Suite{id, false, crypto::AeadKind::kAes128Gcm, 16};
    case 0x1302:
      return Suite{id, true, crypto::AeadKind::kAes256Gcm, 32};
    case 0x1303:
      return Suite{id, false, crypto::AeadKind::kChacha20Poly1305, 32};
    default:
      return std::nullopt;
  }
}

std::string TrafficKeys::Nonce() {
  std::string nonce = iv;
  for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<char>((sequence >> (8 * i)) & 0xff);
  ++sequence;
  return nonce;
}

TrafficKeys KeysOf(const Suite& suite, std::string_view secret) {
  TrafficKeys keys;
  keys.aead = std::make_unique<crypto::Aead>(suite.aead, ExpandLabel(suite.sha384, secret, "key", "", suite.key_size));
  keys.iv = ExpandLabel(suite.sha384, secret, "iv", "", 12);
  return keys;
}

Secrets HandshakeSecrets(const Suite& suite, std::string_view shared, std::string_view transcript_hash) {
  bool sha384 = suite.sha384;
  std::size_t size = suite.HashSize();
  std::string zeros(size, '\0');
  std::string early = HkdfExtract(sha384, zeros, zeros);
  Secrets out;
  out.handshake = HkdfExtract(sha384, ExpandLabel(sha384, early, "derived", Digest(sha384, ""), size), shared);
  out.client_handshake = ExpandLabel(sha384, out.handshake, "c hs traffic", transcript_hash, size);
  out.server_handshake = ExpandLabel(sha384, out.handshake, "s hs traffic", transcript_hash, size);
  return out;
}

std::pair<std::string, std::string> ApplicationSecrets(const Suite& suite, std::string_view handshake_secret,
                                                       std::string_view transcript_hash) {
  bool sha384 = suite.sha384;
  std::size_t size = suite.HashSize();
  std::string zeros(size, '\0');
  std::string master =
      HkdfExtract(sha384, ExpandLabel(sha384, handshake_secret, "derived", Digest(sha384, ""), size), zeros);
  return {ExpandLabel(sha384, master, "c ap traffic", transcript_hash, size),
          ExpandLabel(sha384, master, "s ap traffic", transcript_hash, size)};
}

std::string FinishedMac(const Suite& suite, std::string_view base_secret, std::string_view transcript_hash) {
  std::string key = ExpandLabel(suite.sha384, base_secret, "finished", "", suite.HashSize());
  return Hmac(suite.sha384, key, transcript_hash);
}

std::string SealRecord(TrafficKeys& keys, std::uint8_t type, std::string_view plain) {
  std::string inner(plain);
  inner.push_back(static_cast<char>(type));
  std::string out{static_cast<char>(kApplicationData), 0x03, 0x03};
  base::PutUint16(out, static_cast<std::uint16_t>(inner.size() + crypto::kAeadTag));
  std::string header = out;
  keys.aead->Seal(keys.Nonce(), inner, out, header);
  return out;
}

std::optional<std::pair<std::uint8_t, std::string>> OpenRecord(TrafficKeys& keys, std::string_view body) {
  if (body.size() < crypto::kAeadTag + 1) return std::nullopt;
  std::string header{static_cast<char>(kApplicationData), 0x03, 0x03};
  base::PutUint16(header, static_cast<std::uint16_t>(body.size()));
  std::string plain(body.size() - crypto::kAeadTag, '\0');
  if (!keys.aead->Open(keys.Nonce(), body, plain.data(), header)) return std::nullopt;
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  if (plain.empty()) return std::nullopt;
  auto type = static_cast<std::uint8_t>(plain.back());
  plain.pop_back();
  return std::make_pair(type, std::move(plain));
}

}  // namespace wrenmoor::proxy::engine::tls13
