#include "proxy/engine/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace wrenmoor::proxy::engine::crypto {
namespace {

// The implementations, fetched once: OpenSSL looks a built-in cipher up by
// its name at each initialisation of a context otherwise, which cost more
// than the key schedule of a connection's session key.
const EVP_CIPHER* CipherOf(AeadKind kind) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (kind) {
    case AeadKind::kAes128Gcm:
      return aes128 ? aes128 : EVP_aes_128_gcm();
    case AeadKind::kAes192Gcm:
      return aes192 ? aes192 : EVP_aes_192_gcm();
    case AeadKind::kAes256Gcm:
      return aes256 ? aes256 : EVP_aes_256_gcm();
    case AeadKind::kChacha20Poly1305:
    case AeadKind::kXChacha20Poly1305:
      return chacha ? chacha : EVP_chacha20_poly1305();
  }
  return nullptr;
}

std::uint32_t Load32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void Store32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
void QuarterRound(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 7);
}

// HChaCha20 (draft-irtf-cfrg-xchacha): the subkey of XChaCha20 from the key
// and the first 16 bytes of its nonce. OpenSSL has ChaCha20 but not this step.
std::string HChacha20(std::string_view key, std::string_view nonce16) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce16.data());
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(k + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(n + 4 * i);
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  std::string out(32, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (int i = 0; i < 4; ++i) Store32(o + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(o + 16 + 4 * i, x[12 + i]);
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::size_t AeadKeySize(AeadKind kind) {
  switch (kind) {
    case AeadKind::kAes128Gcm:
      return 16;
    case AeadKind::kAes192Gcm:
      return 24;
    default:
      return 32;
  }
}

std::size_t AeadNonceSize(AeadKind kind) { return kind == AeadKind::kXChacha20Poly1305 ? 24 : 12; }

// Each direction's context is made at its first use: most keys only seal
// (a stream's way out) or only open (its way back).
struct Aead::Cipher {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  ~Cipher() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
  EVP_CIPHER_CTX* Context(bool encrypting, AeadKind kind, const std::string& key) {
    EVP_CIPHER_CTX*& ctx = encrypting ? encrypt : decrypt;
    if (ctx) return ctx;
    ctx = EVP_CIPHER_CTX_new();
    // XChaCha20's key is a subkey of each nonce, set with the nonce.
    const auto* bytes =
        kind == AeadKind::kXChacha20Poly1305 ? nullptr : reinterpret_cast<const unsigned char*>(key.data());
    EVP_CipherInit_ex(ctx, CipherOf(kind), nullptr, bytes, nullptr, encrypting ? 1 : 0);
    return ctx;
  }
};

Aead::Aead(AeadKind kind, std::string_view key) : kind_(kind), key_(key), cipher_(std::make_unique<Cipher>()) {}

Aead::~Aead() = default;

void Aead::Seal(std::string_view nonce, std::string_view plain, std::string& out, std::string_view aad) {
  EVP_CIPHER_CTX* ctx = cipher_->Context(true, kind_, key_);
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  unsigned char short_nonce[12];
  if (kind_ == AeadKind::kXChacha20Poly1305) {
    std::string subkey = HChacha20(key_, nonce.substr(0, 16));
    std::memset(short_nonce, 0, 4);
    std::memcpy(short_nonce + 4, nonce.data() + 16, 8);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(subkey.data()), short_nonce);
  } else {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
  }
  int n = 0;
  if (!aad.empty()) {
    EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
  }
  // The sealed bytes are written once, over space not filled beforehand.
  // (The size given to the callback may be the new capacity: GCC 12.)
  const std::size_t at = out.size();
  const std::size_t size = at + plain.size() + kAeadTag;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    auto* dst = reinterpret_cast<unsigned char*>(data + at);
    EVP_EncryptUpdate(ctx, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    int tail = 0;
    EVP_EncryptFinal_ex(ctx, dst + n, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTag, dst + plain.size());
    return size;
  });
}

bool Aead::Open(std::string_view nonce, std::string_view sealed, char* out, std::string_view aad) {
  if (sealed.size() < kAeadTag) return false;
  EVP_CIPHER_CTX* ctx = cipher_->Context(false, kind_, key_);
  unsigned char short_nonce[12];
  if (kind_ == AeadKind::kXChacha20Poly1305) {
    std::string subkey = HChacha20(key_, nonce.substr(0, 16));
    std::memset(short_nonce, 0, 4);
    std::memcpy(short_nonce + 4, nonce.data() + 16, 8);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(subkey.data()), short_nonce);
  } else {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()));
  }
  int n = 0;
  if (!aad.empty()) {
    EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
  }
  std::size_t length = sealed.size() - kAeadTag;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out), &n,
                    reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(length));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTag, const_cast<char*>(sealed.data() + length));
  int tail = 0;
  return EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out) + n, &tail) == 1;
}

