// The WebSocket half of the DevTools gateway: a client's connection on
// ".../cdp/{credential}/devtools/{kind}/{target}" is relayed to the
// kernel's own WebSocket on the loopback address. Frames are streamed as
// they arrive (no message is held whole), a message may carry at most
// 128 MiB, nothing is compressed and no subprotocol is chosen. Each bridge
// belongs to its server's connection group, which closes it on a token
// change, a stop or a move to another address; either side ending drops
// both at once, without a closing handshake.
#pragma once

#include <cstddef>

#include "api/http.h"

namespace wrenmoor::api {

class Server;

inline constexpr std::size_t kMaxDevToolsMessage = 128u << 20;

void DevToolsWebSocket(const Server& server, Request& req, Response& res);

}  // namespace wrenmoor::api
