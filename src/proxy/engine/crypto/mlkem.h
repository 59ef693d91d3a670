// ML-KEM-768 (FIPS 203) on OpenSSL's SHA-3 and SHAKE, which OpenSSL 3.0
// has while its ML-KEM came later: the post-quantum half of the
// X25519MLKEM768 key exchange that browsers offer in TLS 1.3.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wrenmoor::proxy::engine::crypto {

inline constexpr std::size_t kMlKem768SeedSize = 64;  // d and z
inline constexpr std::size_t kMlKem768PublicKeySize = 1184;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKem768SharedSize = 32;

// A decapsulation key and its encapsulation (public) key.
class MlKem768 {
 public:
  // A fresh random key; std::nullopt when no randomness is to be had.
  static std::optional<MlKem768> Generate();
  // The key of a 64-byte seed (d, then z).
  static std::optional<MlKem768> FromSeed(std::string_view seed);
  const std::string& PublicKey() const { return public_; }
  // The shared key of a ciphertext; a malformed one of the right size gives
  // the implicit-rejection key, as the standard says; one of another size
  // gives std::nullopt.
  std::optional<std::string> Decapsulate(std::string_view ciphertext) const;

 private:
  std::string public_;  // 1184 bytes
  std::string secret_;  // the K-PKE decryption key, 1152 bytes
  std::string public_hash_;
  std::string z_;
};

// The ciphertext and shared key for `public_key` with the 32-byte message
// `m` (random in use, fixed in tests); std::nullopt for a key that is
// malformed.
std::optional<std::pair<std::string, std::string>> MlKem768Encapsulate(std::string_view public_key, std::string_view m);

}  // namespace wrenmoor::proxy::engine::crypto
