// The TLS 1.3 key schedule (RFC 8446 section 7) and the key exchanges on
// OpenSSL's primitives, for both ends of our own handshakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/engine/crypto/aead.h"

namespace wrenmoor::proxy::engine::tls13 {

inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;
inline constexpr std::uint16_t kX25519 = 0x001d;
inline constexpr std::uint16_t kSecp256r1 = 0x0017;
inline constexpr std::uint16_t kSecp384r1 = 0x0018;
inline constexpr std::uint16_t kX25519MlKem768 = 0x11ec;
inline constexpr std::uint16_t kVersion13 = 0x0304;
// The largest plaintext of one record.
inline constexpr std::size_t kMaxPlaintext = 1 << 14;

std::string Digest(bool sha384, std::string_view data);
std::string Hmac(bool sha384, std::string_view key, std::string_view data);
std::string HmacSha512(std::string_view key, std::string_view data);
// The message_hash handshake message that stands for `hello` in the
// transcript after a HelloRetryRequest (RFC 8446 4.4.1).
std::string MessageHash(bool sha384, std::string_view hello);
// HKDF (RFC 5869) over SHA-256 or SHA-384.
std::string HkdfExtract(bool sha384, std::string_view salt, std::string_view secret);
std::string HkdfExpand(bool sha384, std::string_view secret, std::string_view info, std::size_t length);
// HKDF-Expand-Label (RFC 8446 7.1).
std::string ExpandLabel(bool sha384, std::string_view secret, std::string_view label, std::string_view context,
                        std::size_t length);

// An X25519 key pair.
class X25519Key {
 public:
  // A fresh random key; std::nullopt when OpenSSL cannot make one.
  static std::optional<X25519Key> Generate();
  // The key of a 32-byte private scalar.
  static std::optional<X25519Key> FromPrivate(std::string_view scalar);
  X25519Key(X25519Key&&) noexcept;
  X25519Key& operator=(X25519Key&&) noexcept;
  ~X25519Key();
  const std::string& PublicKey() const { return public_; }
  std::string PrivateKey() const;
  // The shared secret with a 32-byte public key; std::nullopt when the key
  // is malformed or the result is all zeros.
  std::optional<std::string> Agree(std::string_view peer_public) const;

 private:
  struct Pkey;
  explicit X25519Key(std::unique_ptr<Pkey> key);
  std::unique_ptr<Pkey> key_;
  std::string public_;
};

// An ephemeral key of one of the key exchange groups above: X25519,
// secp256r1 and secp384r1 with their points uncompressed, or (as a client
// only) the hybrid of ML-KEM-768 and X25519.
class KeyShare {
 public:
  static bool Supported(std::uint16_t group);
  // A fresh key; std::nullopt for another group or when OpenSSL cannot
  // make one.
  static std::optional<KeyShare> Generate(std::uint16_t group);
  KeyShare(KeyShare&&) noexcept;
  KeyShare& operator=(KeyShare&&) noexcept;
  ~KeyShare();
  std::uint16_t group() const { return group_; }
  const std::string& PublicKey() const { return public_; }
  // The shared secret with the peer's share of the same group; std::nullopt
  // when the share is malformed or not on the curve.
  std::optional<std::string> Agree(std::string_view peer_public) const;

 private:
  struct Pkey;
  KeyShare(std::uint16_t group, std::unique_ptr<Pkey> key);
  std::uint16_t group_;
  std::unique_ptr<Pkey> key_;
  std::string public_;
};

// A TLS 1.3 cipher suite.
struct Suite {
  std::uint16_t id = 0;
  bool sha384 = false;
  crypto::AeadKind aead = crypto::AeadKind::kAes128Gcm;
  std::size_t key_size = 16;
  std::size_t HashSize() const { return sha384 ? 48 : 32; }
};
std::optional<Suite> SuiteOf(std::uint16_t id);

// The key, IV and sequence number of one direction.
struct TrafficKeys {
  std::unique_ptr<crypto::Aead> aead;
  std::string iv;
  std::uint64_t sequence = 0;
  std::string Nonce();
};
TrafficKeys KeysOf(const Suite& suite, std::string_view secret);

// The secrets of a full handshake without a pre-shared key.
struct Secrets {
  std::string handshake;  // the handshake secret
  std::string client_handshake;
  std::string server_handshake;
};
Secrets HandshakeSecrets(const Suite& suite, std::string_view shared, std::string_view transcript_hash);
// The application traffic secrets, from the handshake secret and the
// transcript hash through the server's Finished.
std::pair<std::string, std::string> ApplicationSecrets(const Suite& suite, std::string_view handshake_secret,
                                                       std::string_view transcript_hash);
// The verify data of a Finished message.
std::string FinishedMac(const Suite& suite, std::string_view base_secret, std::string_view transcript_hash);

// A protected record (header and sealed body) of `type` holding `plain`.
std::string SealRecord(TrafficKeys& keys, std::uint8_t type, std::string_view plain);
// The inner content type and plaintext of a protected record's body, or
// std::nullopt when it does not authenticate or has no content type.
std::optional<std::pair<std::uint8_t, std::string>> OpenRecord(TrafficKeys& keys, std::string_view body);

}  // namespace wrenmoor::proxy::engine::tls13
