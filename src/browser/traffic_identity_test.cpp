#include "browser/traffic_identity.h"

#include <gtest/gtest.h>

#include "proxy/node.h"

namespace wrenmoor::browser {
namespace {

using chromium::LaunchSettings;
using chromium::ProxyEndpoint;

ProxyEndpoint Hop(std::string scheme, std::string host, std::int64_t port, std::string user = "",
                  std::string password = "", std::string config = "") {
  ProxyEndpoint e;
  e.scheme = std::move(scheme);
  e.host = std::move(host);
  e.port = port;
  e.username = std::move(user);
  e.password = std::move(password);
  e.config_json = std::move(config);
  return e;
}

TEST(EffectiveChain, DirectProfileProxyIgnoresTheSettingsChain) {
  LaunchSettings settings;
  settings.proxy_chain = {Hop("socks5", "10.0.0.1", 1080), Hop("http", "10.0.0.2", 8080)};
  for (const char* scheme : {" None ", "direct", "NOPROXY", "no_proxy"}) {
    auto chain = EffectiveLarkspireProxyChain(Hop(scheme, "", 0), settings);
    ASSERT_TRUE(chain) << scheme;
    EXPECT_TRUE(chain->empty()) << scheme;
    auto urls = LarkspireProxyUpstreams(*chain);
    ASSERT_TRUE(urls);
    EXPECT_TRUE(urls->empty());
    auto identity = LarkspireTrafficProxyIdentity("", Hop(scheme, "", 0), settings);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (LarkspireTrafficIdentity{"direct", "Direct"}));
  }
}

TEST(EffectiveChain, SettingsChainFlattensUpstreamsFirst) {
  LaunchSettings settings;
  ProxyEndpoint a = Hop("http", "a.example", 8080);
  a.upstreams = {Hop("socks5", "b.example", 1080)};
  settings.proxy_chain = {a};
  auto chain = EffectiveLarkspireProxyChain(std::nullopt, settings);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].host, "b.example");
  EXPECT_EQ((*chain)[1].host, "a.example");
  auto urls = LarkspireProxyUpstreams(*chain);
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"socks5://b.example:1080", "http://a.example:8080"}));
  // An endpoint with nothing set leaves the settings chain in force.
  auto same = EffectiveLarkspireProxyChain(ProxyEndpoint{}, settings);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 2u);
}

TEST(EffectiveChain, NormalisesAndChecksHops) {
  LaunchSettings settings;
  auto chain = EffectiveLarkspireProxyChain(Hop(" SOCKS5H ", " 10.0.0.1 ", 1080, "", "", "{}"), settings);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ((*chain)[0].scheme, "socks5");
  EXPECT_EQ((*chain)[0].host, "10.0.0.1");
  EXPECT_EQ((*chain)[0].config_json, "");
  auto urls = LarkspireProxyUpstreams(*chain);
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, std::vector<std::string>{"socks5://10.0.0.1:1080"});
  auto identity = LarkspireChainTrafficProxyIdentity("", *chain);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->label, "socks5://10.0.0.1:1080");
  EXPECT_EQ(identity->key, "inline:3312bc5c251b75afaa79d8ef1206649ca43331a359f2ccaadbd1d3434e3bf2c3");

  const ProxyEndpoint bad[] = {Hop("socks5", "h", 0), Hop("socks5", "h", 65536), Hop("socks5", "a b", 1),
                               Hop("socks5", "", 1),  Hop("ftp", "h", 21),       Hop("socks5", "u@h", 1)};
  for (const auto& hop : bad) {
    auto failed = EffectiveLarkspireProxyChain(hop, settings);
    ASSERT_FALSE(failed) << hop.host << ":" << hop.port;
    EXPECT_EQ(failed.error().message(), "Larkspire 代理链主机、端口或协议无效");
  }
  // A direct scheme deeper in the chain is no hop.
  settings.proxy_chain = {Hop("direct", "h", 1)};
  EXPECT_FALSE(EffectiveLarkspireProxyChain(std::nullopt, settings));
}

