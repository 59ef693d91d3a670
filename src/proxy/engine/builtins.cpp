#include "proxy/engine/inbound/mixed/mixed.h"
#include "proxy/engine/outbound/anytls/anytls.h"
#include "proxy/engine/outbound/builtin.h"
#include "proxy/engine/outbound/hysteria2/hysteria2.h"
#include "proxy/engine/outbound/shadowsocks/shadowsocks.h"
#include "proxy/engine/outbound/shadowtls/shadowtls.h"
#include "proxy/engine/outbound/snell/snell.h"
#include "proxy/engine/outbound/ssh/ssh.h"
#include "proxy/engine/outbound/trojan/trojan.h"
#include "proxy/engine/outbound/vless/vless.h"
#include "proxy/engine/outbound/vmess/vmess.h"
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
  outbound::RegisterShadowsocks(registry);
  outbound::RegisterTrojan(registry);
  outbound::RegisterVless(registry);
  outbound::RegisterVmess(registry);
  outbound::RegisterSsh(registry);
  outbound::RegisterAnyTls(registry);
  outbound::RegisterHysteria2(registry);
  outbound::RegisterSnell(registry);
  outbound::RegisterShadowTls(registry);
  dns::RegisterDnsTransports(registry);
}

}  // namespace wrenmoor::proxy::engine
