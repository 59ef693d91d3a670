// The h2mux session: HTTP/2 without TLS (prior knowledge) over the
// multiplex connection, each stream a CONNECT request to "localhost" whose
// request and response bodies carry the stream's bytes, answered with 200.
#pragma once

#include <memory>

#include "proxy/engine/mux/session.h"

namespace wrenmoor::proxy::engine::mux {

std::shared_ptr<StreamSession> StartH2Mux(std::shared_ptr<net::Stream> conn);

}  // namespace wrenmoor::proxy::engine::mux
