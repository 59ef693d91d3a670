#include "proxy/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "proxy/link_readers.h"

namespace wrenmoor::proxy {
namespace {

const std::string kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::string B64URL(std::string_view s) { return base::EncodeBase64(s, base::Base64Alphabet::kURLSafe, false); }
std::string B64(std::string_view s) { return base::EncodeBase64(s, base::Base64Alphabet::kStandard, true); }

TEST(ShareURITest, GoldenLinks) {
  struct Case {
    Node node;
    std::string link;
  } cases[] = {
      {{"A B", "socks5", "10.0.0.1", 1080, "u", "p", ""}, "socks5://u:p@10.0.0.1:1080#A%20B"},
      {{"A B", "socks5", "10.0.0.1", 1080, "u", "p", R"({"connect_timeout":"5s"})"},
       "socks5://u:p@10.0.0.1:1080?wren-options=" + B64URL(R"({"connect_timeout":"5s"})") + "#A%20B"},
      {{"n", "http", "h", 80, "", "p", ""}, "http://h:80#n"},
      {{"", "socks4", "h", 1080, "u", "p", ""}, "socks4://u:p@h:1080"},
      {{"", "https", "h", 443, "u:x", "", "{}"}, "https://u%3Ax@h:443"},
      {{"v6", "ssh", "2001:db8::1", 22, "root", "p@ss:w", R"({"private_key":"PEM"})"},
       "ssh://root:p%40ss%3Aw@[2001:db8::1]:22?wren-options=" + B64URL(R"({"private_key":"PEM"})") + "#v6"},
      {{"名字 🇯🇵", "vless", "2001:db8::1", 443, kUUID, "",
        R"({"flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"sni.example","alpn":["h2","http/1.1"],"utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"PBK","short_id":"ab"}}})"},
       "vless://" + kUUID +
           "@[2001:db8::1]:443?alpn=h2%2Chttp%2F1.1&flow=xtls-rprx-vision&fp=chrome&pbk=PBK&security=reality&sid=ab&"
           "sni=sni.example&type=tcp&wren-options=" +
           B64URL(
               R"({"flow":"xtls-rprx-vision","tls":{"alpn":["h2","http/1.1"],"enabled":true,"reality":{"enabled":true,"public_key":"PBK","short_id":"ab"},"server_name":"sni.example","utls":{"enabled":true,"fingerprint":"chrome"}}})") +
           "#%E5%90%8D%E5%AD%97%20%F0%9F%87%AF%F0%9F%87%B5"},
      {{"t", "trojan", "h", 443, "", "pw", R"({"transport":{"path":"/x"}})"},
       "trojan://pw@h:443?type=tcp&wren-options=" + B64URL(R"({"transport":{"path":"/x"}})") + "#t"},
      {{"t", "trojan", "h", 443, "", "pw",
        R"({"transport":{"type":"ws","path":"/x","headers":{"Host":"cdn"}},"tls":{"enabled":true,"insecure":true}})"},
       "trojan://pw@h:443?host=cdn&insecure=1&path=%2Fx&security=tls&type=ws&wren-options=" +
           B64URL(
               R"({"tls":{"enabled":true,"insecure":true},"transport":{"headers":{"Host":"cdn"},"path":"/x","type":"ws"}})") +
           "#t"},
      {{"g", "vless", "h", 443, kUUID, "", R"({"transport":{"type":"grpc","service_name":"svc","host":["a","b"]}})"},
       "vless://" + kUUID + "@h:443?host=a&serviceName=svc&type=grpc&wren-options=" +
           B64URL(R"({"transport":{"host":["a","b"],"service_name":"svc","type":"grpc"}})") + "#g"},
      {{"s", "shadowsocks", "h", 8388, "", "pw", R"({"method":"2022-blake3-aes-128-gcm"})"},
       "ss://2022-blake3-aes-128-gcm:pw@h:8388?wren-options=" + B64URL(R"({"method":"2022-blake3-aes-128-gcm"})") +
           "#s"},
      {{"s", "shadowsocks", "h", 8388, "", "pw",
        R"({"method":"aes-256-gcm","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=a.b"})"},
       "ss://" + B64URL("aes-256-gcm:pw") + "@h:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da.b&wren-options=" +
           B64URL(R"({"method":"aes-256-gcm","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=a.b"})") + "#s"},
      {{"", "shadowsocks", "h", 1, "", "pw", R"({"method":"none","plugin":"v2ray-plugin"})"},
       "ss://" + B64URL("none:pw") +
           "@h:1?plugin=v2ray-plugin%3B&wren-options=" + B64URL(R"({"method":"none","plugin":"v2ray-plugin"})")},
      {{"st", "shadowtls", "h", 443, "", "a;b=c\\",
        R"({"tls":{"enabled":true,"server_name":"cover.example"},"shadowsocks":{"method":"aes-128-gcm","password":"in"}})"},
       "ss://" + B64URL("aes-128-gcm:in") +
           "@h:443?plugin=shadow-tls%3Bversion%3D3%3Bhost%3Dcover.example%3Bpassword%3Da%5C%3Bb%5C%3Dc%5C%5C&"
           "wren-options=" +
           B64URL(
               R"({"shadowsocks":{"method":"aes-128-gcm","password":"in"},"tls":{"enabled":true,"server_name":"cover.example"}})") +
           "#st"},
      {{"hy", "hysteria2", "h", 443, "", "pw",
        R"({"server_ports":["20000:30000",443],"obfs":{"type":"salamander","password":"op"}})"},
       "hysteria2://pw@h:443?mport=20000%3A30000%2C443&obfs=salamander&obfs-password=op&type=tcp&wren-options=" +
           B64URL(R"({"obfs":{"password":"op","type":"salamander"},"server_ports":["20000:30000",443]})") + "#hy"},
      {{"any", "anytls", "h", 443, "", "pw",
        R"({"idle_session_timeout":"30s","min_idle_session":2,"client_metadata":{"a":1}})"},
       "anytls://pw@h:443?client_metadata=%7B%22a%22%3A1%7D&idle_session_timeout=30s&min_idle_session=2&type=tcp&"
       "wren-options=" +
           B64URL(R"({"client_metadata":{"a":1},"idle_session_timeout":"30s","min_idle_session":2})") + "#any"},
      {{"sn", "snell", "h", 443, "", "psk", R"({"version":4,"obfs_mode":"http","reuse":true})"},
       "snell://psk@h:443?obfs_mode=http&reuse=1&type=tcp&version=4&wren-options=" +
           B64URL(R"({"obfs_mode":"http","reuse":true,"version":4})") + "#sn"},
      {{"", "trojan", "h", 443, "", "", ""}, "trojan://@h:443?type=tcp"},
      // Export never validates and never fails: a host URL syntax refuses stays escaped.
      {{"bad", "socks5", "a{b", 1, "", "", ""}, "socks5://a%7Bb:1#bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareURI(c.node), c.link) << c.node.Protocol << " " << c.node.ConfigJSON;
}

TEST(ShareURITest, VMessJSON) {
  struct Case {
    Node node;
    std::string json;
  } cases[] = {
      {{"vm", "vmess", "2001:db8::1", 443, kUUID, "", ""},
       R"({"add":"2001:db8::1","aid":0,"host":"","id":")" + kUUID +
           R"(","net":"tcp","path":"","port":443,"ps":"vm","scy":"auto","tls":"","v":"2","wren-options":{}})"},
      {{"vm", "vmess", "h", 443, kUUID, "", "{bad"},
       R"({"add":"h","aid":0,"host":"","id":")" + kUUID +
           R"(","net":"tcp","path":"","port":443,"ps":"vm","scy":"auto","tls":"","v":"2","wren-options":null})"},
      {{"vm", "vmess", "h", 443, kUUID, "",
        R"({"alter_id":"4","security":"none","transport":{"type":"ws","path":"/p","headers":{"Host":"cdn"}},"tls":{"enabled":true,"server_name":"s","utls":{"enabled":true}}})"},
       R"({"add":"h","aid":4,"allowInsecure":null,"fp":null,"host":"cdn","id":")" + kUUID +
           R"(","net":"ws","path":"/p","port":443,"ps":"vm","scy":"none","sni":"s","tls":"tls","v":"2","wren-options":{"alter_id":"4","security":"none","tls":{"enabled":true,"server_name":"s","utls":{"enabled":true}},"transport":{"headers":{"Host":"cdn"},"path":"/p","type":"ws"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareURI(c.node), "vmess://" + B64(c.json)) << c.node.ConfigJSON;
}

TEST(ShareURITest, Helpers) {
  EXPECT_EQ(EscapePluginValue(R"(a\b;c=d)"), R"(a\\b\;c\=d)");
  EXPECT_EQ(FormatLine("socks5", "::1", 1080, "u@", "p:"), "socks5://u%40:p%3A@[::1]:1080");
  EXPECT_EQ(FormatLine("http", "h", 80, "", "p"), "http://h:80");
  EXPECT_EQ(FormatLine("http", "h", 80, "u", ""), "http://u@h:80");
}

// Links as other clients write them.
TEST(ParseNodeURLTest, ForeignLinks) {
  const std::string vmess_json =
      R"({"v":"2","ps":"香港 🇭🇰","add":"vm.example","port":"443","id":")" + kUUID +
      R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example","path":"/ray?ed=2048","tls":"tls","sni":"sni.example","alpn":"h2,http/1.1","fp":"chrome","allowInsecure":"1"})";
  struct Case {
    std::string link;
    Node want;
  } cases[] = {
      {"vmess://" + B64(vmess_json),
       {"香港 🇭🇰", "vmess", "vm.example", 443, kUUID, "",
        R"({"alter_id":0,"security":"auto","tls":{"alpn":["h2","http/1.1"],"enabled":true,"insecure":true,"server_name":"sni.example","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"cdn.example"},"max_early_data":2048,"path":"/ray","type":"ws"}})"}},
      {"vmess://" + B64(vmess_json) + "#A+B%20C",
       {"A+B C", "vmess", "vm.example", 443, kUUID, "",
        R"({"alter_id":0,"security":"auto","tls":{"alpn":["h2","http/1.1"],"enabled":true,"insecure":true,"server_name":"sni.example","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"cdn.example"},"max_early_data":2048,"path":"/ray","type":"ws"}})"}},
      {"ss://" + B64URL("chacha20-ietf-poly1305:secret") +
           "@ss.example:8388/?plugin=obfs-local;obfs=http;obfs-host=cdn.example#%E6%97%A5%E6%9C%AC",
       {"日本", "shadowsocks", "ss.example", 8388, "", "secret",
        R"({"method":"chacha20-ietf-poly1305","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=cdn.example"})"}},
      {"ss://" + B64("aes-128-gcm:p@ss@[2001:db8::1]:8388") + "#v6",
       {"v6", "shadowsocks", "2001:db8::1", 8388, "", "p@ss", R"({"method":"aes-128-gcm"})"}},
      {"vless://" + kUUID +
           "@reality.example:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com&fp=chrome&"
           "pbk=PUBKEY&sid=6ba85179&type=tcp&headerType=none#REALITY",
       {"REALITY", "vless", "reality.example", 443, kUUID, "",
        R"({"flow":"xtls-rprx-vision","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"PUBKEY","short_id":"6ba85179"},"server_name":"www.microsoft.com","utls":{"enabled":true,"fingerprint":"chrome"}}})"}},
      {"trojan://pass%23word@trojan.example:8443?allowInsecure=1&peer=peer.example&sni=#Trojan",
       {"Trojan", "trojan", "trojan.example", 8443, "", "pass#word",
        R"({"tls":{"enabled":true,"insecure":true,"server_name":"peer.example"}})"}},
      {"hy2://pw@hy.example?mport=20000-30000,%20443&obfs=salamander&obfs-password=op&insecure=TRUE#%E4%B8%AD",
       {"中", "hysteria2", "hy.example", 443, "", "pw",
        R"({"obfs":{"password":"op","type":"salamander"},"server_ports":["20000:30000","443"],"tls":{"enabled":true,"insecure":true}})"}},
      {"socks://u:p@10.0.0.1:1080", {"", "socks5", "10.0.0.1", 1080, "u", "p", "{}"}},
      {"ssh://h.example?private_key=PEM&host_key=k1&host_key=k2",
       {"", "ssh", "h.example", 22, "root", "", R"({"host_key":["k1","k2"],"private_key":"PEM"})"}},
      {"shadowtls://stls@st.example?version=3&sni=cover.example&ss-method=aes-128-gcm&ss-password=in&uot=1",
       {"", "shadowtls", "st.example", 443, "", "stls",
        R"({"shadowsocks":{"method":"aes-128-gcm","password":"in","udp_over_tcp":{"enabled":true,"version":2}},"tls":{"enabled":true,"server_name":"cover.example"},"version":3})"}},
      {"ss://" + B64URL("aes-128-gcm:in") +
           "@st.example:443?plugin=shadow-tls%3Bhost%3Dcover.example%3Bpassword%3Ds%5C%3Bt",
       {"", "shadowtls", "st.example", 443, "", "s;t",
        R"({"shadowsocks":{"method":"aes-128-gcm","password":"in"},"tls":{"enabled":true,"server_name":"cover.example"},"version":3})"}},
      {"anytls://pw@a.example:443?idle_session_timeout=30s&min_idle_session=%2B2",
       {"", "anytls", "a.example", 443, "", "pw",
        R"({"idle_session_timeout":"30s","min_idle_session":2,"tls":{"enabled":true}})"}},
      {"https://h.example:8443?type=h2&host=x.example&path=/p",
       {"", "https", "h.example", 8443, "", "",
        R"({"tls":{"enabled":true},"transport":{"host":["x.example"],"path":"/p","type":"http"}})"}},
  };
  for (const auto& c : cases) {
    auto node = ParseNodeURL(c.link);
    ASSERT_TRUE(node.has_value()) << c.link << ": " << node.error().message();
    EXPECT_EQ(NodeJSON(*node), NodeJSON(c.want)) << c.link;
  }
}

