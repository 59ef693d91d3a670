// The "vmess" outbound: the AEAD header (alter_id 0), the body securities
// auto, aes-128-gcm, chacha20-poly1305, none and zero, on TLS and a
// transport; TCP and UDP (one datagram per chunk, or XUDP).
#pragma once

#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterVmess(Registry& registry);

}  // namespace wrenmoor::proxy::engine::outbound
