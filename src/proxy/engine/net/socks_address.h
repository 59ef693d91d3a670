// SOCKS5 addresses (ATYP, address, port) as the inbound and the socks
// outbound both read and write them, and the UDP datagram header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::net {

std::string EncodeSocksAddress(const Destination& destination);
Task<base::Result<Destination>> ReadSocksAddress(HandshakeReader& reader);

// "RSV RSV FRAG" and the address in front of a UDP payload.
std::string EncodeSocksDatagram(const Destination& destination, std::string_view payload);
// The destination of a datagram and where its payload starts; nothing for a
// malformed or fragmented datagram.
std::optional<std::pair<Destination, std::size_t>> ParseSocksDatagram(std::string_view datagram);

}  // namespace wrenmoor::proxy::engine::net
