// The network route of a launch: the profile's effective proxy chain, the
// upstream URLs the relay forwards through, and the traffic identity (a
// stable key and a label) its traffic is stored under.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "chromium/launch.h"
#include "jsonutil/fields.h"

namespace wrenmoor::browser {

// The hop schemes a chain may use, in the order they are listed.
inline constexpr std::string_view kLarkspireHopSchemes[] = {"http",  "https",     "socks5", "socks4",      "hysteria2",
                                                            "vless", "vmess",     "trojan", "shadowsocks", "anytls",
                                                            "snell", "shadowtls", "ssh"};

// The profile's own endpoint (with its upstreams) or, without one, the
// launch settings' chain; flattened first hop first and normalised.
base::Result<std::vector<chromium::ProxyEndpoint>> EffectiveLarkspireProxyChain(
    const std::optional<chromium::ProxyEndpoint>& profile_proxy, const chromium::LaunchSettings& settings);

// One URL per hop: the standard form where it carries the hop exactly, the
// internal node URL otherwise.
base::Result<std::vector<std::string>> LarkspireProxyUpstreams(const std::vector<chromium::ProxyEndpoint>& chain);

struct LarkspireTrafficIdentity {
  std::string key;    // "direct", "saved:<id>" or "inline:<64 hex>"
  std::string label;  // the hops joined by " → "
  friend bool operator==(const LarkspireTrafficIdentity&, const LarkspireTrafficIdentity&) = default;
};

// One hop of an unsaved route as it enters the key.
struct LarkspireTrafficProxyHop {
  std::string scheme;
  std::string host;
  std::string port;
  std::string account;
};

constexpr auto JsonFields(jsonutil::Tag<LarkspireTrafficProxyHop>) {
  using H = LarkspireTrafficProxyHop;
  return std::tuple{jsonutil::Field("scheme", &H::scheme), jsonutil::Field("host", &H::host),
                    jsonutil::Field("port", &H::port), jsonutil::Field("account", &H::account)};
}

base::Result<LarkspireTrafficIdentity> LarkspireChainTrafficProxyIdentity(
    std::string_view saved_proxy_id, const std::vector<chromium::ProxyEndpoint>& chain);

base::Result<LarkspireTrafficIdentity> LarkspireTrafficProxyIdentity(
    std::string_view saved_proxy_id, const std::optional<chromium::ProxyEndpoint>& profile_proxy,
    const chromium::LaunchSettings& settings);

// The canonical text of an IP address (IPv4 dotted, IPv4-mapped IPv6 as
// IPv4, other IPv6 in the shortest lower-case form); none for another host.
std::optional<std::string> CanonicalIPText(std::string_view host);

}  // namespace wrenmoor::browser
