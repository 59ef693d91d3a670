// The "snell" outbound: its options are read and checked, and the outbound
// is refused when it is created, naming the version: no version the options
// allow ("4", "6") has a wire format published by its authors.
#pragma once

#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

void RegisterSnell(Registry& registry);

}  // namespace wrenmoor::proxy::engine::outbound
