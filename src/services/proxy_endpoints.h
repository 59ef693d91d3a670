// A profile's proxy endpoint as the launch sees it: whether there is a
// proxy at all and whether it is well formed (the primary endpoint), every
// hop of its chain normalised (the effective endpoints), and the endpoint
// of a profile itself (its saved proxy with the upstream chain, else its
// inline endpoint).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/launch.h"

namespace wrenmoor::services {

inline constexpr std::string_view kLaunchProxySchemes[] = {"http",  "https",     "socks5", "socks4",      "hysteria2",
                                                           "vless", "vmess",     "trojan", "shadowsocks", "anytls",
                                                           "snell", "shadowtls", "ssh"};

bool IsDirectProxyScheme(std::string_view scheme);

struct PrimaryEndpoint {
  std::optional<chromium::ProxyEndpoint> endpoint{};  // a normalised copy; none for no proxy or direct
  bool configured = false;                            // false only when there is no proxy at all
  base::Error error{};
};

PrimaryEndpoint PrimaryProxyEndpoint(const std::optional<chromium::ProxyEndpoint>& endpoint);
// First hop first, the profile's own endpoint last; empty for no proxy or
// a direct one.
base::Result<std::vector<chromium::ProxyEndpoint>> EffectiveProxyEndpoints(
    const std::optional<chromium::ProxyEndpoint>& endpoint);

}  // namespace wrenmoor::services
