// Clash subscriptions: the YAML reading and the entry conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.h"
#include "proxy/clash_yaml.h"
#include "proxy/links.h"
#include "proxy/options.h"
#include "proxy/subscription.h"
#include "proxy/subscription_nodes.h"
#include "proxy/url.h"

namespace wrenmoor::proxy {
namespace {

const std::string kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The compact JSON of every entry, or "-" for an entry that is not a mapping.
base::Error Entries(std::string_view yaml, std::vector<std::string>& out) {
  return ReadClashProxies(yaml, [&](std::size_t, const Json* object, const base::Error& error) {
    out.push_back(!error.ok() ? "error: " + error.message() : object == nullptr ? "-" : jsonutil::Compact(*object));
  });
}

TEST(ClashYAMLTest, CoreSchemaScalars) {
  std::vector<std::string> entries;
  ASSERT_TRUE(Entries(R"(
proxies:
  - {a: 443, b: "443", c: true, d: yes, e: ~, f: null, g: 1.5, h: 0x1F, i: 0o17, j: '', k: on, l: +12, m: -1e3,
     n: 2001:db8::1, o: 0443, p: !!str 12, q: [1, "x"], r: {s: t}, u: FALSE, v: Null, w: .5, x: 1., y: 12_3}
  - plain text
  - [1, 2]
)",
                      entries)
                  .ok());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(
      entries[0],
      R"({"a":443,"b":"443","c":true,"d":"yes","e":null,"f":null,"g":1.5,"h":31,"i":15,"j":"","k":"on","l":12,)"
      R"("m":-1000,"n":"2001:db8::1","o":443,"p":"12","q":[1,"x"],"r":{"s":"t"},"u":false,"v":null,"w":0.5,"x":1,)"
      R"("y":"12_3"})");
  EXPECT_EQ(entries[1], "-");
  EXPECT_EQ(entries[2], "-");
}

TEST(ClashYAMLTest, AnchorsAndMerges) {
  std::vector<std::string> entries;
  ASSERT_TRUE(Entries(R"(
common: &common
  type: trojan
  port: 443
  skip-cert-verify: true
tls: &tls {sni: a.example}
proxies:
  - <<: *common
    name: one
    port: 8443
  - <<: [*tls, *common]
    name: two
  - &three {name: three, <<: *common}
  - *three
)",
                      entries)
                  .ok());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         R"({"name":"one","port":8443,"skip-cert-verify":true,"type":"trojan"})",
                         R"({"name":"two","port":443,"skip-cert-verify":true,"sni":"a.example","type":"trojan"})",
                         R"({"name":"three","port":443,"skip-cert-verify":true,"type":"trojan"})",
                         R"({"name":"three","port":443,"skip-cert-verify":true,"type":"trojan"})",
                     }));
}

TEST(ClashYAMLTest, DocumentRefusals) {
  for (const auto& [yaml, message] : std::vector<std::pair<std::string, std::string>>{
           {"proxies: [a, b]\nproxies: []\n", "订阅 YAML 格式无效"},
           {"proxies:\n  - {name: a, name: b}\n", "订阅 YAML 格式无效"},
           {"proxies:\n  - <<: 5\n    name: a\n", "订阅 YAML 格式无效"},
           {"a: &a [*a]\nproxies: []\n", "订阅 YAML 格式无效"},
           {"proxies: *missing\n", "订阅 YAML 格式无效"},
           {"- proxies: []\n", "订阅 YAML 格式无效"},
           {"proxies: [\n", "订阅 YAML 格式无效"},
           {"? [a]\n: b\nproxies: []\n", "订阅 YAML 格式无效"},
           {"proxies: {}\n", "Clash 订阅不包含 proxies 节点列表"},
           {"proxies:\n", "Clash 订阅不包含 proxies 节点列表"},
           {"proxy-groups: []\n", "Clash 订阅不包含 proxies 节点列表"},
       }) {
    std::vector<std::string> entries;
    const base::Error err = Entries(yaml, entries);
    EXPECT_EQ(err.ok() ? "" : err.message(), message) << yaml;
  }
}

