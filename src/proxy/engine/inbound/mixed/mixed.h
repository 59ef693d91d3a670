// The "mixed" inbound: SOCKS5 (CONNECT and UDP ASSOCIATE), SOCKS4 and 4a,
// HTTP CONNECT and plain HTTP proxying on one port, without
// authentication, for loopback clients.
#pragma once

#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::inbound {

void RegisterMixed(Registry& registry);

}  // namespace wrenmoor::proxy::engine::inbound
