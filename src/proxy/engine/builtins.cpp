#include "proxy/engine/inbound/mixed/mixed.h"
#include "proxy/engine/outbound/builtin.h"
#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine {
namespace dns {
void RegisterDnsTransports(Registry& registry);
}

void RegisterBuiltins(Registry& registry) {
  inbound::RegisterMixed(registry);
  outbound::RegisterDirect(registry);
  outbound::RegisterSocks(registry);
  outbound::RegisterHttp(registry);
  dns::RegisterDnsTransports(registry);
}

}  // namespace wrenmoor::proxy::engine
