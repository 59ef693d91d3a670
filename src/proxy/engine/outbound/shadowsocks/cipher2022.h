// The 2022 edition of shadowsocks ("2022-blake3-*"): keys given in Base64,
// session subkeys derived with BLAKE3, a request header with a timestamp
// and padding, a response header bound to the request's salt, and UDP
// packets that carry a session and a packet counter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/outbound/shadowsocks/cipher.h"

namespace wrenmoor::proxy::engine::outbound::shadowsocks {

inline constexpr std::size_t kMaxChunk2022 = 0xFFFF;
// How far a peer's clock may be from ours.
inline constexpr std::int64_t kMaxClockSkewSeconds = 30;

// The key of a 2022 method: the password is the Base64 of exactly the
// method's key size.
base::Result<std::string> Key2022(const Method& method, std::string_view password);

// The session subkey of a salt (or, for UDP, of a session id).
std::string SessionSubkey2022(const Method& method, std::string_view key, std::string_view salt);

std::int64_t UnixSeconds();

// What a client sends: its salt, the fixed header and the variable header
// of the first write (the destination address, then padding), and length
// and payload chunks for everything after.
class Encoder2022 {
 public:
  Encoder2022(const Method& method, std::string_view key);
  // The first call holds the SOCKS address of the destination.
  void Encode(std::string_view plain, std::string& out);
  const std::string& Salt() const { return salt_; }

 private:
  void Seal(std::string_view plain, std::string& out);
  Method method_;
  std::unique_ptr<crypto::Aead> aead_;
  std::string salt_;
  std::string nonce_;
  bool header_sent_ = false;
};

// What the server sends: its salt, the fixed response header (type,
// timestamp, the request's salt, the first chunk's length), that chunk,
// then length and payload chunks.
class Decoder2022 {
 public:
  Decoder2022(const Method& method, std::string_view key, std::string request_salt);
  bool Feed(std::string_view data, std::string& plain);

 private:
  bool Open(std::string_view sealed, char* out);
  Method method_;
  std::string key_;
  std::string request_salt_;
  std::unique_ptr<crypto::Aead> aead_;
  std::string nonce_;
  std::string pending_;
  bool header_read_ = false;
  std::size_t payload_size_ = 0;  // of the chunk whose length was read
  bool payload_due_ = false;
  bool failed_ = false;
};

// The UDP side of one client session: a random session id, a packet
// counter, and the server's packets opened and checked against the session.
class PacketSession2022 {
 public:
  PacketSession2022(const Method& method, std::string_view key);
  // `socks_address_and_payload` is the SOCKS address of the destination
  // followed by the payload.
  std::string Seal(std::string_view socks_address_and_payload);
  // The server's SOCKS address and payload; nothing when the packet does
  // not open, is stale or belongs to another session.
  std::optional<std::string> Open(std::string_view packet);

 private:
  Method method_;
  std::string key_;
  std::string session_id_;
  std::uint64_t packet_id_ = 0;
  std::unique_ptr<crypto::Aead> aead_;  // of the client session (AES methods)
  std::string server_session_;
  std::unique_ptr<crypto::Aead> server_aead_;
};

}  // namespace wrenmoor::proxy::engine::outbound::shadowsocks