TEST(ClashYAMLTest, HostileBodiesAreRefused) {
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? "," : "") + "*" + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  laughs += "proxies:\n  - {name: x, type: socks5, server: h, port: 1, extra: *i}\n";
  std::string merges = "m0: &m0 {k0: v}\n";
  for (int i = 1; i < 40; ++i) {
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {k" + std::to_string(i) + ": v, <<: [";
    for (int j = 0; j < 8; ++j) merges += std::string(j ? "," : "") + "*m" + std::to_string(i - 1);
    merges += "]}\n";
  }
  merges += "proxies:\n  - *m39\n";
  std::string dashes;
  for (int i = 0; i < (1 << 19); ++i) dashes += "- ";
  std::string nested = "proxies:\n";
  for (int i = 0; i < 70; ++i) nested += std::string(2 * i + 2, ' ') + "- k" + std::to_string(i) + ":\n";
  for (const std::string& body : {laughs, "proxies: " + std::string(1 << 20, '['),
                                  "proxies: " + std::string(1 << 20, '{'), "proxies:\n" + dashes, nested}) {
    auto parsed = ParseSubscriptionWithExternalNodes(body, {});
    EXPECT_FALSE(parsed.content.has_value()) << body.substr(0, 60);
    EXPECT_EQ(parsed.error.ok() ? "" : parsed.error.message(), "订阅 YAML 格式无效") << body.substr(0, 60);
  }
  // The budget holds for all entries together: each entry alone is small.
  std::string spread = "big: &big \"" + std::string(200 << 10, 'x') + "\"\nproxies:\n";
  for (int i = 0; i < 200; ++i) spread += "  - {name: n" + std::to_string(i) + ", note: *big}\n";
  std::vector<std::string> spread_entries;
  EXPECT_EQ(Entries(spread, spread_entries).message(), "订阅 YAML 格式无效");
  EXPECT_GT(spread_entries.size(), 100u);
  EXPECT_LT(spread_entries.size(), 200u);
  // Merges that fan out gather each mapping's members once.
  std::vector<std::string> entries;
  ASSERT_TRUE(Entries(merges, entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::count(entries[0].begin(), entries[0].end(), ':'), 40);
}

TEST(ClashYAMLTest, NestingLimitIsSixtyFourLevels) {
  auto nested = [](int depth) {
    std::string body = "proxies:\n  - {name: a, type: socks5, server: h, port: 1, x: ";
    // The top mapping, "proxies", the entry: three levels before x's value.
    for (int i = 3; i < depth; ++i) body += "[";
    for (int i = 3; i < depth; ++i) body += "]";
    return body + "}\n";
  };
  std::vector<std::string> entries;
  EXPECT_TRUE(Entries(nested(64), entries).ok());
  entries.clear();
  EXPECT_FALSE(Entries(nested(65), entries).ok());
}

struct ClashCase {
  std::string entry;     // one YAML flow mapping
  std::string expected;  // the node's compact JSON, or the error's message
};

void ExpectClash(const std::vector<ClashCase>& cases) {
  for (const ClashCase& c : cases) {
    std::vector<std::string> converted;
    std::string result;
    ASSERT_TRUE(ReadClashProxies("proxies:\n  - " + c.entry + "\n",
                                 [&](std::size_t, const Json* object, const base::Error&) {
                                   ASSERT_NE(object, nullptr);
                                   auto node = NodeFromClash(*object);
                                   result = node ? NodeJSON(*node) : node.error().message();
                                 })
                    .ok())
        << c.entry;
    EXPECT_EQ(result, c.expected) << c.entry;
  }
}

TEST(ClashEntryTest, Conversions) {
  ExpectClash({
      {"{name: v, type: vmess, server: v.example, port: 443, uuid: " + kUUID + "}",
       R"({"name":"v","protocol":"vmess","host":"v.example","port":443,"username":")" + kUUID +
           R"(","password":"","config_json":"{\"alter_id\":0,\"security\":\"\"}"})"},
      {"{name: v, type: vmess, server: v.example, port: 443, uuid: " + kUUID +
           ", cipher: auto, alterId: '2', tls: 'true'}",
       R"({"name":"v","protocol":"vmess","host":"v.example","port":443,"username":")" + kUUID +
           R"(","password":"","config_json":"{\"alter_id\":2,\"security\":\"auto\"}"})"},
      {"{name: s, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw, plugin: kcptun}",
       "不支持此 Shadowsocks 插件"},
      {"{name: s, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, plugin: shadow-tls, "
       "plugin-opts: {host: cloud.example, password: stls, version: 2}}",
       R"({"name":"s","protocol":"shadowtls","host":"s.example","port":443,"username":"","password":"stls","config_json":"{\"shadowsocks\":{\"method\":\"aes-128-gcm\",\"password\":\"pw\"},\"tls\":{\"enabled\":true,\"server_name\":\"cloud.example\"},\"version\":2}"})"},
      {"{name: s, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw, udp-over-tcp: true}",
       R"({"name":"s","protocol":"shadowsocks","host":"s.example","port":8388,"username":"","password":"pw","config_json":"{\"method\":\"aes-128-gcm\",\"udp_over_tcp\":{\"enabled\":true,\"version\":2}}"})"},
      {"{name: r, type: vless, server: r.example, port: 443, uuid: " + kUUID +
           ", tls: true, servername: www.example.com, client-fingerprint: chrome, flow: xtls-rprx-vision, "
           "reality-opts: {public-key: PBK, short-id: ab}}",
       R"({"name":"r","protocol":"vless","host":"r.example","port":443,"username":")" + kUUID +
           R"(","password":"","config_json":"{\"flow\":\"xtls-rprx-vision\",\"tls\":{\"enabled\":true,\"insecure\":false,\"reality\":{\"enabled\":true,\"public_key\":\"PBK\",\"short_id\":\"ab\"},\"server_name\":\"www.example.com\",\"utls\":{\"enabled\":true,\"fingerprint\":\"chrome\"}}}"})"},
      {"{name: h, type: hysteria2, server: h.example, port: 443, password: pw, ports: 20000-30000, obfs: salamander, "
       "obfs-password: op, sni: h.example, alpn: [h3]}",
       R"({"name":"h","protocol":"hysteria2","host":"h.example","port":443,"username":"","password":"pw","config_json":"{\"obfs\":{\"password\":\"op\",\"type\":\"salamander\"},\"server_ports\":[\"20000:30000\"],\"tls\":{\"alpn\":[\"h3\"],\"enabled\":true,\"insecure\":false,\"server_name\":\"h.example\"}}"})"},
      {"{name: h, type: hysteria2, server: h.example, port: 443, password: pw, ports: 30000-20000}",
       "Hysteria2 端口范围无效"},
      {"{name: t, type: trojan, server: t.example, port: 443, password: pw, network: ws, "
       "ws-opts: {path: /ws, headers: {Host: cdn.example}}}",
       R"({"name":"t","protocol":"trojan","host":"t.example","port":443,"username":"","password":"pw","config_json":"{\"tls\":{\"enabled\":true,\"insecure\":false},\"transport\":{\"headers\":{\"Host\":\"cdn.example\"},\"path\":\"/ws\",\"type\":\"ws\"}}"})"},
      {"{name: g, type: trojan, server: t.example, port: 443, password: pw, network: grpc, "
       "grpc-opts: {grpc-service-name: svc}}",
       R"({"name":"g","protocol":"trojan","host":"t.example","port":443,"username":"","password":"pw","config_json":"{\"tls\":{\"enabled\":true,\"insecure\":false},\"transport\":{\"service_name\":\"svc\",\"type\":\"grpc\"}}"})"},
      {"{name: q, type: trojan, server: t.example, port: 443, password: pw, network: quic}",
       "节点使用了首轮尚未支持的传输方式"},
      {"{name: n, type: snell, server: n.example, port: '8443', psk: key, version: 4, obfs-opts: {mode: http, host: "
       "o.example}, reuse: true}",
       R"({"name":"n","protocol":"snell","host":"n.example","port":8443,"username":"","password":"key","config_json":"{\"obfs_host\":\"o.example\",\"obfs_mode\":\"http\",\"reuse\":true,\"version\":4}"})"},
      {"{name: a, type: anytls, server: a.example, port: 443, password: pw, idle-session-check-interval: 30, "
       "idle-session-timeout: 1m, min-idle-session: 2}",
       R"({"name":"a","protocol":"anytls","host":"a.example","port":443,"username":"","password":"pw","config_json":"{\"idle_session_check_interval\":\"30s\",\"idle_session_timeout\":\"1m\",\"min_idle_session\":2,\"tls\":{\"enabled\":true,\"insecure\":false}}"})"},
      {"{name: s5, type: socks5, server: 10.0.0.1, port: 1080, username: u, password: p}",
       R"({"name":"s5","protocol":"socks5","host":"10.0.0.1","port":1080,"username":"u","password":"p","config_json":"{}"})"},
      {"{type: trojan, server: 10.0.0.1, port: 443, password: pw}",
       R"({"name":"","protocol":"trojan","host":"10.0.0.1","port":443,"username":"","password":"pw","config_json":"{\"tls\":{\"enabled\":true,\"insecure\":false}}"})"},
      {"{name: tu, type: tuic, server: t.example, port: 443, uuid: " + kUUID + ", password: pw}",
       "unsupported protocol \"tuic\": must be one of [http https socks4 socks5 socks5h hysteria2 vless vmess trojan "
       "shadowsocks anytls snell shadowtls ssh]"},
  });
}

