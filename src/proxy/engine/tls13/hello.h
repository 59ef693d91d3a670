// ClientHello messages of our own: a minimal TLS 1.3 one, and ones in the
// shapes of browsers' (their cipher suites, groups, key shares, signature
// algorithms and extensions in their order, GREASE values where the browser
// sends them, padding, and a GREASE encrypted_client_hello where it sends
// one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenmoor::proxy::engine::tls13 {

// Chrome and Firefox are the versions of Debian 12 (Chromium 156, Firefox
// ESR 153); the others follow the hellos uTLS records for Edge 85, Safari
// 16.0, iOS 14 and QQ Browser 11.1, and "randomized" is Chrome's set in a
// random order with random GREASE, suites and padding.
enum class HelloShape { kMinimal, kChrome, kFirefox, kEdge, kSafari, kIos, kQq, kRandomized };

// The shape of a `tls.utls.fingerprint` name; std::nullopt for a name of
// a client that offers only TLS 1.2 ("android", "360"), or an unknown one.
// "random" is one of the shapes, picked once per process.
std::optional<HelloShape> ShapeOfFingerprint(std::string_view name);

// The groups of the key shares of a shape's first hello, in its order.
std::vector<std::uint16_t> KeyShareGroups(HelloShape shape);

struct HelloParams {
  std::string random;             // 32 bytes
  std::string session_id;         // 32 bytes
  std::string server_name;        // the SNI; empty sends none
  std::vector<std::string> alpn;  // empty: none, or the browser's "h2", "http/1.1"
  std::string key_share;          // the X25519 public key
  // The keys of the shape's other key share groups (KeyShareGroups); a
  // group without one is left out.
  std::vector<std::pair<std::uint16_t, std::string>> other_shares;
  // The body of the encrypted_client_hello extension; empty: none for the
  // minimal shape, a GREASE one for Chrome's and Firefox's.
  std::string ech;
  // The browser's compress_certificate; false leaves it out.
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
