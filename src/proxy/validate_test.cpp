#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/node.h"
#include "proxy/options.h"

namespace wrenmoor::proxy {
namespace {

constexpr std::string_view kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

Node MakeNode(std::string protocol, std::string config = "", std::string user = "", std::string password = "") {
  return Node{"n", std::move(protocol), "example.com", 443, std::move(user), std::move(password), std::move(config)};
}

std::string Invalid(std::string_view detail) { return "代理节点配置无效: " + std::string(detail); }

// The upstreams member holding these nodes, as an options text.
std::string WithUpstreams(const std::vector<Node>& nodes, std::string_view extra = "") {
  std::string out = "{";
  out += extra;
  out += "\"upstreams\":[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ",";
    out += NodeJSON(nodes[i]);
  }
  return out + "]}";
}

Node Hop(std::string host, std::string config = "") {
  return Node{"hop", "socks5", std::move(host), 1080, "", "", std::move(config)};
}

TEST(ValidateProxyTest, Endpoint) {
  struct Case {
    std::string protocol, host;
    std::int64_t port;
    std::string error;  // empty: valid
  } cases[] = {
      {"socks5", "::1", 1080, ""},
      {"SOCKS4", "h", 1, ""},
      {"ssh", "h", 65535, ""},
      {"Quic", "h", 1,
       "unsupported protocol \"quic\": must be one of [http https socks4 socks5 socks5h hysteria2 vless vmess trojan "
       "shadowsocks anytls snell shadowtls ssh]"},
      {"ws\n", "h", 1, ""},
      {"http", "", 80, "host cannot be empty"},
      {"http", "a/b", 80, "host contains invalid characters"},
      {"http", "u@h", 80, "host contains invalid characters"},
      {"http", "h?", 80, "host contains invalid characters"},
      {"http", "h#", 80, "host contains invalid characters"},
      {"http", "h\\", 80, "host contains invalid characters"},
      {std::string("http"), std::string("h\0", 2), 80, "host contains invalid characters"},
      {"http", "a b", 80, "host contains whitespace"},
      {"http", "a\tb", 80, "host contains whitespace"},
      {"http", "h", 0, "port 0 out of range (1-65535)"},
      {"http", "h", 65536, "port 65536 out of range (1-65535)"},
      {"http", "h", -1, "port -1 out of range (1-65535)"},
  };
  cases[4].error =
      "unsupported protocol \"ws\\n\": must be one of [http https socks4 socks5 socks5h hysteria2 vless "
      "vmess trojan shadowsocks anytls snell shadowtls ssh]";
  for (const auto& c : cases) {
    base::Error err = ValidateProxy(c.protocol, c.host, c.port);
    EXPECT_EQ(err.message(), c.error) << c.protocol << " " << c.host;
    EXPECT_FALSE(err.Is(ErrInvalidNodeConfig));
  }
}

TEST(ValidateTest, OptionsAndKeys) {
  struct Case {
    std::string config;
    std::string error;  // detail; empty: valid
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"{}", ""},
      {"null", "协议参数必须是 JSON 对象"},
      {"[]", "协议参数必须是 JSON 对象"},
      {"\"x\"", "协议参数必须是 JSON 对象"},
      {"{", "协议参数必须是 JSON 对象"},
      {"{\"connect_timeout\":1e400}", "协议参数必须是 JSON 对象"},
      {"{\"server\":\"x\"}", "包含未支持的协议参数"},
      {"{\"uuid\":\"x\"}", "包含未支持的协议参数"},
      {"{\"detour\":\"x\"}", "包含未支持的协议参数"},
      {"{\"tcp_fast_open\":1}", "TCP Fast Open 参数必须是布尔值"},
      {"{\"tcp_fast_open\":true}", ""},
      {"{\"tls\":\"on\"}", "tls 参数格式无效"},
      {"{\"tls\":{\"certificate_path\":\"/etc/x\"}}", "tls 包含未支持的参数"},
      {"{\"tls\":{\"enabled\":true,\"utls\":{\"enabled\":true,\"fingerprint\":\"chrome\"}}}", ""},
      {"{\"tls\":{\"utls\":{\"x\":1}}}", "utls 包含未支持的参数"},
      {"{\"tls\":{\"reality\":[]}}", "reality 参数格式无效"},
      {"{\"tls\":{\"ech\":{\"config\":[],\"key\":1}}}", "ech 包含未支持的参数"},
      {"{\"transport\":{\"type\":\"ws\",\"headers\":{\"Anything\":\"x\"}}}", ""},
      {"{\"transport\":{\"type\":\"ws\",\"paths\":1}}", "transport 包含未支持的参数"},
      {"{\"obfs\":1}", "obfs 参数格式无效"},
      {"{\"multiplex\":{\"brutal\":{\"enabled\":true,\"up\":1}}}", "brutal 包含未支持的参数"},
      {"{\"multiplex\":{\"x\":1}}", "multiplex 包含未支持的参数"},
      {"{\"udp_over_tcp\":true}", "udp_over_tcp 参数格式无效"},
      {"{\"shadowsocks\":{\"udp_over_tcp\":{\"enabled\":true,\"x\":1}}}", "udp_over_tcp 包含未支持的参数"},
      {"{\"shadowsocks\":{\"plugin\":\"x\"}}", "shadowsocks 包含未支持的参数"},
      {"{\"plugin\":\"obfs-local\",\"plugin_opts\":\"obfs=http;obfs-host=a\\\\;b\"}", ""},
      {"{\"plugin\":\"v2ray-plugin\"}", ""},
      {"{\"plugin\":\"\",\"plugin_opts\":\"cert=/x\"}", ""},
      {"{\"plugin\":1,\"plugin_opts\":\"cert\"}", ""},
      {"{\"plugin\":\"kcptun\"}", "仅支持内核内置的 Shadowsocks 插件"},
      {"{\"plugin\":\"obfs-local\",\"plugin_opts\":\"obfs=http\\\\\"}", "Shadowsocks 插件参数无效"},
      {"{\"plugin\":\"obfs-local\",\"plugin_opts\":\";;\"}", "Shadowsocks 插件参数无效"},
      {"{\"plugin\":\"v2ray-plugin\",\"plugin_opts\":\"tls;cert=/etc/ca.pem\"}",
       "订阅和协议参数不允许访问本地证书文件"},
      {"{\"plugin\":\"v2ray-plugin\",\"plugin_opts\":\"tls;cert\"}", "订阅和协议参数不允许访问本地证书文件"},
      {"{\"plugin\":\"v2ray-plugin\",\"plugin_opts\":\"c\\\\ert=x\"}", "订阅和协议参数不允许访问本地证书文件"},
      {"{\"plugin\":\"v2ray-plugin\",\"plugin_opts\":\"certificate=x\"}", ""},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"strategy\":\"\"}}", ""},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"strategy\":\"ipv4_only\",\"timeout\":\"1.5s\","
       "\"disable_cache\":true,\"rewrite_ttl\":300,\"client_subnet\":\"10.0.0.0/8\"}}",
       ""},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"client_subnet\":\"2001:db8::1\"}}", ""},
      {"{\"domain_resolver\":\"bootstrap\"}", "domain_resolver 参数格式无效"},
      {"{\"domain_resolver\":{\"server\":\"local\"}}", "节点域名解析器无效"},
      {"{\"domain_resolver\":{}}", "节点域名解析器无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"tag\":\"x\"}}", "domain_resolver 包含未支持的参数"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"strategy\":\"as_is\"}}", "节点 IP 版本策略无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"strategy\":4}}", "节点 IP 版本策略无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"timeout\":5}}", "节点域名解析器无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"timeout\":\"-1s\"}}", "节点域名解析器无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"rewrite_ttl\":4294967296}}", "节点域名解析器无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"rewrite_ttl\":1.5}}", "节点域名解析器无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"disable_cache\":\"yes\"}}", "节点域名解析器无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"client_subnet\":\"10.0.0.0/33\"}}", "节点域名解析器无效"},
      {"{\"domain_resolver\":{\"server\":\"bootstrap\",\"client_subnet\":\"example.com\"}}", "节点域名解析器无效"},
  };
  for (const auto& c : cases) {
    base::Error err = Validate(MakeNode("socks5", c.config));
    EXPECT_EQ(err.message(), c.error.empty() ? "" : Invalid(c.error)) << c.config;
    if (!c.error.empty()) {
      EXPECT_TRUE(err.Is(ErrInvalidNodeConfig)) << c.config;
    }
  }
  // 65,536 bytes pass the size rule; one more is refused.
  std::string padded = "{}" + std::string(kMaxOptionsBytes - 2, ' ');
  EXPECT_TRUE(Validate(MakeNode("socks5", padded)).ok());
  EXPECT_EQ(Validate(MakeNode("socks5", padded + " ")).message(), Invalid("协议参数必须是 JSON 对象"));
}

