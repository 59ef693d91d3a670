// The server side of an h2mux session for the loopback multiplex server,
// from the protocol's public description: HTTP/2 without TLS (prior
// knowledge); every CONNECT request is a stream, answered with status 200
// at once, its request body the client's bytes and its response body the
// server's; other methods get 405. A writer thread of its own sends what
// the HTTP/2 session has to send, so that the reading thread never waits
// on the socket's write side.
#pragma once

#include <memory>

#include "proxy/engine/testing/session_server.h"

namespace wrenmoor::proxy::engine::testing {

std::unique_ptr<ServerFraming> NewH2MuxFraming(Link& link);

}  // namespace wrenmoor::proxy::engine::testing
