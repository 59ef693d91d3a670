// Authenticated ciphers and hashes of the proxy protocols, on OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wrenmoor::proxy::engine::crypto {

enum class AeadKind { kAes128Gcm, kAes192Gcm, kAes256Gcm, kChacha20Poly1305, kXChacha20Poly1305 };

inline constexpr std::size_t kAeadTag = 16;

std::size_t AeadKeySize(AeadKind kind);
std::size_t AeadNonceSize(AeadKind kind);

// One key of an AEAD; seals and opens with a nonce the caller keeps.
class Aead {
 public:
  Aead(AeadKind kind, std::string_view key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  AeadKind Kind() const { return kind_; }
  // Appends the ciphertext and the tag of `plain` to `out`.
  void Seal(std::string_view nonce, std::string_view plain, std::string& out, std::string_view aad = {});
  // The plaintext of `sealed` (ciphertext and tag) into `out` (size
  // sealed.size() - kAeadTag); false when it does not authenticate.
  bool Open(std::string_view nonce, std::string_view sealed, char* out, std::string_view aad = {});

 private:
  struct Cipher;
  AeadKind kind_;
  std::string key_;
  std::unique_ptr<Cipher> cipher_;
};

// Adds one to a little-endian counter.
void IncrementNonce(std::string& nonce);

std::string Md5(std::string_view data);
std::string Sha1(std::string_view data);
std::string Sha224(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
// HKDF (RFC 5869) over SHA-1 with an empty salt when `salt` is empty.
std::string HkdfSha1(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);
// `length` bytes of SHAKE128 over `data`.
std::string Shake128(std::string_view data, std::size_t length);
// The FNV-1a 32-bit hash.
std::uint32_t Fnv1a32(std::string_view data);
std::uint32_t Crc32(std::string_view data);
// AES-128 of one 16-byte block under a 16-byte key.
std::string Aes128EncryptBlock(std::string_view key, std::string_view block);
std::optional<std::string> Aes128DecryptBlock(std::string_view key, std::string_view block);
// AES of one 16-byte block under a 16-, 24- or 32-byte key.
std::string AesEncryptBlock(std::string_view key, std::string_view block);
std::optional<std::string> AesDecryptBlock(std::string_view key, std::string_view block);

// HMAC-SHA1 over bytes fed in pieces; its value so far can be read at any
// point, and a copy tries more bytes without changing the original.
class HmacSha1Stream {
 public:
  explicit HmacSha1Stream(std::string_view key);
  ~HmacSha1Stream();
  HmacSha1Stream(const HmacSha1Stream& other);
  HmacSha1Stream(HmacSha1Stream&& other) noexcept;
  HmacSha1Stream& operator=(const HmacSha1Stream&) = delete;
  HmacSha1Stream& operator=(HmacSha1Stream&& other) noexcept;
  void Update(std::string_view data);
  // The 20-byte value of everything fed so far.
  std::string Sum() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// AES-128 in CFB mode (128-bit segments) over a stream fed in pieces of
// any size, one direction.
class Aes128CfbStream {
 public:
  Aes128CfbStream(std::string_view key, std::string_view iv, bool encrypt);
  ~Aes128CfbStream();
  Aes128CfbStream(const Aes128CfbStream&) = delete;
  Aes128CfbStream& operator=(const Aes128CfbStream&) = delete;
  // Transforms `data` in place.
  void Apply(char* data, std::size_t size);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// A SHAKE128 stream read in pieces.
class Shake128Stream {
 public:
  explicit Shake128Stream(std::string_view seed);
  ~Shake128Stream();
  Shake128Stream(const Shake128Stream&) = delete;
  Shake128Stream& operator=(const Shake128Stream&) = delete;
  std::uint16_t NextUint16();

 private:
  std::string seed_;
  std::string buffer_;
  std::size_t offset_ = 0;
};

}  // namespace wrenmoor::proxy::engine::crypto
