/*
 * Turns a configured proxy into the endpoints a launch uses, lowercasing schemes and checking
 * hosts and ports. EffectiveProxyEndpoints first judges the endpoint itself, then flattens its
 * upstream chain and runs the same check on the hops, so one bad hop fails the whole chain.
 */
#include "services/proxy_endpoints.h"

#include <algorithm>
#include <string>

#include "base/strings.h"

namespace wrenmoor::services {

bool IsDirectProxyScheme(std::string_view scheme) {
  return scheme == "none" || scheme == "direct" || scheme == "noproxy" || scheme == "no_proxy";
}

PrimaryEndpoint PrimaryProxyEndpoint(const std::optional<chromium::ProxyEndpoint>& endpoint) {
  // A host without a scheme is not absent: it goes on to fail the scheme check with configured
  // set.
  if (!endpoint || (endpoint->scheme.empty() && endpoint->host.empty() && endpoint->port == 0)) return {};
  std::string scheme = base::ToLower(base::TrimSpace(endpoint->scheme));
  if (scheme == "socks5h") scheme = "socks5";
  if (IsDirectProxyScheme(scheme)) return {.configured = true};
  if (std::find(std::begin(kLaunchProxySchemes), std::end(kLaunchProxySchemes), scheme) ==
      std::end(kLaunchProxySchemes)) {
    return {.configured = true, .error = base::Error::New("不支持的代理协议")};
  }
  const std::string& host = endpoint->host;
  // A bracketed IPv6 host such as [::1] passes, since colons are not in the refused set.
  if (host.empty() || host.find_first_of("/\r\n\t ") != std::string::npos || endpoint->port < 1 ||
      endpoint->port > 65535) {
    return {.configured = true, .error = base::Error::New("代理主机和端口不完整或无效")};
  }
  chromium::ProxyEndpoint copy = *endpoint;
  copy.scheme = std::move(scheme);
  return {.endpoint = std::move(copy), .configured = true};
}

base::Result<std::vector<chromium::ProxyEndpoint>> EffectiveProxyEndpoints(
    const std::optional<chromium::ProxyEndpoint>& endpoint) {
  PrimaryEndpoint primary = PrimaryProxyEndpoint(endpoint);
  if (primary.error) return base::Fail(primary.error);
  // Direct schemes end here with an empty list, so their upstreams are not looked at.
  if (!primary.endpoint) return std::vector<chromium::ProxyEndpoint>{};
  std::vector<chromium::ProxyEndpoint> hops =
      *chromium::FlattenProxyEndpoints(std::vector<chromium::ProxyEndpoint>{*endpoint});
  for (auto& hop : hops) {
    PrimaryEndpoint normal = PrimaryProxyEndpoint(hop);
    if (normal.error) return base::Fail(normal.error);
    if (normal.endpoint) hop = std::move(*normal.endpoint);
  }
  return hops;
}

}  // namespace wrenmoor::services