TEST(ValidateTest, OptionNumbersAreDoubles) {
  auto options = Options(MakeNode("socks5",
                                  "{\"version\":443.0,\"up_mbps\":9007199254740993,"
                                  "\"down_mbps\":12345678901234567890,\"hop_interval\":1e21,\"alter_id\":-0}"));
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(jsonutil::Compact(*options),
            "{\"alter_id\":-0,\"down_mbps\":12345678901234567000,\"hop_interval\":1e+21,\"up_mbps\":9007199254740992,"
            "\"version\":443}");
}

TEST(ValidateTest, UpstreamChain) {
  const std::string kHops = "订阅代理链最多支持 8 跳";
  const std::string kCycle = "订阅代理链不能形成循环";
  auto hops = [](int n) {
    std::vector<Node> out;
    for (int i = 0; i < n; ++i) out.push_back(Hop("h" + std::to_string(i)));
    return out;
  };
  // A root with four upstreams that carry one further upstream each: 9 nodes.
  std::vector<Node> nested;
  for (int i = 0; i < 4; ++i)
    nested.push_back(Hop("a" + std::to_string(i), WithUpstreams({Hop("b" + std::to_string(i))})));
  std::vector<Node> three_deep = {Hop("a", WithUpstreams({Hop("b", WithUpstreams({Hop("c")}))}))};

  Node named = Hop("dup.example");
  Node renamed = named;
  renamed.Name = "other";
  Node upper = named;
  upper.Host = "DUP.Example.";
  Node two_dots = named;
  two_dots.Host = "dup.example..";
  Node same_as_root = Hop("example.com");
  same_as_root.Protocol = "socks5";
  same_as_root.Port = 443;

  struct Case {
    std::string name;
    std::string config;
    std::string error;
  } cases[] = {
      {"empty list", "{\"upstreams\":[]}", ""},
      {"seven", WithUpstreams(hops(7)), ""},
      {"eight entries", WithUpstreams(hops(8)), "前置代理必须是最多 7 项的节点数组"},
      {"not an array", "{\"upstreams\":{}}", "前置代理必须是最多 7 项的节点数组"},
      {"nine nodes", WithUpstreams(nested), kHops},
      {"nested", WithUpstreams(three_deep), ""},
      {"name differs", WithUpstreams({named, renamed}), kCycle},
      {"host case and dot", WithUpstreams({named, upper}), kCycle},
      {"two dots", WithUpstreams({named, two_dots}), ""},
      {"root repeated", WithUpstreams({same_as_root}), kCycle},
      {"port as text",
       "{\"upstreams\":[{\"name\":\"\",\"protocol\":\"socks5\",\"host\":\"h\",\"port\":\"443\",\"username\":\"\","
       "\"password\":\"\",\"config_json\":\"\"}]}",
       "前置代理节点格式无效"},
      {"extra member", "{\"upstreams\":[{\"protocol\":\"socks5\",\"host\":\"h\",\"port\":443,\"tag\":\"x\"}]}",
       "前置代理节点格式无效"},
      {"item not an object", "{\"upstreams\":[1]}", "前置代理节点格式无效"},
      {"names in any case, port as a whole double",
       "{\"upstreams\":[{\"PROTOCOL\":\"socks5\",\"Host\":\"h\",\"port\":443.0,\"Config_JSON\":null}]}", ""},
      {"port beyond the integers", "{\"upstreams\":[{\"protocol\":\"socks5\",\"host\":\"h\",\"port\":1e19}]}",
       "前置代理节点格式无效"},
      {"port with a fraction", "{\"upstreams\":[{\"protocol\":\"socks5\",\"host\":\"h\",\"port\":443.5}]}",
       "前置代理节点格式无效"},
  };
  for (const auto& c : cases) {
    base::Error err = Validate(MakeNode("socks5", c.config));
    EXPECT_EQ(err.message(), c.error.empty() ? "" : Invalid(c.error)) << c.name;
  }
  // An upstream's own failure comes back unchanged, without its position.
  EXPECT_EQ(Validate(MakeNode("socks5", WithUpstreams({Hop("")}))).message(), "host cannot be empty");
  EXPECT_EQ(Validate(MakeNode("socks5", WithUpstreams({Hop("h", "{\"tcp_fast_open\":0}")}))).message(),
            Invalid("TCP Fast Open 参数必须是布尔值"));
}