TEST(ParseNodeURLTest, Refusals) {
  struct Case {
    std::string link, error;
  } cases[] = {
      {"no scheme", "节点链接格式无效"},
      {"vless://" + kUUID + "@", "节点链接格式无效"},
      {"vmess://" + B64("null"), "VMess 链接格式无效"},
      {"vmess://" + B64("null") + "#name", "VMess 链接格式无效"},
      {"vmess://***", "VMess 链接格式无效"},
      {"vmess://" + B64(R"({"add":"h","port":443,"id":"x","net":"quic"})"), "节点使用了首轮尚未支持的传输方式"},
      {"vmess://" + B64(R"({"add":"h","port":443,"id":"x","wren-options":[]})"), "VMess 完整协议参数格式无效"},
      {"ss://***", "Shadowsocks 链接格式无效"},
      {"ss://" + B64("aes-128-gcm:pw"), "Shadowsocks 链接参数无效"},
      {"ss://" + B64("aes-128-gcm@h:1"), "Shadowsocks 链接参数无效"},
      {"ss://h:1#a@b", "Shadowsocks 认证参数无效"},
      {"ss://" + B64URL("aes-128-gcm") + "@h:1", "Shadowsocks 链接参数无效"},
      {"ss://" + B64URL("aes-128-gcm:pw") + "@h", "Shadowsocks 链接参数无效"},
      {"ss://" + B64URL("aes-128-gcm:pw") + "@h:1?plugin=shadow-tls%3B%3D", "ShadowTLS 插件参数无效"},
      {"ss://" + B64URL("aes-128-gcm:pw") + "@h:1?plugin=kcptun",
       "代理节点配置无效: 仅支持内核内置的 Shadowsocks 插件"},
      {"socks://u:p@h:1/", "HTTP/SOCKS 代理链接不能包含路径"},
      {"ssh://h/x", "HTTP/SOCKS 代理链接不能包含路径"},
      {"socks5://:p@h:1", "代理链接的认证用户名不能为空"},
      {"socks4://u:p@h:1", "SOCKS4 链接不支持密码"},
      {"hy2://pw@h?mport=30000-20000", "Hysteria2 端口范围无效"},
      {"hy2://pw@h?mport=1-2-3", "Hysteria2 端口范围无效"},
      {"hy2://pw@h?mport=443,", "Hysteria2 端口范围无效"},
      {"anytls://pw@h?min_idle_session=-1", "AnyTLS 空闲会话数量无效"},
      {"snell://psk@h:1?version=v4", "节点版本无效"},
      {"vless://" + kUUID + "@h?type=quic&wren-options=e30", "节点使用了首轮尚未支持的传输方式"},
      {"trojan://pw@h?wren-options=***", "完整协议参数格式无效"},
      {"trojan://pw@h?wren-options=" + B64URL("null"), "完整协议参数格式无效"},
      {"trojan://pw@h?wren-options=" + B64URL("{\"x\":" + std::string(kMaxOptionsBytes, ' ') + "1}"),
       "完整协议参数格式无效"},
      {"http://h", "port 0 out of range (1-65535)"},
      {"ssh://h", "代理节点配置无效: SSH 需要密码或私钥"},
      {"quic://h:1",
       "unsupported protocol \"quic\": must be one of [http https socks4 socks5 socks5h hysteria2 vless "
       "vmess trojan shadowsocks anytls snell shadowtls ssh]"},
  };
  for (const auto& c : cases) {
    auto node = ParseNodeURL(c.link);
    ASSERT_FALSE(node.has_value()) << c.link;
    EXPECT_EQ(node.error().message(), c.error) << c.link;
  }
}

