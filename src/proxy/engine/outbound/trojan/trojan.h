// The "trojan" outbound: the password's SHA-224 in front of the request on
// a TLS stream (and a transport); TCP and UDP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/engine/net/stream.h"
#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterTrojan(Registry& registry);

namespace trojan {

// The request: the hexadecimal SHA-224 of the password, CRLF, the command
// (1 connect, 3 UDP associate), the address, CRLF.
std::string Request(std::string_view password, char command, const net::Destination& destination);

// One UDP frame: address, length, CRLF, payload.
std::string EncodePacket(const net::Destination& destination, std::string_view payload);
struct Packet {
  net::Destination source;
  std::string payload;
  std::size_t consumed = 0;
};
// The first frame of `buffer`: nothing when it is not complete yet; an
// error when it is malformed.
base::Result<std::optional<Packet>> ParsePacket(std::string_view buffer);

}  // namespace trojan
}  // namespace wrenmoor::proxy::engine::outbound
