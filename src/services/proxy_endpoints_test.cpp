/*
 * Checks how a proxy endpoint is classified and how its chain is put in order. A table feeds
 * single endpoints to PrimaryProxyEndpoint and compares presence, the configured flag, the error
 * and the scheme. A second test builds one endpoint with two upstreams and then changes the input
 * to reach the failures and empty results of EffectiveProxyEndpoints.
 */
#include "services/proxy_endpoints.h"

#include <gtest/gtest.h>

namespace wrenmoor::services {
namespace {

namespace c = chromium;

TEST(ProxyEndpointsTest, Primary) {
  struct Case {
    const char* name;
    std::optional<c::ProxyEndpoint> in;
    // The two flags tell three outcomes apart: false and false is no proxy, false and true is
    // direct or refused, true and true is usable. The error then separates direct from refused.
    bool proxy, configured;
    std::string error, scheme;
  };
  const Case cases[] = {
      {"none", std::nullopt, false, false, "", ""},
      {"empty", c::ProxyEndpoint{}, false, false, "", ""},
      {"socks5h", c::ProxyEndpoint{.scheme = " SOCKS5H ", .host = "127.0.0.1", .port = 1080}, true, true, "", "socks5"},
      {"port 0", c::ProxyEndpoint{.scheme = "http", .host = "h", .port = 0}, false, true, "代理主机和端口不完整或无效",
       ""},
      {"port 65535", c::ProxyEndpoint{.scheme = "http", .host = "h", .port = 65535}, true, true, "", "http"},
      {"port 65536", c::ProxyEndpoint{.scheme = "http", .host = "h", .port = 65536}, false, true,
       "代理主机和端口不完整或无效", ""},
      {"bracketed v6", c::ProxyEndpoint{.scheme = "https", .host = "[::1]", .port = 443}, true, true, "", "https"},
      {"blank in host", c::ProxyEndpoint{.scheme = "http", .host = "a b", .port = 1}, false, true,
       "代理主机和端口不完整或无效", ""},
      {"slash in host", c::ProxyEndpoint{.scheme = "http", .host = "a/b", .port = 1}, false, true,
       "代理主机和端口不完整或无效", ""},
      {"direct with host", c::ProxyEndpoint{.scheme = "direct", .host = "h", .port = 1}, false, true, "", ""},
      {"no_proxy", c::ProxyEndpoint{.scheme = "NO_PROXY"}, false, true, "", ""},
      {"unknown", c::ProxyEndpoint{.scheme = "gopher", .host = "h", .port = 1}, false, true, "不支持的代理协议", ""},
      {"host only", c::ProxyEndpoint{.host = "h"}, false, true, "不支持的代理协议", ""},
  };
  for (const auto& tc : cases) {
    PrimaryEndpoint got = PrimaryProxyEndpoint(tc.in);
    EXPECT_EQ(got.endpoint.has_value(), tc.proxy) << tc.name;
    EXPECT_EQ(got.configured, tc.configured) << tc.name;
    EXPECT_EQ(got.error.message(), tc.error) << tc.name;
    if (got.endpoint) {
      EXPECT_EQ(got.endpoint->scheme, tc.scheme) << tc.name;
      // The host is passed through as given. Reading tc.in is valid here because an endpoint comes
      // only from a present input.
      EXPECT_EQ(got.endpoint->host, tc.in->host) << tc.name;
    }
  }
}

TEST(ProxyEndpointsTest, EffectiveChain) {
  c::ProxyEndpoint endpoint{.scheme = "http", .host = "last", .port = 3128, .username = "u", .ip_channel = "geolite2"};
  endpoint.upstreams = {c::ProxyEndpoint{.scheme = "SOCKS5H", .host = "first", .port = 1080},
                        c::ProxyEndpoint{.scheme = "ssh", .host = "second", .port = 22}};
  auto hops = EffectiveProxyEndpoints(endpoint);
  ASSERT_TRUE(hops.has_value()) << hops.error().message();
  ASSERT_EQ(hops->size(), 3u);
  EXPECT_EQ((*hops)[0].host, "first");
  // The upstream's SOCKS5H is lowercased first and then mapped to socks5, as for a primary
  // endpoint.
  EXPECT_EQ((*hops)[0].scheme, "socks5");
  EXPECT_EQ((*hops)[1].host, "second");
  EXPECT_EQ((*hops)[2].host, "last");
  EXPECT_EQ((*hops)[2].username, "u");
  for (const auto& hop : *hops) EXPECT_TRUE(hop.upstreams.empty());

  // The last endpoint is still valid, so this error can come only from the check on the flattened
  // hops.
  endpoint.upstreams[1].scheme = "gopher";
  EXPECT_EQ(EffectiveProxyEndpoints(endpoint).error().message(), "不支持的代理协议");
  EXPECT_TRUE(EffectiveProxyEndpoints(c::ProxyEndpoint{.scheme = "direct"})->empty());
  EXPECT_TRUE(EffectiveProxyEndpoints(std::nullopt)->empty());
  // No port is given, so it stays 0 and falls below the lowest accepted port, 1.
  EXPECT_EQ(EffectiveProxyEndpoints(c::ProxyEndpoint{.scheme = "http", .host = "h"}).error().message(),
            "代理主机和端口不完整或无效");
}

}  // namespace
}  // namespace wrenmoor::services
