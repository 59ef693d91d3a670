// What the engine offers the protocols it creates: its executor, the other
// outbounds, name resolution, the router and the log.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/engine/log.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/options.h"

namespace wrenmoor::proxy::engine {

// A listening side of the engine.
class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual const std::string& Tag() const = 0;
  // Binds and starts accepting; runs on the engine's executor.
  virtual base::Error Start() = 0;
  virtual void Close() = 0;
  // The address it listens on, once started.
  virtual net::Destination LocalAddress() const = 0;
};

// What the router knows about a connection that entered through an inbound.
struct InboundMetadata {
  std::string inbound;      // the inbound's tag
  std::string network;      // "tcp" or "udp"
  net::Destination source;  // the local client
  net::Destination destination;
  std::string sniffed_domain;  // from the first bytes, when sniffed
};

// Told by the router whether the way out opened, so the inbound answers its
// client; returns false when the client went away meanwhile.
using DialReply = std::function<net::Task<bool>(const base::Error& dial_error)>;

class Services {
 public:
  virtual ~Services() = default;
  virtual net::Executor Executor() = 0;
  virtual net::Outbound* FindOutbound(std::string_view tag) = 0;
  // The addresses of a host name (an IP literal is its own answer), through
  // the given resolver or, when it names none, the route's default one.
  virtual net::Task<base::Result<std::vector<boost::asio::ip::address>>> Lookup(std::string host,
                                                                                DomainResolverOptions resolver) = 0;
  // The answer (wire format) to a DNS query, through the given resolver's
  // server or, when it names none, the route's default one.
  virtual net::Task<base::Result<std::string>> ExchangeDns(std::string /*query*/, DomainResolverOptions /*resolver*/) {
    co_return base::Fail(base::Error::New("dns: no resolver"));
  }
  // Takes a client's stream whose handshake is done: routes it, dials, lets
  // the inbound reply, and relays until both sides end.
  virtual net::Task<void> RouteConnection(std::shared_ptr<net::Stream> stream, InboundMetadata metadata,
                                          DialReply reply) = 0;
  // Takes a client's datagram association and relays it until it ends.
  virtual net::Task<void> RoutePacketConnection(std::shared_ptr<net::PacketConn> conn, InboundMetadata metadata) = 0;
  virtual void Log(LogLevel level, std::string_view message) = 0;
};

// The connect timeout of an outbound: its own, else the default.
std::chrono::steady_clock::duration ConnectTimeout(const OutboundOptions& options);

// A TCP stream to the destination through the outbound `detour` (when not
// empty) or straight out, a host name resolved by `resolver` first; a
// socket of its own asks for TCP Fast Open with `fast_open`.
net::Task<base::Result<std::unique_ptr<net::Stream>>> DialThrough(Services& services, std::string detour,
                                                                  DomainResolverOptions resolver,
                                                                  std::chrono::steady_clock::duration timeout,
                                                                  net::Destination destination, bool fast_open = false);

// Datagrams to `peer` through the outbound `detour` (when not empty) or from
// a fresh local UDP socket, a host name resolved by `resolver` on the first
// send. The caller addresses every datagram to the peer.
net::Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacketThrough(Services& services, std::string detour,
                                                                              DomainResolverOptions resolver,
                                                                              net::Destination peer);

}  // namespace wrenmoor::proxy::engine
