// Factories by type name for inbounds, outbounds and DNS transports. A
// protocol lives in its own folder and joins through one line of
// RegisterBuiltins; static registrars would vanish from static libraries.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/options.h"

namespace wrenmoor::proxy::engine {

namespace net {
class Outbound;
}
namespace dns {
class Transport;
}
class Inbound;
class Services;

// Decodes the members of one typed object (type and tag already read).
template <class Shape>
using Decoder = std::function<base::Result<std::shared_ptr<const TypedOptions>>(ObjectReader&, Shape&)>;

struct InboundFactory {
  Decoder<InboundOptions> decode;
  std::function<base::Result<std::shared_ptr<Inbound>>(Services&, const InboundOptions&)> create;
};

struct OutboundFactory {
  Decoder<OutboundOptions> decode;
  std::function<base::Result<std::shared_ptr<net::Outbound>>(Services&, const OutboundOptions&)> create;
};

struct DnsTransportFactory {
  Decoder<DnsServerOptions> decode;
  std::function<base::Result<std::shared_ptr<dns::Transport>>(Services&, const DnsServerOptions&)> create;
};

// Refusal of an outbound whose protocol version has no published wire
// format; the wrapping text names the protocol and version.
extern const base::Error ErrUnpublishedWireFormat;

class Registry {
 public:
  void RegisterInbound(std::string type, InboundFactory factory);
  void RegisterOutbound(std::string type, OutboundFactory factory);
  void RegisterDnsTransport(std::string type, DnsTransportFactory factory);

  const InboundFactory* FindInbound(std::string_view type) const;
  const OutboundFactory* FindOutbound(std::string_view type) const;
  const DnsTransportFactory* FindDnsTransport(std::string_view type) const;

 private:
  std::map<std::string, InboundFactory, std::less<>> inbounds_;
  std::map<std::string, OutboundFactory, std::less<>> outbounds_;
  std::map<std::string, DnsTransportFactory, std::less<>> dns_transports_;
};

// Inbound "mixed"; outbounds "direct", "socks", "http", "shadowsocks"; DNS transports
// "local", "udp", "tcp", "tls", "https".
void RegisterBuiltins(Registry& registry);

// An outbound type whose options are read as they come but that no
// instance can be created of yet.
void RegisterUnbuiltOutbound(Registry& registry, std::string type);

}  // namespace wrenmoor::proxy::engine
