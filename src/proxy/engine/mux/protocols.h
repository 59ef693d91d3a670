// The session framings of smux (version 1) and yamux.
#pragma once

#include <memory>

#include "proxy/engine/mux/session.h"

namespace wrenmoor::proxy::engine::mux {

std::unique_ptr<FrameProtocol> NewSmux();
std::unique_ptr<FrameProtocol> NewYamux();

}  // namespace wrenmoor::proxy::engine::mux
