// UDP over TCP, version 2: datagrams carried on one stream to the magic
// destination, each with its address and length in front.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/options.h"

namespace wrenmoor::proxy::engine::outbound {

inline constexpr std::string_view kUotMagicHost = "sp.v2.udp-over-tcp.arpa";

// Reads `udp_over_tcp`: a boolean or an object with `enabled` and
// `version` (0 or 2).
base::Result<bool> ReadUdpOverTcp(ObjectReader& reader);

// Datagrams on `stream`, each with its address and length in front.
std::unique_ptr<net::PacketConn> AddressedPacketConn(std::unique_ptr<net::Stream> stream);

// Sends the request (not connected: every datagram names its address) and
// returns the datagram connection over `stream`.
net::Task<base::Result<std::unique_ptr<net::PacketConn>>> OpenUdpOverTcp(std::unique_ptr<net::Stream> stream,
                                                                         net::Destination destination);

}  // namespace wrenmoor::proxy::engine::outbound
