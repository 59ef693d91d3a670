#include "proxy/engine/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>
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

// HChaCha20 (draft-irtf-cfrg-xchacha): the subkey of XChaCha20 from the key
// and the first 16 bytes of its nonce. OpenSSL has ChaCha20 but not this step.
std::string HChacha20(std::string_view key, std::string_view nonce16) {
  std::string out(crypto_core_hchacha20_OUTPUTBYTES, '\0');
  crypto_core_hchacha20(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(nonce16.data()),
                        reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  return out;
}

// The digests, fetched once: OpenSSL 3 looks up the implementation of
// EVP_sha1() and the like by its name at each initialisation otherwise.
enum class DigestKind { kMd5, kSha1, kSha224, kSha256 };

const EVP_MD* DigestOf(DigestKind kind) {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha224 = EVP_MD_fetch(nullptr, "SHA224", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  switch (kind) {
    case DigestKind::kMd5:
      return md5 ? md5 : EVP_md5();
    case DigestKind::kSha1:
      return sha1 ? sha1 : EVP_sha1();
    case DigestKind::kSha224:
      return sha224 ? sha224 : EVP_sha224();
    case DigestKind::kSha256:
      return sha256 ? sha256 : EVP_sha256();
  }
  return nullptr;
}

std::string Digest(DigestKind kind, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, DigestOf(kind), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The largest block of the digests above.
constexpr std::size_t kMaxBlock = 64;

// The key of an HMAC (RFC 2104) as one block of the digest.
void KeyBlock(EVP_MD_CTX* ctx, const EVP_MD* md, std::string_view key, unsigned char (&block)[kMaxBlock]) {
  std::memset(block, 0, sizeof block);
  if (key.size() > static_cast<std::size_t>(EVP_MD_get_block_size(md))) {
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, block, &n);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
}

void XorBlock(unsigned char (&block)[kMaxBlock], unsigned char pad) {
  for (auto& byte : block) byte ^= pad;
}

// One-shot HMACs on one digest context of our own: HMAC() and EVP_Q_mac()
// look up the MAC and its digest by name at every call, which costs more
// than the MAC itself.
class Hmac {
 public:
  explicit Hmac(DigestKind kind) : md_(DigestOf(kind)), ctx_(EVP_MD_CTX_new()) {}
  ~Hmac() { EVP_MD_CTX_free(ctx_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // The MAC of the concatenation of `parts` under `key` into `out`
  // (EVP_MAX_MD_SIZE bytes); returns its size.
  std::size_t Sum(std::string_view key, std::initializer_list<std::string_view> parts, unsigned char* out) {
    const auto block_size = static_cast<std::size_t>(EVP_MD_get_block_size(md_));
    unsigned char block[kMaxBlock];
    KeyBlock(ctx_, md_, key, block);
    XorBlock(block, 0x36);
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, block, block_size);
    for (std::string_view part : parts) EVP_DigestUpdate(ctx_, part.data(), part.size());
    EVP_DigestFinal_ex(ctx_, inner, &n);
    XorBlock(block, 0x36 ^ 0x5c);
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, block, block_size);
    EVP_DigestUpdate(ctx_, inner, n);
    EVP_DigestFinal_ex(ctx_, out, &n);
    OPENSSL_cleanse(block, sizeof block);
    return n;
  }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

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

std::string Md5(std::string_view data) { return Digest(DigestKind::kMd5, data); }
std::string Sha1(std::string_view data) { return Digest(DigestKind::kSha1, data); }
std::string Sha224(std::string_view data) { return Digest(DigestKind::kSha224, data); }
std::string Sha256(std::string_view data) { return Digest(DigestKind::kSha256, data); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = Hmac(DigestKind::kSha256).Sum(key, {data}, out);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The inner digest runs over what is fed; the outer one has taken its key
// block and waits for the inner value.
struct HmacSha1Stream::Context {
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  ~Context() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
  }
};

HmacSha1Stream::HmacSha1Stream(std::string_view key) : context_(std::make_unique<Context>()) {
  const EVP_MD* md = DigestOf(DigestKind::kSha1);
  const auto block_size = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  unsigned char block[kMaxBlock];
  KeyBlock(context_->inner, md, key, block);
  XorBlock(block, 0x36);
  EVP_DigestInit_ex(context_->inner, md, nullptr);
  EVP_DigestUpdate(context_->inner, block, block_size);
  XorBlock(block, 0x36 ^ 0x5c);
  EVP_DigestInit_ex(context_->outer, md, nullptr);
  EVP_DigestUpdate(context_->outer, block, block_size);
  OPENSSL_cleanse(block, sizeof block);
}

HmacSha1Stream::~HmacSha1Stream() = default;
HmacSha1Stream::HmacSha1Stream(HmacSha1Stream&& other) noexcept = default;
HmacSha1Stream& HmacSha1Stream::operator=(HmacSha1Stream&& other) noexcept = default;

HmacSha1Stream::HmacSha1Stream(const HmacSha1Stream& other) : context_(std::make_unique<Context>()) {
  EVP_MD_CTX_copy_ex(context_->inner, other.context_->inner);
  EVP_MD_CTX_copy_ex(context_->outer, other.context_->outer);
}

void HmacSha1Stream::Update(std::string_view data) { EVP_DigestUpdate(context_->inner, data.data(), data.size()); }

std::string HmacSha1Stream::Sum() const {
  Context copy;
  EVP_MD_CTX_copy_ex(copy.inner, context_->inner);
  EVP_MD_CTX_copy_ex(copy.outer, context_->outer);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy.inner, out, &n);
  EVP_DigestUpdate(copy.outer, out, n);
  EVP_DigestFinal_ex(copy.outer, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string HkdfSha1(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  Hmac hmac(DigestKind::kSha1);
  unsigned char key[EVP_MAX_MD_SIZE];
  std::size_t key_size = hmac.Sum(salt, {secret}, key);
  std::string_view prk(reinterpret_cast<char*>(key), key_size);
  std::string out;
  out.reserve(length + EVP_MAX_MD_SIZE);
  unsigned char block[EVP_MAX_MD_SIZE];
  std::size_t block_size = 0;
  for (unsigned char counter = 1; out.size() < length; ++counter) {
    std::string_view previous(reinterpret_cast<char*>(block), block_size);
    block_size = hmac.Sum(prk, {previous, info, std::string_view(reinterpret_cast<char*>(&counter), 1)}, block);
    out.append(reinterpret_cast<char*>(block), block_size);
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(block, sizeof block);
  out.resize(length);
  return out;
}

std::string Shake128(std::string_view data, std::size_t length) {
  std::string out(length, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static EVP_MD* const shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_DigestInit_ex(ctx, shake128 ? shake128 : EVP_shake128(), nullptr);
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

// Fetched once, as the AEAD ciphers are.
const EVP_CIPHER* EcbOf(std::size_t key_size) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  switch (key_size) {
    case 16:
      return aes128 ? aes128 : EVP_aes_128_ecb();
    case 24:
      return aes192 ? aes192 : EVP_aes_192_ecb();
    case 32:
      return aes256 ? aes256 : EVP_aes_256_ecb();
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
  static EVP_CIPHER* const cfb = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  EVP_CipherInit_ex(context_->ctx, cfb ? cfb : EVP_aes_128_cfb128(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()),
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
