#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "proxy/outbound.h"

namespace wrenmoor::proxy {
namespace {

constexpr std::string_view kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

Node MakeNode(std::string protocol, std::string config = "", std::string user = "", std::string password = "") {
  return Node{"name", std::move(protocol), "h.example", 443, std::move(user), std::move(password), std::move(config)};
}

TEST(KeyTest, Invariances) {
  Node base = MakeNode("socks5", R"({"tls":{"enabled":true,"server_name":"s"},"connect_timeout":"5s"})", "u", "p");
  auto with = [&](auto change) {
    Node n = base;
    change(n);
    return n;
  };
  Node hop{"hop", "socks5", "hop.example", 1080, "", "", ""};
  Node renamed_hop = hop;
  renamed_hop.Name = "other";
  renamed_hop.Host = "HOP.example.";
  auto chain_of = [](const Node& h) { return R"({"upstreams":[)" + NodeJSON(h) + "]}"; };

  struct Case {
    std::string name;
    Node a, b;
    bool same;
  } cases[] = {
      {"name", base, with([](Node& n) { n.Name = "another"; }), true},
      {"host case and one dot", base, with([](Node& n) { n.Host = "H.Example."; }), true},
      {"two dots", base, with([](Node& n) { n.Host = "h.example.."; }), false},
      {"member order and formatting", base, with([](Node& n) {
         n.ConfigJSON = R"( { "connect_timeout" : "5s", "tls":{"server_name":"s","enabled":true} } )";
       }),
       true},
      {"number formatting", MakeNode("snell", R"({"version":4})", "", "p"),
       MakeNode("snell", R"({"version":4.0})", "", "p"), true},
      {"port", base, with([](Node& n) { n.Port = 444; }), false},
      {"password", base, with([](Node& n) { n.Password = "q"; }), false},
      {"empty options", MakeNode("socks5"), MakeNode("socks5", "{}"), true},
      {"empty upstreams", MakeNode("socks5"), MakeNode("socks5", R"({"upstreams":[]})"), false},
      {"hysteria2 with hopping", MakeNode("hysteria2", R"({"server_ports":["20000:30000"]})", "", "p"),
       with([](Node& n) {
         n = MakeNode("hysteria2", R"({"server_ports":["20000:30000"]})", "", "p");
         n.Port = 8443;
       }),
       true},
      {"hysteria2 with a blank port text", MakeNode("hysteria2", R"({"server_ports":" "})", "", "p"), with([](Node& n) {
         n = MakeNode("hysteria2", R"({"server_ports":" "})", "", "p");
         n.Port = 8443;
       }),
       false},
      {"hysteria2 without hopping", MakeNode("hysteria2", "", "", "p"), with([](Node& n) {
         n = MakeNode("hysteria2", "", "", "p");
         n.Port = 8443;
       }),
       false},
      {"upstream name and host", MakeNode("socks5", chain_of(hop)), MakeNode("socks5", chain_of(renamed_hop)), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Key(c.a) == Key(c.b), c.same) << c.name;
  }
  // A node whose options do not read still has a key, from its raw text.
  Node broken = MakeNode("socks5", "{not json");
  EXPECT_EQ(Key(broken).size(), 64u);
  EXPECT_EQ(
      NodeJSON(CanonicalKeyNode(broken)),
      R"({"name":"","protocol":"socks5","host":"h.example","port":443,"username":"","password":"","config_json":"{not json"})");
  EXPECT_NE(Key(broken), Key(MakeNode("socks5", "{not  json")));
}

// Pinned keys: the canonical text, and the sha256sum of exactly those bytes.
TEST(KeyTest, PinnedPerProtocol) {
  const std::string uuid(kUUID);
  Node hop{"hop", "http", "Proxy.Example.", 8080, "u", "p", R"({"connect_timeout":"3s"})"};
  struct Case {
    Node node;
    std::string canonical;
    std::string key;
  } cases[] = {
      {MakeNode("http", "", "u", "p"),
       R"({"name":"","protocol":"http","host":"h.example","port":443,"username":"u","password":"p","config_json":"{}"})",
       "53fed1bc289ea6b4627580a21e527572956c99f52ff8196623842ce20b4993e3"},
      {MakeNode("https", R"({"tls":{"enabled":true,"insecure":true}})", "u", "p"),
       R"({"name":"","protocol":"https","host":"h.example","port":443,"username":"u","password":"p","config_json":"{\"tls\":{\"enabled\":true,\"insecure\":true}}"})",
       "52df5d32d70bbcc0362cf05ad46ed03e712c5bd312c36861e2b79c9d359a05ab"},
      {MakeNode("socks4", "", "u"),
       R"({"name":"","protocol":"socks4","host":"h.example","port":443,"username":"u","password":"","config_json":"{}"})",
       "48c1eadf60ac8470d5f74a7edf7832b717f79fe4d444328bdde6ce54727de056"},
      {MakeNode("socks5", R"({"upstreams":[)" + NodeJSON(hop) + "]}", "u", "p"),
       R"({"name":"","protocol":"socks5","host":"h.example","port":443,"username":"u","password":"p","config_json":"{\"upstreams\":[{\"name\":\"\",\"protocol\":\"http\",\"host\":\"proxy.example\",\"port\":8080,\"username\":\"u\",\"password\":\"p\",\"config_json\":\"{\\\"connect_timeout\\\":\\\"3s\\\"}\"}]}"})",
       "62ff1669d9da7bf4f47021596a9c3e8644b869c179cea60ebc32ca523ee2dad4"},
      {MakeNode("socks5h"),
       R"({"name":"","protocol":"socks5h","host":"h.example","port":443,"username":"","password":"","config_json":"{}"})",
       "6c69cf4477883e4fcd35c2b84a64960d75defc65792ac816c407446eb88caba3"},
      {MakeNode("hysteria2", R"({"server_ports":["20000:30000"],"up_mbps":100})", "", "pw"),
       R"({"name":"","protocol":"hysteria2","host":"h.example","port":0,"username":"","password":"pw","config_json":"{\"server_ports\":[\"20000:30000\"],\"up_mbps\":100}"})",
       "a1091f156473fa14f780beee78c3a144c4eafdbabc4722ade70d8098b33bd0f9"},
      {MakeNode(
           "vless",
           R"({"flow":"xtls-rprx-vision","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"k","short_id":"0a"}}})",
           uuid),
       R"({"name":"","protocol":"vless","host":"h.example","port":443,"username":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","password":"","config_json":"{\"flow\":\"xtls-rprx-vision\",\"tls\":{\"enabled\":true,\"reality\":{\"enabled\":true,\"public_key\":\"k\",\"short_id\":\"0a\"}}}"})",
       "ac23c5f24578908ad6d4f50165cde20378cd8a0a34ac5ee7ea49e73a3e96e18e"},
      {MakeNode("vmess", R"({"alter_id":0,"security":"auto"})", uuid),
       R"({"name":"","protocol":"vmess","host":"h.example","port":443,"username":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","password":"","config_json":"{\"alter_id\":0,\"security\":\"auto\"}"})",
       "fa257b62a923772562570b7ad32cdd5424503bf62f9ad1d111d3f2c92ee46f70"},
      {MakeNode("trojan", R"({"transport":{"type":"ws","path":"/ws"}})", "", "pw"),
       R"({"name":"","protocol":"trojan","host":"h.example","port":443,"username":"","password":"pw","config_json":"{\"transport\":{\"path\":\"/ws\",\"type\":\"ws\"}}"})",
       "efc823221ff892a1df31e30d590dad7fa8410ce3ce6e0cdb880c529faf7a0a38"},
      {MakeNode("shadowsocks", R"({"method":"2022-blake3-aes-128-gcm"})", "", "pw"),
       R"({"name":"","protocol":"shadowsocks","host":"h.example","port":443,"username":"","password":"pw","config_json":"{\"method\":\"2022-blake3-aes-128-gcm\"}"})",
       "492a87a441750f130212657c108c0646487410d5743b644b0b69a879012e021a"},
      {MakeNode("anytls", R"({"idle_session_timeout":"30s"})", "", "pw"),
       R"({"name":"","protocol":"anytls","host":"h.example","port":443,"username":"","password":"pw","config_json":"{\"idle_session_timeout\":\"30s\"}"})",
       "a5d008b46ba932de123d88af67920cebac2d7624363f2cb92f11dbedeb6e7944"},
      {MakeNode("snell", R"({"version":4,"obfs_mode":"http"})", "", "psk"),
       R"({"name":"","protocol":"snell","host":"h.example","port":443,"username":"","password":"psk","config_json":"{\"obfs_mode\":\"http\",\"version\":4}"})",
       "e16e574e09df76155c9261223bae1d30628b19a9757cecb250fa9b1b6cb1959f"},
      {MakeNode("shadowtls", R"({"shadowsocks":{"method":"aes-128-gcm","password":"in"}})", "", "pw"),
       R"({"name":"","protocol":"shadowtls","host":"h.example","port":443,"username":"","password":"pw","config_json":"{\"shadowsocks\":{\"method\":\"aes-128-gcm\",\"password\":\"in\"}}"})",
       "5d785b5ab3e64f1dbc22558c92a87b6d6ef3bab0754561aa8c9f96ff7ad83943"},
      {MakeNode("ssh", R"({"private_key":"PEM","host_key":["ssh-ed25519 AAAA"]})", "root"),
       R"({"name":"","protocol":"ssh","host":"h.example","port":443,"username":"root","password":"","config_json":"{\"host_key\":[\"ssh-ed25519 AAAA\"],\"private_key\":\"PEM\"}"})",
       "0b73abb697ab643a35ae5d5c719cf84fc58c8c75387e0e0e39beab515c9ab59c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeJSON(CanonicalKeyNode(c.node)), c.canonical) << c.node.Protocol;
    EXPECT_EQ(Key(c.node), c.key) << c.node.Protocol;
  }
}

TEST(InternalURLTest, Form) {
  Node node{"节点 🇯🇵", "socks5", "10.0.0.1", 1080, "u", "p", R"({"connect_timeout":"5s"})"};
  const std::string url = InternalURL(node);
  ASSERT_TRUE(url.starts_with("wrenproxy://"));
  const std::string payload = url.substr(12);
  EXPECT_EQ(payload.find_first_of("=+/"), std::string::npos);
  auto decoded = base::DecodeBase64(payload, base::Base64Alphabet::kURLSafe, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, NodeJSON(node));
}

}  // namespace
}  // namespace wrenmoor::proxy
