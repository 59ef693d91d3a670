// The destination as VLESS and VMess requests carry it: the port, then the
// address type (1 IPv4, 2 domain, 3 IPv6) and the address.
#pragma once

#include <string>

#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::outbound {

std::string EncodePortThenAddress(const net::Destination& destination);

}  // namespace wrenmoor::proxy::engine::outbound
