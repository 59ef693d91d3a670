// HPKE (RFC 9180) in the base mode with DHKEM(X25519, HKDF-SHA256) and
// HKDF-SHA256, sealing with AES-128-GCM, AES-256-GCM or ChaCha20-Poly1305:
// what encrypted ClientHellos use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/tls13/keys.h"

namespace wrenmoor::proxy::engine::tls13::hpke {

inline constexpr std::uint16_t kDhkemX25519 = 0x0020;
inline constexpr std::uint16_t kHkdfSha256 = 0x0001;
inline constexpr std::uint16_t kAes128Gcm = 0x0001;
inline constexpr std::uint16_t kAes256Gcm = 0x0002;
inline constexpr std::uint16_t kChacha20Poly1305 = 0x0003;

// Whether this build has the KDF and the AEAD.
bool Supported(std::uint16_t kdf, std::uint16_t aead);

// The key pair DeriveKeyPair gives for `ikm`.
std::optional<X25519Key> DeriveKeyPair(std::string_view ikm);

// One direction's encryption context: each Seal or Open takes the next
// sequence number.
class Context {
 public:
  Context(std::uint16_t aead, std::string key, std::string base_nonce, std::string exporter_secret);
  std::string Seal(std::string_view aad, std::string_view plain);
  std::optional<std::string> Open(std::string_view aad, std::string_view sealed);
  const std::string& Key() const { return key_; }
  const std::string& BaseNonce() const { return base_nonce_; }
  const std::string& ExporterSecret() const { return exporter_secret_; }

 private:
  std::string Nonce();
  std::string key_;
  std::string base_nonce_;
  std::string exporter_secret_;
  std::uint64_t sequence_ = 0;
  std::unique_ptr<crypto::Aead> aead_;
};

struct Sender {
  std::string enc;  // the encapsulated key
  std::string shared_secret;
  Context context;
};

// The sender's side towards the recipient key `public_key`; `ephemeral`
// replaces the fresh key (for test vectors).
base::Result<Sender> SetupBaseSender(std::string_view public_key, std::string_view info, std::uint16_t kdf,
                                     std::uint16_t aead, const X25519Key* ephemeral = nullptr);

base::Result<Context> SetupBaseReceiver(std::string_view enc, const X25519Key& key, std::string_view info,
                                        std::uint16_t kdf, std::uint16_t aead);

}  // namespace wrenmoor::proxy::engine::tls13::hpke
