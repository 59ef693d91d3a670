// The V2Ray-style transports a proxy protocol may ride on between the TLS
// layer and the protocol: websocket, http (HTTP/2), httpupgrade and grpc.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/options.h"

namespace wrenmoor::proxy::engine::transport {

struct TransportOptions {
  std::string type;  // empty: the protocol speaks on the stream itself
  std::string path;
  std::vector<std::string> host;  // http: one of them is the authority; others: the Host header
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint32_t max_early_data = 0;
  std::string early_data_header_name;
  std::string service_name;
  std::string method;
  // http and grpc: after this long without a frame from the server the
  // client sends a PING (0: never), and closes the connection when nothing
  // arrives within `ping_timeout` (0: 15 s) after it. Without
  // `permit_without_stream` no PING goes while no stream is open.
  std::chrono::nanoseconds idle_timeout{0};
  std::chrono::nanoseconds ping_timeout{0};
  bool permit_without_stream = false;
};

// Reads HTTP headers: an object of names to a text or a list of texts.
base::Result<std::vector<std::pair<std::string, std::string>>> ReadHeaders(ObjectReader& reader, std::string_view key);

// Reads the `transport` member (absent: none).
base::Result<TransportOptions> ReadTransport(ObjectReader& owner);

// Whether this engine has the transport of that type.
bool IsBuilt(std::string_view type);

// Opens the transport over `inner`, a stream to the server named `server`
// (the Host when none is given). `early` is what the protocol sends first;
// a transport may carry it in its handshake. The stream that comes back
// has sent it.
net::Task<base::Result<std::unique_ptr<net::Stream>>> OpenTransport(std::unique_ptr<net::Stream> inner,
                                                                    const TransportOptions& options, std::string server,
                                                                    std::string early);

}  // namespace wrenmoor::proxy::engine::transport
