// The REALITY client: a Chrome-shaped TLS 1.3 handshake whose session id
// carries, sealed under a key only the server's X25519 key can also
// derive, a short id and the time; the server answers with a temporary
// Ed25519 certificate whose signature field is an HMAC under that key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tls.h"

namespace wrenmoor::proxy::engine::tls13 {

struct RealityOptions {
  std::string public_key;  // the server's X25519 key, 32 bytes
  std::string short_id;    // 8 bytes, zero-padded
};

// `public_key` is unpadded URL-safe Base64 of 32 bytes, `short_id` at most
// 16 hexadecimal digits (an even number of them).
base::Result<RealityOptions> ParseRealityOptions(std::string_view public_key, std::string_view short_id);

// The 16 plain bytes of the session id: a client version, the Unix time
// and the short id.
std::string RealitySessionId(const RealityOptions& reality, std::uint32_t unix_time);

// The key both ends derive: HKDF-SHA256 of the X25519 secret with the first
// 20 bytes of the client random as salt and "REALITY" as info.
std::string RealityAuthKey(std::string_view shared_secret, std::string_view client_random);

// Handshakes as a REALITY client over `inner`; the result owns `inner`.
net::Task<base::Result<std::unique_ptr<net::Stream>>> RealityHandshake(std::unique_ptr<net::Stream> inner,
                                                                       const net::TlsClientOptions& tls,
                                                                       const RealityOptions& reality);

}  // namespace wrenmoor::proxy::engine::tls13
