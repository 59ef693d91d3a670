// The "shadowtls" outbound: a TLS handshake with the server, which relays
// it to a real TLS server of someone else's, then the bytes of the
// protocol riding on it (the inner shadowsocks dials through it). Version
// 1: a TLS 1.2 handshake, then the bytes as they are. Version 2: the bytes
// in TLS application-data records, the first starting with 8 bytes of the
// HMAC-SHA1 (keyed with the password) of everything the server sent during
// the handshake. Version 3: our own TLS 1.3 handshake whose session id
// carries an HMAC of the ClientHello, the server's records proven by
// HMACs over its random, and every record both ways carrying a 4-byte HMAC
// of the stream so far. TCP only.
#pragma once

#include <string>
#include <string_view>

#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterShadowTls(Registry& registry);

namespace shadowtls {

inline constexpr std::size_t kTagSize = 4;

// The ClientHello handshake message with the last 4 bytes of its session
// id set to the HMAC of the message with those bytes zero.
void SealClientHello(std::string_view password, std::string& hello);

// The key application data from the camouflage server is XORed with:
// SHA-256 of the password and the server random.
std::string XorKey(std::string_view password, std::string_view server_random);

// The HMAC a direction of the data starts from: the password's, fed with
// the server random and "C" (the client's records) or "S" (the server's).
crypto::HmacSha1Stream DataHmac(std::string_view password, std::string_view server_random, std::string_view side);

}  // namespace shadowtls
}  // namespace wrenmoor::proxy::engine::outbound
