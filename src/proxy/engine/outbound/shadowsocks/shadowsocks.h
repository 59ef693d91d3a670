// The "shadowsocks" outbound: the AEAD methods and "none" over TCP and UDP,
// UDP over TCP (version 2), and the built-in plugins obfs-local (http) and
// v2ray-plugin (websocket, optionally with TLS).
#pragma once

#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterShadowsocks(Registry& registry);

}  // namespace wrenmoor::proxy::engine::outbound
