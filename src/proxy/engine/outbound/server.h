// What the proxy outbounds share: the server, the networks they serve, TLS
// and the transport, and the dial through all of them.
#pragma once

#include <optional>
#include <string>

#include "proxy/engine/mux/multiplex.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tls.h"
#include "proxy/engine/options.h"
#include "proxy/engine/services.h"
#include "proxy/engine/tls13/ech.h"
#include "proxy/engine/tls13/reality.h"
#include "proxy/engine/transport/transport.h"

namespace wrenmoor::proxy::engine::outbound {

struct ServerOptions {
  net::Destination server;
  bool tcp = true;
  bool udp = true;
  std::optional<net::TlsClientOptions> tls;  // when `tls.enabled`
  // With `tls`: its REALITY or ECH, made by our own handshake.
  std::optional<tls13::RealityOptions> reality;
  std::optional<tls13::EchConfig> ech;
  // With ECH but no configuration: the name whose HTTPS record has them,
  // looked up at each dial.
  std::string ech_query;
  std::chrono::nanoseconds handshake_timeout{0};
  transport::TransportOptions transport;
  std::optional<mux::MultiplexOptions> multiplex;  // when `multiplex.enabled`
  // A feature the options ask for that this engine does not have; the
  // outbound is then refused when it is created.
  std::string missing;
};

struct ServerLayers {
  bool tls = false;
  bool transport = false;
  bool multiplex = false;
  // With `tls`: REALITY and ECH, on our own handshake.
  bool own_handshake = false;
};

// Reads `server`, `server_port`, `network` and
// `multiplex`, and `tls` and `transport` where the protocol has them.
base::Result<ServerOptions> ReadServerOptions(ObjectReader& reader, ServerLayers layers);

// The outbound itself, or carried by multiplexed sessions when the options
// ask for them.
std::shared_ptr<net::Outbound> WithMultiplex(std::shared_ptr<net::Outbound> outbound, const ServerOptions& server);

// The refusal of an outbound whose options ask for a missing feature.
base::Error CheckFeatures(const ServerOptions& server, std::string_view type);

// The refusal of a dial of a network the outbound does not serve.
base::Error NetworkRefusal(std::string_view type, std::string_view network);

// A stream to the server through the detour, TLS and the transport, all
// within the connect timeout (and TLS within its handshake timeout).
// `early` is the protocol's first bytes, sent on the way.
net::Task<base::Result<std::unique_ptr<net::Stream>>> DialServer(Services& services, const OutboundOptions& options,
                                                                 const ServerOptions& server, std::string early);

}  // namespace wrenmoor::proxy::engine::outbound
