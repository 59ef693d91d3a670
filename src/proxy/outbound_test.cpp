#include "proxy/outbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenmoor::proxy {
namespace {

constexpr std::string_view kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

Node MakeNode(std::string protocol, std::string config = "", std::string user = "", std::string password = "") {
  return Node{"n", std::move(protocol), "h.example", 443, std::move(user), std::move(password), std::move(config)};
}

std::string Compacts(const std::vector<Json>& outbounds) {
  std::string out;
  for (const auto& o : outbounds) out += jsonutil::Compact(o) + "\n";
  return out;
}

std::string UpstreamsOf(const std::vector<Node>& nodes, std::string_view extra = "") {
  std::string out = "{";
  out += extra;
  out += "\"upstreams\":[";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i > 0 ? "," : "") + NodeJSON(nodes[i]);
  return out + "]}";
}

TEST(OutboundTest, ProtocolRows) {
  const std::string uuid(kUUID);
  struct Case {
    Node node;
    std::string want;
  } cases[] = {
      {MakeNode("http", "", "u", "p"),
       R"({"password":"p","server":"h.example","server_port":443,"tag":"t","type":"http","username":"u"})"},
      {MakeNode("http", "", "", "p"),
       R"({"password":"","server":"h.example","server_port":443,"tag":"t","type":"http","username":""})"},
      {MakeNode("https", "", "u", "p"),
       R"({"password":"p","server":"h.example","server_port":443,"tag":"t","tls":{"enabled":true,"server_name":"h.example"},"type":"http","username":"u"})"},
      {MakeNode("https", R"({"tls":{"enabled":false}})"),
       R"({"password":"","server":"h.example","server_port":443,"tag":"t","tls":{"enabled":false},"type":"http","username":""})"},
      {MakeNode("socks4", "", "u", "p"),
       R"({"password":"","server":"h.example","server_port":443,"tag":"t","type":"socks","username":"u","version":"4a"})"},
      {MakeNode("socks5", "", "", "p"),
       R"({"password":"","server":"h.example","server_port":443,"tag":"t","type":"socks","username":"","version":"5"})"},
      {MakeNode("socks5h", "", "u", "p"),
       R"({"password":"p","server":"h.example","server_port":443,"tag":"t","type":"socks","username":"u","version":"5"})"},
      {MakeNode("SOCKS5", "", "u", "p"), R"({"server":"h.example","server_port":443,"tag":"t","type":"SOCKS5"})"},
      {MakeNode("vless", R"({"flow":"xtls-rprx-vision"})", uuid),
       R"({"flow":"xtls-rprx-vision","server":"h.example","server_port":443,"tag":"t","type":"vless","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"},
      {MakeNode("vmess", R"({"security":""})", uuid),
       R"({"security":"auto","server":"h.example","server_port":443,"tag":"t","type":"vmess","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"},
      {MakeNode("vmess", R"({"security":"aes-128-gcm","alter_id":0})", uuid),
       R"({"alter_id":0,"security":"aes-128-gcm","server":"h.example","server_port":443,"tag":"t","type":"vmess","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"},
      {MakeNode("snell", "", "", "psk"),
       R"({"psk":"psk","server":"h.example","server_port":443,"tag":"t","type":"snell","version":4})"},
      {MakeNode("snell", R"({"version":"4"})", "", "psk"),
       R"({"psk":"psk","server":"h.example","server_port":443,"tag":"t","type":"snell","version":"4"})"},
      {MakeNode("trojan", R"({"tls":{"enabled":false}})", "", "pw"),
       R"({"password":"pw","server":"h.example","server_port":443,"tag":"t","tls":{"enabled":false},"type":"trojan"})"},
      {MakeNode("hysteria2", R"({"server_ports":["20000:30000"]})", "", "pw"),
       R"({"password":"pw","server":"h.example","server_port":443,"server_ports":["20000:30000"],"tag":"t","tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria2"})"},
      {MakeNode("anytls", "", "", "pw"),
       R"({"password":"pw","server":"h.example","server_port":443,"tag":"t","tls":{"enabled":true,"server_name":"h.example"},"type":"anytls"})"},
      {MakeNode("shadowsocks", R"({"method":"aes-128-gcm","plugin":"obfs-local","plugin_opts":"obfs=http"})", "", "pw"),
       R"({"method":"aes-128-gcm","password":"pw","plugin":"obfs-local","plugin_opts":"obfs=http","server":"h.example","server_port":443,"tag":"t","type":"shadowsocks"})"},
      {MakeNode("ssh", R"({"private_key":"PEM"})", "root", "pw"),
       R"({"password":"pw","private_key":"PEM","server":"h.example","server_port":443,"tag":"t","type":"ssh","user":"root"})"},
  };
  for (const auto& c : cases) {
    auto got = Outbound(c.node, "t", "");
    ASSERT_TRUE(got.has_value()) << c.node.Protocol << ": " << got.error().message();
    EXPECT_EQ(jsonutil::Compact(*got), c.want) << c.node.Protocol;
  }
  // A refused node gives its validation error.
  auto refused = Outbound(MakeNode("trojan"), "t", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrInvalidNodeConfig));
}

TEST(OutboundTest, ShadowTLSPair) {
  auto got = Outbounds(
      MakeNode("shadowtls", R"({"shadowsocks":{"method":"aes-128-gcm","password":"inner"}})", "", "stls"), "T", "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(
      Compacts(*got),
      R"({"password":"stls","server":"h.example","server_port":443,"tag":"T-shadowtls","tls":{"enabled":true,"server_name":"h.example"},"type":"shadowtls","version":3})"
      "\n"
      R"({"detour":"T-shadowtls","method":"aes-128-gcm","network":"tcp","password":"inner","server":"h.example","server_port":443,"tag":"T","type":"shadowsocks"})"
      "\n");
  got = Outbounds(
      MakeNode(
          "shadowtls",
          R"({"version":1,"tls":{"server_name":"cover.example"},"shadowsocks":{"method":"none","udp_over_tcp":{"enabled":true,"version":2}}})"),
      "T", "D");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(
      Compacts(*got),
      R"({"detour":"D","password":"","server":"h.example","server_port":443,"tag":"T-shadowtls","tls":{"server_name":"cover.example"},"type":"shadowtls","version":1})"
      "\n"
      R"({"detour":"T-shadowtls","method":"none","password":null,"server":"h.example","server_port":443,"tag":"T","type":"shadowsocks","udp_over_tcp":{"enabled":true,"version":2}})"
      "\n");
}

TEST(OutboundTest, Chains) {
  auto single = Outbounds(MakeNode("socks5"), "upstream-0", "");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(
      Compacts(*single),
      R"({"password":"","server":"h.example","server_port":443,"tag":"upstream-0","type":"socks","username":"","version":"5"})"
      "\n");

  Node a{"A", "socks5", "a.example", 1080, "", "", R"({"domain_resolver":{"server":"bootstrap"}})"};
  Node b{"B", "http", "b.example", 8080, "", "", R"({"domain_resolver":{"server":"bootstrap"}})"};
  Node vless =
      MakeNode("vless", UpstreamsOf({a, b}, R"("domain_resolver":{"server":"bootstrap"},)"), std::string(kUUID));
  const std::string a_out =
      R"("password":"","server":"a.example","server_port":1080,"tag":"T-upstream-0","type":"socks","username":"","version":"5"})";
  const std::string rest =
      R"({"detour":"T-upstream-0","password":"","server":"b.example","server_port":8080,"tag":"T-upstream-1","type":"http","username":""})"
      "\n"
      R"({"detour":"T-upstream-1","server":"h.example","server_port":443,"tag":"T","type":"vless","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"
      "\n";
  auto chain = Outbounds(vless, "T", "D");
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(Compacts(*chain), R"({"detour":"D",)" + a_out + "\n" + rest);
  chain = Outbounds(vless, "T", "");
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(Compacts(*chain), R"({"domain_resolver":{"server":"bootstrap"},)" + a_out + "\n" + rest);

  // Depth first: N with [U1, U2], U1 with [V], gives V U1 U2 N.
  Node v{"V", "socks5", "v", 1, "", "", ""};
  Node u1{"U1", "socks5", "u1", 1, "", "", UpstreamsOf({v})};
  Node u2{"U2", "socks5", "u2", 1, "", "", ""};
  auto hops = ExpandNodeChains(std::vector<Node>{MakeNode("socks5", UpstreamsOf({u1, u2}))});
  ASSERT_TRUE(hops.has_value());
  std::vector<std::string> hosts;
  for (const auto& hop : *hops) {
    hosts.push_back(hop.Host);
    EXPECT_EQ(hop.ConfigJSON, "{}");
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"v", "u1", "u2", "h.example"}));
}

}  // namespace
}  // namespace wrenmoor::proxy