void IncrementNonce(std::string& nonce) {
  for (auto& c : nonce) {
    if (++reinterpret_cast<unsigned char&>(c) != 0) return;
  }
}

std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha224(std::string_view data) { return Digest(EVP_sha224(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

struct HmacSha1Stream::Context {
  EVP_MAC_CTX* ctx = nullptr;
  ~Context() { EVP_MAC_CTX_free(ctx); }
};

HmacSha1Stream::HmacSha1Stream(std::string_view key) : context_(std::make_unique<Context>()) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  context_->ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(context_->ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
}

HmacSha1Stream::~HmacSha1Stream() = default;
HmacSha1Stream::HmacSha1Stream(HmacSha1Stream&& other) noexcept = default;
HmacSha1Stream& HmacSha1Stream::operator=(HmacSha1Stream&& other) noexcept = default;

HmacSha1Stream::HmacSha1Stream(const HmacSha1Stream& other) : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MAC_CTX_dup(other.context_->ctx);
}

void HmacSha1Stream::Update(std::string_view data) {
  EVP_MAC_update(context_->ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string HmacSha1Stream::Sum() const {
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(context_->ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  EVP_MAC_final(copy, out, &n, sizeof out);
  EVP_MAC_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string HkdfSha1(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  // Fetched once: finding the implementation costs more than deriving a
  // session key with it.
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::string out(length, '\0');
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params);
  EVP_KDF_CTX_free(ctx);
  return out;
}

std::string Shake128(std::string_view data, std::size_t length) {
  std::string out(length, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), length);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::uint32_t Fnv1a32(std::string_view data) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::uint32_t Crc32(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

namespace {

const EVP_CIPHER* EcbOf(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
  }
  return nullptr;
}

std::optional<std::string> AesBlock(std::string_view key, std::string_view block, bool encrypt) {
  const EVP_CIPHER* cipher = EcbOf(key.size());
  if (!cipher || block.size() != 16) return std::nullopt;
  std::string out(32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(block.data()), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

}  // namespace

std::string Aes128EncryptBlock(std::string_view key, std::string_view block) {
  return AesEncryptBlock(key.substr(0, 16), block);
}

std::optional<std::string> Aes128DecryptBlock(std::string_view key, std::string_view block) {
  return AesDecryptBlock(key.substr(0, 16), block);
}

std::string AesEncryptBlock(std::string_view key, std::string_view block) {
  return AesBlock(key, block, true).value_or(std::string(16, '\0'));
}

std::optional<std::string> AesDecryptBlock(std::string_view key, std::string_view block) {
  return AesBlock(key, block, false);
}

struct Aes128CfbStream::Context {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

Aes128CfbStream::Aes128CfbStream(std::string_view key, std::string_view iv, bool encrypt)
    : context_(std::make_unique<Context>()) {
  EVP_CipherInit_ex(context_->ctx, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
}

Aes128CfbStream::~Aes128CfbStream() = default;

void Aes128CfbStream::Apply(char* data, std::size_t size) {
  // CFB keeps its place within a block between calls, so any piece size goes.
  while (size > 0) {
    int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    int n = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    EVP_CipherUpdate(context_->ctx, bytes, &n, bytes, piece);
    data += piece;
    size -= static_cast<std::size_t>(piece);
  }
}

// OpenSSL 3.0 squeezes an XOF once, so the stream grows its output by
// doubling and keeps its place.
Shake128Stream::Shake128Stream(std::string_view seed) : seed_(seed), buffer_(Shake128(seed, 256)) {}
Shake128Stream::~Shake128Stream() = default;

std::uint16_t Shake128Stream::NextUint16() {
  if (offset_ + 2 > buffer_.size()) buffer_ = Shake128(seed_, buffer_.size() * 2);
  auto hi = static_cast<unsigned char>(buffer_[offset_]);
  auto lo = static_cast<unsigned char>(buffer_[offset_ + 1]);
  offset_ += 2;
  return static_cast<std::uint16_t>(hi << 8 | lo);
}

}  // namespace wrenmoor::proxy::engine::crypto