TEST(ValidateTest, ProtocolRules) {
  const std::string kPassword = "节点密码不能为空";
  struct Case {
    Node node;
    std::string error;
  } cases[] = {
      {MakeNode("socks4", "", std::string("a\0b", 3)), "SOCKS4 用户名无效"},
      {MakeNode("SOCKS4", "", std::string("a\0b", 3)), ""},  // rules compare the protocol exactly
      {MakeNode("http", "", "a:b", "p"), "HTTP 代理用户名不能包含冒号"},
      {MakeNode("https", "", "a:b"), "HTTP 代理用户名不能包含冒号"},
      {MakeNode("socks5", "", "a:b"), ""},
      {MakeNode("ssh", "", " \t", "p"), "SSH 用户名不能为空或包含控制字符"},
      {MakeNode("ssh", "", "root\n", "p"), "SSH 用户名不能为空或包含控制字符"},
      {MakeNode("ssh", "", "root"), "SSH 需要密码或私钥"},
      {MakeNode("ssh", "{\"private_key\":\"\"}", "root"), "SSH 需要密码或私钥"},
      {MakeNode("ssh", "{\"private_key\":[]}", "root"), "SSH 需要密码或私钥"},
      {MakeNode("ssh", "{\"private_key\":[\"line\"]}", "root"), ""},
      {MakeNode("ssh", "{\"private_key\":\"PEM\"}", "root"), ""},
      {MakeNode("ssh", "", "root", "p"), ""},
      {MakeNode("vless", "", "not-a-uuid"), "UUID 无效"},
      {MakeNode("vmess", "", std::string(kUUID)), ""},
      {MakeNode("vless", "", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"), ""},
      {MakeNode("vless", "", "6ba7b8109dad11d180b400c04fd430c8"), ""},
      {MakeNode("trojan"), kPassword},
      {MakeNode("hysteria2", "", "", "p"), ""},
      {MakeNode("anytls"), kPassword},
      {MakeNode("snell"), kPassword},
      {MakeNode("shadowsocks", "", "", "p"), "Shadowsocks 加密方式不能为空"},
      {MakeNode("shadowsocks", "{\"method\":1}", "", "p"), "Shadowsocks 加密方式不能为空"},
      {MakeNode("shadowsocks", "{\"method\":\"none\"}"), ""},
      {MakeNode("shadowsocks", "{\"method\":\"aes-128-gcm\"}"), kPassword},
      {MakeNode("snell", "", "", "12345"), ""},
      {MakeNode("snell", "{\"version\":5}", "", "12345"), "Snell 版本仅支持 4 或 6"},
      {MakeNode("snell", "{\"version\":null}", "", "12345"), "Snell 版本仅支持 4 或 6"},
      {MakeNode("snell", "{\"version\":4.0}", "", "12345"), ""},
      {MakeNode("snell", "{\"version\":6}", "", "12345"), "Snell v6 PSK 长度必须是 12 到 255 字节"},
      {MakeNode("snell", "{\"version\":\"6\"}", "", "12345"), "Snell v6 PSK 长度必须是 12 到 255 字节"},
      {MakeNode("snell", "{\"version\":6}", "", "123456789012"), ""},
      {MakeNode("snell", "{\"version\":6}", "", std::string(256, 'k')), "Snell v6 PSK 长度必须是 12 到 255 字节"},
      {MakeNode("anytls", "{\"idle_session_timeout\":30}", "", "p"), "AnyTLS 会话时间必须是正数时长，如 30s"},
      {MakeNode("anytls", "{\"idle_session_check_interval\":\"0\"}", "", "p"), "AnyTLS 会话时间必须是正数时长，如 30s"},
      {MakeNode("anytls", "{\"idle_session_timeout\":\"30s\",\"idle_session_check_interval\":\"1m30s\"}", "", "p"), ""},
      {MakeNode("anytls", "{\"min_idle_session\":-1}", "", "p"), "AnyTLS 空闲会话数量必须是非负整数"},
      {MakeNode("anytls", "{\"min_idle_session\":\"two\"}", "", "p"), "AnyTLS 空闲会话数量必须是非负整数"},
      {MakeNode("anytls", "{\"min_idle_session\":\"+2\"}", "", "p"), ""},
      {MakeNode("anytls", "{\"tls\":{\"enabled\":false}}", "", "p"), "此协议必须启用 TLS"},
      {MakeNode("anytls", "{\"tls\":{\"enabled\":\"false\"}}", "", "p"), ""},
      {MakeNode("shadowtls", "{\"version\":4,\"shadowsocks\":{\"method\":\"none\"}}", "", "p"),
       "ShadowTLS 版本仅支持 1、2、3"},
      {MakeNode("shadowtls", "{\"shadowsocks\":{\"method\":\"none\"}}"), "ShadowTLS 密码不能为空"},
      {MakeNode("shadowtls", "{\"version\":1}"), "ShadowTLS 需要内层 Shadowsocks 加密方式和密码"},
      {MakeNode("shadowtls", "{\"version\":1,\"shadowsocks\":{\"method\":\"none\"}}"), ""},
      {MakeNode("shadowtls", "{\"shadowsocks\":{\"method\":\"aes-128-gcm\"}}", "", "p"),
       "ShadowTLS 需要内层 Shadowsocks 加密方式和密码"},
      {MakeNode("shadowtls",
                "{\"shadowsocks\":{\"method\":\"aes-128-gcm\",\"password\":\"x\"},"
                "\"tls\":{\"enabled\":false}}",
                "", "p"),
       "此协议必须启用 TLS"},
      {MakeNode("shadowtls", "{\"version\":3,\"shadowsocks\":{\"method\":\"aes-128-gcm\",\"password\":\"x\"}}", "",
                "p"),
       ""},
  };
  for (const auto& c : cases) {
    base::Error err = Validate(c.node);
    EXPECT_EQ(err.message(), c.error.empty() ? "" : Invalid(c.error)) << c.node.Protocol << " " << c.node.ConfigJSON;
  }
}

TEST(ValueReadingTest, PlainTextAndIntegers) {
  Json options = {{"n", 4.0}, {"t", "6"}, {"f", 1.5}, {"b", true}, {"s", "-3"}, {"o", Json::object()}};
  EXPECT_EQ(PlainText(Member(options, "n")), "4");
  EXPECT_EQ(PlainText(Member(options, "f")), "1.5");
  EXPECT_EQ(PlainText(Member(options, "b")), "true");
  EXPECT_EQ(PlainText(Member(options, "o")), "{}");
  EXPECT_EQ(PlainText(nullptr), "<nil>");
  EXPECT_EQ(IntegerField(options, "n"), 4);
  EXPECT_EQ(IntegerField(options, "t"), 6);
  EXPECT_EQ(IntegerField(options, "s"), -3);
  EXPECT_EQ(IntegerField(options, "f"), 0);
  EXPECT_EQ(IntegerField(options, "absent"), 0);
}

TEST(PluginOptionsTest, Sip003) {
  auto parsed = ParsePluginOptions("obfs=http;obfs-host=a\\;b\\=c;tls;host=x;host=y");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 5u);
  EXPECT_EQ(*FindPluginOption(*parsed, "obfs-host"), "a;b=c");
  EXPECT_EQ(*FindPluginOption(*parsed, "tls"), "1");
  EXPECT_EQ(*FindPluginOption(*parsed, "host"), "x");
  EXPECT_EQ(FindPluginOption(*parsed, "mode"), nullptr);
  EXPECT_TRUE(ParsePluginOptions("").has_value());
  EXPECT_FALSE(ParsePluginOptions("=x").has_value());
  EXPECT_FALSE(ParsePluginOptions("a=b\\").has_value());
}

}  // namespace
}  // namespace wrenmoor::proxy
