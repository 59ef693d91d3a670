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
// The meaning of a SOCKS5 reply code ("connection refused").
std::string_view SocksReplyText(unsigned char code);
Task<base::Result<Destination>> ReadSocksAddress(HandshakeReader& reader);

// The address at the start of `bytes` and how many bytes it takes; nothing
// while it is incomplete, an error when it is malformed.
struct ParsedAddress {
  Destination destination;
  std::size_t size = 0;
};
base::Result<std::optional<ParsedAddress>> ParseSocksAddress(std::string_view bytes);

// "RSV RSV FRAG" and the address in front of a UDP payload.
std::string EncodeSocksDatagram(const Destination& destination, std::string_view payload);
// The destination of a datagram and where its payload starts; nothing for a
// malformed or fragmented datagram.
std::optional<std::pair<Destination, std::size_t>> ParseSocksDatagram(std::string_view datagram);

}  // namespace wrenmoor::proxy::engine::net
