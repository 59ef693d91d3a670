// The `multiplex` of the proxy outbounds: streams and datagram
// associations carried as streams of a few long-lived sessions (smux,
// yamux or h2mux) to the magic destination "sp.mux.sing-box.arpa:444", each stream
// opened with its destination and answered with a status; optionally the
// first frames of a connection padded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/options.h"

namespace wrenmoor::proxy::engine::mux {

struct MultiplexOptions {
  std::string protocol;  // "smux", "yamux", "h2mux"
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
};

// Reads `multiplex`; nothing when absent or not enabled. A feature this
// engine does not have lands in `missing`.
base::Result<std::optional<MultiplexOptions>> ReadMultiplex(ObjectReader& reader, std::string& missing);

// `inner` with its dials carried by multiplexed sessions that it dials.
std::shared_ptr<net::Outbound> WithMultiplex(std::shared_ptr<net::Outbound> inner, MultiplexOptions options);

// The connection header and the stream request, for tests.
std::string SessionRequest(const MultiplexOptions& options, std::size_t padding_length);
std::string StreamRequest(bool udp, const net::Destination& destination);

}  // namespace wrenmoor::proxy::engine::mux