TEST(ParseNodeURLTest, SameNodeFromEveryShadowsocksForm) {
  const Node want{"n", "shadowsocks", "h.example", 8388, "", "p/w", R"({"method":"aes-128-gcm"})"};
  for (const std::string& link : std::vector<std::string>{
           "ss://" + B64URL("aes-128-gcm:p/w") + "@h.example:8388#n", "ss://YWVzLTEyOC1nY206cC93@h.example:8388#n",
           "ss://" + B64("aes-128-gcm:p/w") + "@h.example:8388#n", "ss://aes-128-gcm:p%2Fw@h.example:8388#n",
           "shadowsocks://" + B64("aes-128-gcm:p/w@h.example:8388") + "#n"}) {
    auto node = ParseNodeURL(link);
    ASSERT_TRUE(node.has_value()) << link << ": " << node.error().message();
    EXPECT_EQ(*node, want) << link;
  }
  auto node = ParseNodeURL("ss://" + B64URL("aes-128-gcm:p") + "@h:1?plugin=obfs-local");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->ConfigJSON, R"({"method":"aes-128-gcm","plugin":"obfs-local","plugin_opts":""})");
}

TEST(ParseNodeURLTest, InternalURL) {
  const Node node{"节点 A", "socks5", "10.0.0.1", 1080, "u", "p", R"({"connect_timeout":"5s"})"};
  auto back = ParseNodeURL(InternalURL(node));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, node);
  // Any letter case of the scheme and of member names; line breaks ignored; unknown members ignored.
  const std::string json = R"({"NAME":"x","Protocol":"socks5","host":"h","port":1,"extra":[1]})";
  const std::string payload = B64URL(json);
  back = ParseNodeURL("WrenProxy://" + payload.substr(0, 10) + "\r\n" + payload.substr(10));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Name, "x");
  EXPECT_EQ(back->Host, "h");
  for (const std::string& bad : std::vector<std::string>{
           InternalURL(node) + "=", std::string("wrenproxy://") + B64("{\"port\":\"1\"}"),
           "wrenproxy://" + B64URL(R"({"protocol":"socks5","host":"h","port":1.5})"), std::string("wrenproxy://a+b")}) {
    auto refused = ParseNodeURL(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error() == ErrInvalidNodeConfig) << bad << ": " << refused.error().message();
  }
  auto invalid = ParseNodeURL("wrenproxy://" + B64URL(R"({"protocol":"trojan","host":"h","port":1})"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "代理节点配置无效: 节点密码不能为空");
}