// A provider-shaped Clash file of several hundred proxies, and the same
// nodes as a link list and as line-wrapped Base64.
struct Fixture {
  std::string clash;
  std::string links;
  std::size_t nodes = 0;
};

Fixture ProviderFixture() {
  Fixture f;
  f.clash =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\n"
      "common: &common {skip-cert-verify: false, udp: true}\n"
      "proxies:\n"
      "  - {name: \"剩余流量：128.5 GB\", type: ss, server: meta.example, port: 1, cipher: aes-128-gcm, password: x}\n"
      "  - {name: \"套餐到期：2030-01-01\", type: ss, server: meta.example, port: 2, cipher: aes-128-gcm, password: x}\n";
  const char* flags[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾"};
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    const std::string region = flags[i % 5];
    const std::string host = "n" + n + ".example.com";
    f.clash += "  - {name: \"" + region + " SS " + n + "\", type: ss, server: " + host +
               ", port: 8388, cipher: aes-256-gcm, password: \"p" + n + "\", udp: true}\n";
    f.links += "ss://" + base::EncodeBase64("aes-256-gcm:p" + n, base::Base64Alphabet::kURLSafe, false) + "@" + host +
               ":8388#" + URLEscape(region + " SS " + n, URLPart::kFragment) + "\r\n";
    f.clash += "  - name: " + region + " VMess " + n + "\n    type: vmess\n    server: " + host +
               "\n    port: 443\n    uuid: " + kUUID + "\n    alterId: 0\n    cipher: auto\n    tls: true\n" +
               "    servername: " + host + "\n    network: ws\n    ws-opts:\n      path: /v" + n +
               "\n      headers:\n        Host: " + host + "\n";
    f.clash += "  - {name: " + region + " Reality " + n + ", type: vless, server: " + host +
               ", port: 443, uuid: " + kUUID +
               ", flow: xtls-rprx-vision, tls: true, servername: www.example.com, client-fingerprint: chrome, "
               "reality-opts: {public-key: PBK" +
               n + ", short-id: ab}}\n";
    f.links += "vless://" + kUUID + "@" + host +
               ":443?flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=PBK" + n + "&sid=ab#" +
               URLEscape(region + " Reality " + n, URLPart::kFragment) + "\r\n";
    f.clash += "  - <<: *common\n    name: " + region + " Trojan " + n + "\n    type: trojan\n    server: " + host +
               "\n    port: 443\n    password: t" + n + "\n    sni: " + host + "\n";
    f.links += "trojan://t" + n + "@" + host + ":443?sni=" + host + "#" +
               URLEscape(region + " Trojan " + n, URLPart::kFragment) + "\r\n";
    f.clash += "  - {name: HY2 " + n + ", type: hysteria2, server: " + host + ", port: 443, password: h" + n +
               ", sni: " + host + "}\n";
    f.links +=
        "# hysteria2 " + n + "\r\nhysteria2://h" + n + "@" + host + ":443?sni=" + host + "#HY2%20" + n + "\r\n\r\n";
    f.clash += "  - {name: SOCKS " + n + ", type: socks5, server: 192.0.2." + std::to_string(i + 1) +
               ", port: 1080, username: u, password: p}\n";
    f.links += "socks5://u:p@192.0.2." + std::to_string(i + 1) + ":1080#SOCKS%20" + n + "\r\n";
    f.clash += "  - {name: HTTP " + n + ", type: http, server: 198.51.100." + std::to_string(i + 1) + ", port: 8080}\n";
    f.links += "http://198.51.100." + std::to_string(i + 1) + ":8080#HTTP%20" + n + "\r\n";
  }
  f.clash += "  - {name: TUIC, type: tuic, server: t.example, port: 443, uuid: " + kUUID + ", password: pw}\n";
  f.clash += "  - {name: WG, type: wireguard, server: 192.0.2.200, port: 51820, private-key: K}\n";
  f.clash +=
      "proxy-groups:\n  - {name: Auto, type: url-test, proxies: [\"SOCKS 0\"], url: 'http://www.example.com/204'}\n"
      "rules:\n  - MATCH,Auto\n";
  f.nodes = 60 * 6;
  return f;
}

