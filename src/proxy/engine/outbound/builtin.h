// The outbounds built into the engine: "direct", "socks" and "http".
#pragma once

#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterDirect(Registry& registry);
void RegisterSocks(Registry& registry);
void RegisterHttp(Registry& registry);

}  // namespace wrenmoor::proxy::engine::outbound
