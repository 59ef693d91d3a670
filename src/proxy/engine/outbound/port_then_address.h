// The destination as VLESS and VMess requests carry it: the port, then the
// address type (1 IPv4, 2 domain, 3 IPv6) and the address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::outbound {

std::string EncodePortThenAddress(const net::Destination& destination);
// The destination at the front of `bytes` and its size; nothing when it is
// incomplete or malformed.
std::optional<std::pair<net::Destination, std::size_t>> ParsePortThenAddress(std::string_view bytes);

}  // namespace wrenmoor::proxy::engine::outbound