TEST(ClashFixtureTest, ProviderFileAndItsLinkForms) {
  const Fixture f = ProviderFixture();
  auto clash = ParseSubscriptionWithExternalNodes(f.clash, {});
  ASSERT_TRUE(clash.error.ok()) << clash.error.message();
  const SubscriptionContent& c = *clash.content;
  EXPECT_EQ(c.Format, "clash");
  EXPECT_EQ(c.Nodes.size(), f.nodes + 60);  // the VMess entries have no link form here
  EXPECT_EQ(c.Skipped, 2);
  ASSERT_EQ(c.Warnings.size(), 2u);
  EXPECT_TRUE(c.Warnings[0].starts_with("第 423 项：unsupported protocol \"tuic\"")) << c.Warnings[0];
  EXPECT_TRUE(c.Warnings[1].starts_with("第 424 项：unsupported protocol \"wireguard\"")) << c.Warnings[1];
  EXPECT_EQ(
      NodeJSON(c.Nodes[1]),
      R"({"name":"🇭🇰 香港 VMess 0","protocol":"vmess","host":"n0.example.com","port":443,"username":")" + kUUID +
          R"(","password":"","config_json":"{\"alter_id\":0,\"security\":\"auto\",\"tls\":{\"enabled\":true,\"insecure\":false,\"server_name\":\"n0.example.com\"},\"transport\":{\"headers\":{\"Host\":\"n0.example.com\"},\"path\":\"/v0\",\"type\":\"ws\"}}"})");

  std::vector<std::string> clash_keys;
  for (const Node& node : c.Nodes) {
    if (node.Protocol != "vmess") clash_keys.push_back(node.Name + " " + Key(node));
  }
  auto links = ParseSubscriptionWithExternalNodes(f.links, {});
  ASSERT_TRUE(links.error.ok()) << links.error.message();
  EXPECT_EQ(links.content->Format, "uri");
  EXPECT_TRUE(links.content->Warnings.empty());
  std::vector<std::string> link_keys;
  for (const Node& node : links.content->Nodes) link_keys.push_back(node.Name + " " + Key(node));
  EXPECT_EQ(link_keys.size(), f.nodes);

  const std::string base64 = base::EncodeBase64(f.links, base::Base64Alphabet::kStandard, true);
  std::string wrapped;
  for (std::size_t i = 0; i < base64.size(); i += 76) wrapped += base64.substr(i, 76) + "\n";
  auto decoded = ParseSubscriptionWithExternalNodes(wrapped, {});
  ASSERT_TRUE(decoded.error.ok()) << decoded.error.message();
  EXPECT_EQ(decoded.content->Format, "base64");
  std::vector<std::string> base64_keys;
  for (const Node& node : decoded.content->Nodes) base64_keys.push_back(node.Name + " " + Key(node));
  EXPECT_EQ(base64_keys, link_keys);
  // Hysteria2 and the plain proxies read the same from both forms; the
  // others differ only in options the link form spells out.
  std::size_t same = 0;
  for (const std::string& key : link_keys) same += std::count(clash_keys.begin(), clash_keys.end(), key);
  EXPECT_GE(same, 3u * 60);
}

}  // namespace
}  // namespace wrenmoor::proxy