// What export writes, reading gives back, except the intended losses.
TEST(ParseNodeURLTest, RoundTrips) {
  struct Case {
    Node node;
    Node want;  // the node as read back
  } cases[] = {
      {{"a", "socks5", "h", 1, "u", "p", R"({"tcp_fast_open":true})"},
       {"a", "socks5", "h", 1, "u", "p", R"({"tcp_fast_open":true})"}},
      {{"a", "vless", "h", 1, kUUID, "lost", ""}, {"a", "vless", "h", 1, kUUID, "", "{}"}},
      {{"a", "trojan", "h", 1, "lost", "p", R"({"tls":{"enabled":false}})"},
       {"a", "trojan", "h", 1, "", "p", R"({"tls":{"enabled":false}})"}},
      {{"a", "http", "h", 1, "", "lost", ""}, {"a", "http", "h", 1, "", "", "{}"}},
      {{"a", "ssh", "h", 1, "", "", R"({"private_key":"PEM"})"},
       {"a", "ssh", "h", 1, "root", "", R"({"private_key":"PEM"})"}},
      {{"a", "vmess", "h", 1, kUUID, "", R"({"transport":{"type":"grpc","service_name":"s"}})"},
       {"a", "vmess", "h", 1, kUUID, "", R"({"transport":{"service_name":"s","type":"grpc"}})"}},
      {{"a", "shadowtls", "h", 1, "", "st", R"({"version":2,"shadowsocks":{"method":"none"}})"},
       {"a", "shadowtls", "h", 1, "", "st", R"({"shadowsocks":{"method":"none"},"version":2})"}},
      {{"a", "hysteria2", "h", 1, "", "p", R"({"server_ports":"x"})"},
       {"a", "hysteria2", "h", 1, "", "p", R"({"server_ports":"x"})"}},
      {{"a", "snell", "h", 1, "", "p", R"({"upstreams":[{"name":"u","protocol":"socks5","host":"up","port":2}]})"},
       {"a", "snell", "h", 1, "", "p", R"({"upstreams":[{"host":"up","name":"u","port":2,"protocol":"socks5"}]})"}},
  };
  for (const auto& c : cases) {
    auto back = ParseNodeURL(ShareURI(c.node));
    ASSERT_TRUE(back.has_value()) << ShareURI(c.node) << ": " << back.error().message();
    EXPECT_EQ(*back, c.want) << ShareURI(c.node);
  }
  // Losses that refuse the node instead.
  for (const Node& refused : {Node{"", "socks4", "h", 1, "u", "p", ""},
                              Node{"", "trojan", "h", 1, "", "p", R"({"transport":{"type":"quic"}})"},
                              Node{"", "hysteria2", "h", 1, "", "p", R"({"server_ports":["x"]})"}}) {
    EXPECT_FALSE(ParseNodeURL(ShareURI(refused)).has_value()) << ShareURI(refused);
  }
}

