// The "ssh" outbound: a TCP stream through an SSH server's direct-tcpip
// channel (libssh), with a password or a private key, and the server's key
// checked against `host_key` when given.
#pragma once

#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterSsh(Registry& registry);

}  // namespace wrenmoor::proxy::engine::outbound
