#include "browser/traffic_identity.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/sha256.h"
#include "base/strings.h"
#include "browser/process_records.h"
#include "jsonutil/record.h"
#include "proxy/node.h"
#include "proxy/options.h"

namespace wrenmoor::browser {
namespace {

bool IsDirectScheme(std::string_view scheme) {
  return scheme == "direct" || scheme == "noproxy" || scheme == "no_proxy" || scheme == "none";
}

bool KnownScheme(std::string_view scheme) {
  return std::find(std::begin(kLarkspireHopSchemes), std::end(kLarkspireHopSchemes), scheme) !=
         std::end(kLarkspireHopSchemes);
}

std::string_view StripBrackets(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

std::string HostPort(std::string_view host, std::int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace

base::Result<std::vector<chromium::ProxyEndpoint>> EffectiveLarkspireProxyChain(
    const std::optional<chromium::ProxyEndpoint>& profile_proxy, const chromium::LaunchSettings& settings) {
  std::vector<chromium::ProxyEndpoint> chain = settings.proxy_chain;
  if (profile_proxy) {
    if (IsDirectScheme(base::ToLower(base::TrimSpace(profile_proxy->scheme)))) {
      return std::vector<chromium::ProxyEndpoint>{};
    }
    if (!profile_proxy->scheme.empty() || !profile_proxy->host.empty() || profile_proxy->port != 0) {
      chain = {*profile_proxy};
    }
  }
  auto flat = chromium::FlattenProxyEndpoints(chain).value_or(std::vector<chromium::ProxyEndpoint>{});
  for (auto& hop : flat) {
    hop.scheme = base::ToLower(base::TrimSpace(hop.scheme));
    if (hop.scheme == "socks5h") hop.scheme = "socks5";
    hop.host = std::string(base::TrimSpace(hop.host));
    if (hop.config_json == "{}") hop.config_json.clear();
    constexpr std::string_view kForbidden = "@/?#\\\r\n\t ";
    if (!KnownScheme(hop.scheme) || hop.host.empty() || hop.host.find_first_of(kForbidden) != std::string::npos ||
        hop.port < 1 || hop.port > 65535) {
      return base::Fail(base::Error::New("Larkspire 代理链主机、端口或协议无效"));
    }
  }
  return flat;
}

base::Result<std::vector<std::string>> LarkspireProxyUpstreams(const std::vector<chromium::ProxyEndpoint>& chain) {
  std::vector<std::string> urls;
  for (const auto& hop : chain) {
    const std::string host(StripBrackets(hop.host));
    const bool standard_scheme =
        hop.scheme == "http" || hop.scheme == "https" || hop.scheme == "socks4" || hop.scheme == "socks5";
    const bool credentials_fit = hop.password.empty() || (!hop.username.empty() && hop.scheme != "socks4");
    if (hop.config_json.empty() && standard_scheme && credentials_fit) {
      std::string url = hop.scheme + "://";
      if (!hop.username.empty() || !hop.password.empty()) {
        constexpr std::string_view kKeep = "-_.~$&+,;=";
        base::AppendPercentEncoded(url, hop.username, kKeep);
        url += ':';
        base::AppendPercentEncoded(url, hop.password, kKeep);
        url += '@';
      }
      urls.push_back(url + HostPort(host, hop.port));
      continue;
    }
    proxy::Node node{.Name = "",
                     .Protocol = hop.scheme,
                     .Host = host,
                     .Port = hop.port,
                     .Username = hop.username,
                     .Password = hop.password,
                     .ConfigJSON = hop.config_json};
    proxy::NodeChainValidation run;
    if (auto err = proxy::ValidateWithChain(node, run)) return base::Fail(err);
    urls.push_back(proxy::InternalURL(node));
  }
  return urls;
}

std::optional<std::string> CanonicalIPText(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  const unsigned char* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char out[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, b + 12, out, sizeof out);
    return std::string(out);
  }
  // The shortest form: the longest run of two or more zero groups (the
  // first of equal runs) becomes "::".
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length && j - i >= 2) best_start = i, best_length = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

base::Result<LarkspireTrafficIdentity> LarkspireChainTrafficProxyIdentity(
    std::string_view saved_proxy_id, const std::vector<chromium::ProxyEndpoint>& chain) {
  if (chain.empty()) return LarkspireTrafficIdentity{"direct", "Direct"};
  std::vector<LarkspireTrafficProxyHop> hops;
  std::vector<std::string> labels;
  for (const auto& endpoint : chain) {
    std::string host(StripBrackets(base::TrimSpace(endpoint.host)));
    if (auto ip = CanonicalIPText(host)) {
      host = *ip;
    } else {
      host = base::ToLower(host);
      if (host.ends_with('.')) host.pop_back();
    }
    if (endpoint.scheme.empty() || host.empty() || host.find_first_of("@/?#\\") != std::string::npos ||
        endpoint.port < 1 || endpoint.port > 65535) {
      return base::Fail(base::Error::New("Larkspire 代理流量地址无效"));
    }
    labels.push_back(endpoint.scheme + "://" + HostPort(host, endpoint.port));
    hops.push_back({endpoint.scheme, std::move(host), std::to_string(endpoint.port), endpoint.username});
  }
  LarkspireTrafficIdentity identity;
  identity.label = base::Join(labels, " → ");
  if (!saved_proxy_id.empty()) {
    identity.key = "saved:" + std::string(saved_proxy_id);
  } else {
    identity.key = "inline:" + base::Sha256Hex(jsonutil::Encode(hops));
  }
  return identity;
}

base::Result<LarkspireTrafficIdentity> LarkspireTrafficProxyIdentity(
    std::string_view saved_proxy_id, const std::optional<chromium::ProxyEndpoint>& profile_proxy,
    const chromium::LaunchSettings& settings) {
  WRENMOOR_ASSIGN_OR_RETURN(auto chain, EffectiveLarkspireProxyChain(profile_proxy, settings));
  return LarkspireChainTrafficProxyIdentity(saved_proxy_id, chain);
}

}  // namespace wrenmoor::browser