TEST(LinkReadersTest, TransportAndPorts) {
  struct Case {
    std::string type, path, host, service, want;
  } cases[] = {
      {"", "/p", "h", "s", "{}"},
      {"tcp", "/p", "h", "s", "{}"},
      {"ws", "/p?ed=2048", "", "",
       R"({"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"path":"/p","type":"ws"}})"},
      {"ws", "/p?x=2&ed=10&a=1", "h", "",
       R"({"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"h"},"max_early_data":10,"path":"/p?a=1\u0026x=2","type":"ws"}})"},
      {"ws", "/p?ed=0", "", "", R"({"transport":{"path":"/p?ed=0","type":"ws"}})"},
      {"ws", "/p?ed=x", "", "", R"({"transport":{"path":"/p?ed=x","type":"ws"}})"},
      {"h2", "", "h", "", R"({"transport":{"host":["h"],"path":"","type":"http"}})"},
      {"httpupgrade", "/u", "h", "", R"({"transport":{"host":"h","path":"/u","type":"httpupgrade"}})"},
      {"grpc", "/ignored", "", "", R"({"transport":{"service_name":"","type":"grpc"}})"},
  };
  for (const auto& c : cases) {
    Json options = Json::object();
    ASSERT_TRUE(SetNodeTransport(options, c.type, c.path, c.host, c.service).ok());
    EXPECT_EQ(jsonutil::Compact(options), c.want) << c.type << " " << c.path;
  }
  Json options = Json::object();
  EXPECT_EQ(SetNodeTransport(options, "quic", "", "", "").message(), "节点使用了首轮尚未支持的传输方式");

  auto ports = HoppingPorts("20000-30000, 443,1:2");
  ASSERT_TRUE(ports.has_value());
  EXPECT_EQ(*ports, (std::vector<std::string>{"20000:30000", "443", "1:2"}));
  for (std::string_view bad : {"30000-20000", "1-2-3", "0", "65536", "", "a"}) {
    EXPECT_FALSE(HoppingPorts(bad).has_value()) << bad;
  }
  auto decoded = DecodeNodeBase64("YWJj\nZA");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "abcd");
  EXPECT_EQ(DecodeNodeBase64("a b").error().message(), "Base64 内容无效");
}

}  // namespace
}  // namespace wrenmoor::proxy