TEST(Upstreams, StandardAndInternalForms) {
  struct Case {
    ProxyEndpoint hop;
    std::string url;  // empty: the internal node URL
  };
  const Case cases[] = {
      {Hop("http", "h.example", 3128, "u"), "http://u:@h.example:3128"},
      {Hop("socks5", "h", 1080, "us er", "p@ss:/"), "socks5://us%20er:p%40ss%3A%2F@h:1080"},
      {Hop("https", "h", 443, "a-_.~$&+,;=", ""), "https://a-_.~$&+,;=:@h:443"},
      {Hop("socks4", "h", 1080, "u"), "socks4://u:@h:1080"},
      {Hop("socks5", "[2001:DB8::1]", 1080), "socks5://[2001:DB8::1]:1080"},
      {Hop("socks5", "Mixed.Example.", 1080), "socks5://Mixed.Example.:1080"},
      {Hop("socks4", "h", 1080, "u", "p"), ""},
      {Hop("http", "h", 80, "", "p"), ""},
      {Hop("socks5", "h", 1080, "", "", R"({"udp_over_tcp":{"enabled":true,"version":2}})"), ""},
      {Hop("trojan", "h", 443, "", "secret"), ""},
  };
  for (const auto& c : cases) {
    auto urls = LarkspireProxyUpstreams({c.hop});
    ASSERT_TRUE(urls) << c.hop.scheme << " " << urls.error().message();
    ASSERT_EQ(urls->size(), 1u);
    if (!c.url.empty()) {
      EXPECT_EQ((*urls)[0], c.url);
      continue;
    }
    proxy::Node node{.Name = "",
                     .Protocol = c.hop.scheme,
                     .Host = std::string(c.hop.host),
                     .Port = c.hop.port,
                     .Username = c.hop.username,
                     .Password = c.hop.password,
                     .ConfigJSON = c.hop.config_json};
    EXPECT_EQ((*urls)[0], proxy::InternalURL(node)) << c.hop.scheme;
  }
  // A node the proxy model refuses fails with its own error.
  auto refused = LarkspireProxyUpstreams({Hop("vmess", "h", 443, "not-a-uuid")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(proxy::ErrInvalidNodeConfig));
}

TEST(TrafficIdentity, KeysAndLabels) {
  auto identity = [](std::string_view saved, std::vector<ProxyEndpoint> chain) {
    auto got = LarkspireChainTrafficProxyIdentity(saved, chain);
    EXPECT_TRUE(got);
    return got ? *got : LarkspireTrafficIdentity{};
  };
  // Host case and a trailing dot do not change the key; the account does.
  EXPECT_EQ(identity("", {Hop("http", "Proxy.Example.COM.", 8080)}),
            identity("", {Hop("http", "proxy.example.com", 8080)}));
  EXPECT_NE(identity("", {Hop("http", "h", 8080, "a")}).key, identity("", {Hop("http", "h", 8080, "b")}).key);
  EXPECT_EQ(identity("", {Hop("http", "Proxy.Example.COM.", 8080)}).label, "http://proxy.example.com:8080");
  // A saved proxy keeps its key when its address changes.
  EXPECT_EQ(identity("p1", {Hop("http", "h1", 1)}).key, "saved:p1");
  EXPECT_EQ(identity("p1", {Hop("http", "h2", 2)}).key, "saved:p1");
  // Two hops: blank, arrow, blank; HTML-safe escaping in the key's JSON.
  auto two = identity("", {Hop("socks5", "10.0.0.1", 1080), Hop("http", "proxy.example.com", 8080, "u<&>")});
  EXPECT_EQ(two.label, "socks5://10.0.0.1:1080 → http://proxy.example.com:8080");
  EXPECT_EQ(two.key, "inline:3a26402d0d0f5573d297a290f4c2322ecfb8a5516c0d9de6c7f0d0331775477c");
  EXPECT_EQ(identity("", {Hop("socks5", "[2001:DB8::1]", 1080)}).label, "socks5://[2001:db8::1]:1080");

  auto bad = LarkspireChainTrafficProxyIdentity("p1", {Hop("http", "h#x", 1)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Larkspire 代理流量地址无效");
}

TEST(TrafficIdentity, CanonicalIPText) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},
  };
  for (auto [in, out] : cases) {
    auto text = CanonicalIPText(in);
    ASSERT_TRUE(text) << in;
    EXPECT_EQ(*text, out) << in;
  }
  EXPECT_FALSE(CanonicalIPText("example.com"));
  EXPECT_FALSE(CanonicalIPText("010.0.0.1"));
}

}  // namespace
}  // namespace wrenmoor::browser
