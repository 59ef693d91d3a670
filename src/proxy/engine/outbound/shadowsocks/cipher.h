// Shadowsocks AEAD framing: the method table, the key of a password, the
// salted chunk stream of TCP and the sealed datagrams of UDP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/engine/crypto/aead.h"

namespace wrenmoor::proxy::engine::outbound::shadowsocks {

struct Method {
  std::string name;
  bool plain = false;        // "none": no encryption at all
  bool edition2022 = false;  // "2022-blake3-*"
  crypto::AeadKind kind = crypto::AeadKind::kAes128Gcm;
  std::size_t key_size = 0;
  std::size_t salt_size = 0;
};

// The AEAD methods, the 2022 methods and "none"; nothing for any other name.
std::optional<Method> FindMethod(std::string_view name);
// The key of a password (OpenSSL's EVP_BytesToKey over MD5, no salt).
std::string PasswordKey(std::string_view password, std::size_t size);

inline constexpr std::size_t kMaxChunk = 0x3FFF;

// Seals what a client sends: the salt first, then length and payload
// chunks of at most kMaxChunk bytes.
class ChunkEncoder {
 public:
  ChunkEncoder(const Method& method, std::string_view key);
  void Encode(std::string_view plain, std::string& out);

 private:
  Method method_;
  std::string key_;
  std::string salt_;
  std::unique_ptr<crypto::Aead> aead_;
  std::string nonce_;
  bool salt_sent_ = false;
};

// Opens what a server sends: its salt, then chunks. Fed bytes as they
// come; a chunk that does not authenticate ends the stream for good.
class ChunkDecoder {
 public:
  ChunkDecoder(const Method& method, std::string_view key);
  // Appends every complete chunk's payload of the bytes so far to `plain`;
  // false once the stream is corrupt.
  bool Feed(std::string_view data, std::string& plain);

 private:
  Method method_;
  std::string key_;
  std::unique_ptr<crypto::Aead> aead_;
  std::string nonce_;
  std::string pending_;
  std::size_t payload_size_ = 0;  // of the chunk whose length was read, 0 when none
  bool failed_ = false;
};

// One datagram: a fresh salt and the sealed address and payload.
std::string SealPacket(const Method& method, std::string_view key, std::string_view plain);
// The plaintext of a server's datagram; nothing when it does not open.
std::optional<std::string> OpenPacket(const Method& method, std::string_view key, std::string_view packet);

}  // namespace wrenmoor::proxy::engine::outbound::shadowsocks
