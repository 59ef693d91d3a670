/*
 * Keeps three maps from type name to factory and hands out pointers to the stored entries; an
 * unknown name gives a null pointer. The three lookups share one template, so they treat a missing
 * type alike. It also builds a stand-by outbound factory whose decoding succeeds while its
 * creation fails with an error.
 */
#include "proxy/engine/registry.h"

#include "base/sprintf.h"

namespace wrenmoor::proxy::engine {

const base::Error ErrUnpublishedWireFormat = base::Error::New("no published wire format");

// A type registered again replaces the earlier factory without an error.
void Registry::RegisterInbound(std::string type, InboundFactory factory) {
  inbounds_.insert_or_assign(std::move(type), std::move(factory));
}
void Registry::RegisterOutbound(std::string type, OutboundFactory factory) {
  outbounds_.insert_or_assign(std::move(type), std::move(factory));
}
void Registry::RegisterDnsTransport(std::string type, DnsTransportFactory factory) {
  dns_transports_.insert_or_assign(std::move(type), std::move(factory));
}

namespace {
// The maps order by std::less<>, so a string_view is looked up without building a string.
template <class Map>
auto Find(const Map& map, std::string_view type) -> const typename Map::mapped_type* {
  auto it = map.find(type);
  return it == map.end() ? nullptr : &it->second;
}
}  // namespace

const InboundFactory* Registry::FindInbound(std::string_view type) const { return Find(inbounds_, type); }
const OutboundFactory* Registry::FindOutbound(std::string_view type) const { return Find(outbounds_, type); }
const DnsTransportFactory* Registry::FindDnsTransport(std::string_view type) const {
  return Find(dns_transports_, type);
}

void RegisterUnbuiltOutbound(Registry& registry, std::string type) {
  OutboundFactory factory;
  factory.decode = [](ObjectReader& reader, OutboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    // The protocol's members are taken as they are until it is built.
    reader.TakeAll();
    return std::shared_ptr<const TypedOptions>();
  };
  // The lambda holds its own copy of the name, so moving `type` below leaves the error text
  // intact.
  factory.create = [type](Services&, const OutboundOptions&) -> base::Result<std::shared_ptr<net::Outbound>> {
    return base::Fail(base::Errorf("outbound type %q is not available in this build", type));
  };
  registry.RegisterOutbound(std::move(type), std::move(factory));
}

}  // namespace wrenmoor::proxy::engine
