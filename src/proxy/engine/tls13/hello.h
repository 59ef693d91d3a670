// ClientHello messages of our own: a minimal TLS 1.3 one, and one in the
// shape of Chrome's (its cipher suites, groups, extensions in a shuffled
// order, GREASE values and a GREASE encrypted_client_hello).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::proxy::engine::tls13 {

enum class HelloShape { kMinimal, kChrome };

struct HelloParams {
  std::string random;      // 32 bytes
  std::string session_id;  // 32 bytes
  std::string server_name;  // the SNI; empty sends none
  std::vector<std::string> alpn;  // empty: none, or Chrome's "h2", "http/1.1"
  std::string key_share;  // the X25519 public key (the first hello offers no other)
  // The body of the encrypted_client_hello extension; empty: none for the
  // minimal shape, a GREASE one for Chrome's.
  std::string ech;
  // Chrome's compress_certificate (brotli): a server may then send its
  // certificate compressed, which this client cannot read.
  bool compress_certificate = true;
};

// Where the session id starts in a ClientHello handshake message.
inline constexpr std::size_t kHelloSessionIdOffset = 4 + 2 + 32 + 1;

inline constexpr std::uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr std::uint16_t kKeyShareExtension = 0x0033;
inline constexpr std::uint16_t kCookieExtension = 0x002c;

// The ClientHello handshake message (type, length and body).
std::string BuildClientHello(HelloShape shape, const HelloParams& params);

// Where the body of the extension `type` starts in a ClientHello handshake
// message, or 0 when it has none.
std::size_t ExtensionBodyAt(std::string_view hello, std::uint16_t type);

// `hello` with the body of its extension `type` replaced by `body`; an
// extension it lacks goes in before the GREASE one that ends Chrome's
// list, or last. The other extensions keep their order.
std::string WithExtension(std::string_view hello, std::uint16_t type, std::string_view body);

// The body of a key_share extension offering one key of `group`.
std::string KeyShareBody(std::uint16_t group, std::string_view key);

// Whether `value` is one of the GREASE code points (RFC 8701).
bool IsGrease(std::uint16_t value);

}  // namespace wrenmoor::proxy::engine::tls13
