// What the engine's HTTP/2 clients share (the http and grpc transports,
// the h2mux multiplex session): header fields, the client session with its
// windows, and the sending of what the session has queued.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::transport::http2 {

// A header field; `name` and `value` must outlive its use.
nghttp2_nv Field(std::string_view name, std::string_view value);

// A client session with push off, `stream_window` for every stream and
// `connection_window` in all, opened again only by nghttp2_session_consume;
// takes `callbacks` and deletes them.
base::Result<nghttp2_session*> NewClientSession(nghttp2_session_callbacks* callbacks, void* user,
                                                std::int32_t stream_window, std::int32_t connection_window);

// Writes to `conn` what `session` has to send, until it has nothing more
// or `stopped` turns true (then operation_aborted).
net::Task<net::ErrorCode> SendQueued(nghttp2_session* session, net::Stream& conn, const bool& stopped);

}  // namespace wrenmoor::proxy::engine::transport::http2
