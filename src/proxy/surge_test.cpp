/*
 * Tests the handling of Surge text from the bottom up: single lines, recognising content,
 * converting one proxy line to a node, resolving chains of underlying proxies, and collecting
 * policy-path sources. In the table tests, small helpers fold values, warnings and errors into one
 * string, so that a row can expect any of them. Line warnings begin with the line's number in the
 * input, so adding or removing a line in a multi-line body shifts the numbers expected after it.
 */
#include "proxy/surge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "proxy/links.h"
#include "proxy/options.h"
#include "proxy/subscription.h"

namespace wrenmoor::proxy {
namespace {

const std::string kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Prefixing failures with "error: " lets one table hold both values and error messages.
std::string ValueOrError(const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// The rows expect a comment marker to count only at the start of a line or after white space, and
// only outside quotes. That is why "A#1" and "path=a//b" survive whole, and why the escaped quote
// in 'it\'s # b' must not end the quoted part: if it did, the rest would be cut at "#".
TEST(SurgeLineTest, CleanLine) {
  struct Case {
    std::string line, cleaned;
  } cases[] = {
      {"  A = ss, h, 1 # comment", "A = ss, h, 1"},
      {"A = ss, h, 1 ; comment", "A = ss, h, 1"},
      {"A = ss, h, 1 // comment", "A = ss, h, 1"},
      {"A = ss, h, 1\t#c", "A = ss, h, 1"},
      {"# whole line", ""},
      {"A#1 = ss, h, 1", "A#1 = ss, h, 1"},
      {"A = http, h, 80, path=a//b", "A = http, h, 80, path=a//b"},
      {"A = ss, h, 1, x=\"a # b\" # c", "A = ss, h, 1, x=\"a # b\""},
      {"A = ss, h, 1, x='it\\'s # b' ; c", "A = ss, h, 1, x='it\\'s # b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(SurgeCleanLine(c.line), c.cleaned) << c.line;
}

TEST(SurgeLineTest, FieldsAssignmentsAndValues) {
  // Commas split only outside quotes, so the alpn value stays one field. The final ",, " adds two
  // empty fields, making six in all; empty fields are kept, which leaves positions unshifted.
  auto fields = SurgeFields(" ss , h ,1, alpn=\"h2, http/1.1\" ,, ");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (std::vector<std::string_view>{"ss", "h", "1", "alpn=\"h2, http/1.1\"", "", ""}));
  EXPECT_EQ(*SurgeFields(""), std::vector<std::string_view>{""});
  EXPECT_EQ(SurgeFields("a, 'b").error().message(), "Surge 节点参数引号未闭合");

  // The split is at the first "=" outside quotes. The key keeps its quotes, which SurgeValue
  // removes later, and the value keeps the second "=".
  auto assignment = SurgeAssign(" \"a=b\" = c = d ");
  ASSERT_TRUE(assignment.has_value());
  EXPECT_EQ(assignment->key, "\"a=b\"");
  EXPECT_EQ(assignment->value, "c = d");
  EXPECT_FALSE(SurgeAssign("'a=b'").has_value());

  // Quotes count only when the text begins with one: "a'b'" comes back unchanged, while 'a' b
  // fails for what follows the closing quote. Inside quotes a backslash is dropped before a quote
  // or another backslash, but \n stays two characters. Tab and 0x7f are refused as control
  // characters.
  struct Case {
    std::string text, value;
  } cases[] = {
      {" plain ", "plain"},
      {"'quoted value'", "quoted value"},
      {R"("a \"b\" \\ \n")", R"(a "b" \ \n)"},
      {R"('it\'s')", "it's"},
      {"'a' ", "a"},
      {"'a' b", "error: Surge 引号参数格式无效"},
      {"'a", "error: Surge 节点参数引号未闭合"},
      {"'a\tb'", "error: Surge 参数包含控制字符"},
      {"'a\x7f'", "error: Surge 参数包含控制字符"},
      {"a'b'", "a'b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueOrError(SurgeValue(c.text)), c.value) << c.text;
}

// Two shapes count as Surge: text with a proxy or policy-group section, and headerless text with
// lines of a supported type. A header of another kind turns the second shape off, as the [General]
// and [Rule] rows show. YAML-like and JSON lines rule the text out even when an "A = trojan" line
// follows.
TEST(SurgeContentTest, Detection) {
  struct Case {
    std::string text;
    bool surge;
  } cases[] = {
      {"[General]\nloglevel = notify\n[Proxy]\n", true},
      {"[proxy group]\nG = select, policy-path=https://sub.example/a\n", true},
      {"[General]\nA = trojan, h, 443\n", false},
      {"A = trojan, h, 443, password=p\n", true},
      {"# comment\n\nA = Direct\n", true},
      {"- A = trojan, h, 443\n", false},
      {"proxies: x\nA = trojan, h, 443\n", false},
      {"{\"a\": 1}\nA = trojan, h, 443\n", false},
      {"ss://a=b = ss, h, 1\n", false},
      {"A = wireguard, h, 1\n", false},
      {"A = trojan, h, 443\n[Rule]\n", false},
      {"socks5://10.0.0.1:1080\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSurgeNodeContent(c.text), c.surge) << c.text;
}

// Feeds a single line with no external nodes and reports the first thing that applies: the first
// warning, the skipped count, or the first node as JSON. A warning therefore hides a node produced
// beside it.
std::string ConvertOne(std::string_view line) {
  SurgeNodes result = ParseSurgeSubscriptionWithExternalNodes(line, {});
  if (!result.warnings.empty()) return result.warnings[0];
  if (result.nodes.empty()) return "skipped " + std::to_string(result.skipped);
  return NodeJSON(result.nodes[0]);
}

std::string OptionsOf(std::string_view line) {
  SurgeNodes result = ParseSurgeSubscriptionWithExternalNodes(line, {});
  if (!result.warnings.empty()) return result.warnings[0];
  if (result.nodes.empty()) return "skipped";
  return result.nodes[0].ConfigJSON;
}

// A bare direct or reject line is skipped, but extra fields on it give a warning. For http the two
// fields after the port are username and password, so username=x is a repeat and a third
// positional value is refused; the ss row refuses the first one already. Keys are compared without
// regard to case, which makes Password and password a repeat. Ports 0 and 65536 lie just outside
// the range, and the brackets of an IPv6 host are removed.
TEST(SurgeProxyTest, Lines) {
  struct Case {
    std::string line, expected;
  } cases[] = {
      {"D = direct", "skipped 1"},
      {"R = reject, extra", "第 1 行：暂不支持带连接参数的 Surge 内建策略"},
      {"W = wireguard, h, 1", "第 1 行：暂不支持此 Surge 代理协议"},
      {"H = http, h", "第 1 行：Surge 节点缺少服务器或端口"},
      {"H = http, h, 0", "第 1 行：Surge 服务器或端口无效"},
      {"H = http, h, 65536", "第 1 行：Surge 服务器或端口无效"},
      {"H = http, 'h, 80", "第 1 行：Surge 节点参数引号未闭合"},
      {"H = http, h, 8080, u, p",
       R"({"name":"H","protocol":"http","host":"h","port":8080,"username":"u","password":"p","config_json":"{}"})"},
      {"H = http, h, 8080, u, p, username=x", "第 1 行：Surge 认证参数重复"},
      {"H = http, h, 8080, u, p, q", "第 1 行：Surge 位置参数无效，请使用具名连接参数"},
      {"S = ss, h, 8388, x, encrypt-method=aes-128-gcm, password=p", "第 1 行：Surge 位置参数无效，请使用具名连接参数"},
      {"S = socks5, [2001:db8::1], 1080, username=u, password=p, udp-relay=true",
       R"({"name":"S","protocol":"socks5","host":"2001:db8::1","port":1080,"username":"u","password":"p","config_json":"{}"})"},
      {"S = socks5, h, 1080, Password=a, password=b", "第 1 行：Surge 节点参数重复或无效"},
      {"S = socks5, h, 1080, =a", "第 1 行：Surge 节点参数重复或无效"},
      {"'' = socks5, h, 1080", "第 1 行：Surge 节点名称无效"},
      {"no equals sign", "第 1 行：Surge 节点缺少名称或等号"},
      {"\"节点 A\" = trojan, t.example, 443, password=\"p,w\", sni=s.example, skip-cert-verify=true",
       R"({"name":"节点 A","protocol":"trojan","host":"t.example","port":443,"username":"","password":"p,w","config_json":"{\"tls\":{\"enabled\":true,\"insecure\":true,\"server_name\":\"s.example\"}}"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertOne(c.line), c.expected) << c.line;
}

// Snell needs an explicit version, and its absence is reported ahead of the unknown key. VMess
// needs vmess-aead=true, and booleans accept any letter case but not "yes". ws-path is checked
// only when ws=true is given. An unquoted comma in alpn turns "http/1.1" into a positional field,
// which is refused.
TEST(SurgeProxyTest, Parameters) {
  // The UDP default differs by protocol: without udp-relay, the ss and socks5 rows come out with
  // "network":"tcp", while trojan has no such limit until udp-relay=false adds it. In the row with
  // obfs-host=a;b the ";" is escaped, because plugin_opts itself separates options with ";".
  struct Case {
    std::string line, expected;  // expected options, or the warning
  } cases[] = {
      {"N = snell, h, 1, psk=k, version=5", R"({"obfs_host":"","obfs_mode":"","version":4})"},
      {"N = snell, h, 1, psk=k, version=6, obfs=http", "第 1 行：Surge 节点包含暂不支持的连接参数"},
      {"N = snell, h, 1, psk=k, bogus=1", "第 1 行：Surge Snell 节点必须明确指定受支持的版本 4、5 或 6"},
      {"N = snell, h, 1, psk=k, version=x", "第 1 行：Surge 协议版本无效"},
      {"V = vmess, h, 443, username=" + kUUID, "第 1 行：Surge VMess 节点需要明确启用 vmess-aead=true"},
      {"V = vmess, h, 443, username=" + kUUID + ", vmess-aead=TRUE", R"({"alter_id":0,"security":"aes-128-gcm"})"},
      {"V = vmess, h, 443, username=" + kUUID + ", vmess-aead=true, encrypt-method=chacha20-ietf-poly1305",
       R"({"alter_id":0,"security":"chacha20-poly1305"})"},
      {"V = vmess, h, 443, username=" + kUUID + ", vmess-aead=true, tls=yes",
       "第 1 行：Surge 布尔参数必须是 true 或 false"},
      {"V = vmess, h, 443, username=" + kUUID + ", vmess-aead=true, tls=True, sni=s.example",
       R"({"alter_id":0,"security":"aes-128-gcm","tls":{"enabled":true,"insecure":false,"server_name":"s.example"}})"},
      {"T = trojan, h, 443, password=p, alpn=\"h2, http/1.1\"",
       R"({"tls":{"alpn":["h2"," http/1.1"],"enabled":true,"insecure":false}})"},
      {"T = trojan, h, 443, password=p, alpn=h2, http/1.1", "第 1 行：Surge 位置参数无效，请使用具名连接参数"},
      {"T = trojan, h, 443, password=p, sni=off", R"({"tls":{"disable_sni":true,"enabled":true,"insecure":false}})"},
      {"T = trojan, h, 443, password=p, udp-relay=false",
       R"({"network":"tcp","tls":{"enabled":true,"insecure":false}})"},
      {"T = trojan, h, 443, password=p, encrypt-method=x", "第 1 行：Surge 节点包含暂不支持的连接参数"},
      {"T = trojan, h, 443, password=p, ws=true",
       R"({"tls":{"enabled":true,"insecure":false},"transport":{"path":"/","type":"ws"}})"},
      {"T = trojan, h, 443, password=p, ws=true, ws-path=abc", "第 1 行：Surge WebSocket 路径必须以 / 开头"},
      {"T = trojan, h, 443, password=p, ws-path=abc", R"({"tls":{"enabled":true,"insecure":false}})"},
      {"S = ss, h, 8388, encrypt-method=aes-128-gcm, password=p, obfs=tls, obfs-host=a;b",
       R"({"method":"aes-128-gcm","network":"tcp","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=a\\;b"})"},
      {"S = ss, h, 8388, encrypt-method=aes-128-gcm, password=p, obfs=websocket",
       "第 1 行：Surge Shadowsocks 混淆方式无效"},
      {"S = ss, h, 8388, encrypt-method=aes-128-gcm, password=p, udp-relay=true, tfo=true",
       R"({"method":"aes-128-gcm","tcp_fast_open":true})"},
      {"S = socks5, h, 1080, ip-version=v4-only",
       R"({"domain_resolver":{"server":"bootstrap","strategy":"ipv4_only"},"network":"tcp"})"},
      {"S = socks5, h, 1080, ip-version=dual",
       R"({"domain_resolver":{"server":"bootstrap","strategy":""},"network":"tcp"})"},
      {"S = socks5, h, 1080, ip-version=v4", "第 1 行：Surge ip-version 参数无效"},
      {"S = socks5, h, 1080, ip-version=v6-only, underlying-proxy=direct", R"({"network":"tcp"})"},
      {"Y = hysteria2, h, 443, password=p, port-hopping=20000-30000;40000, port-hopping-interval=30, "
       "download-bandwidth=100, obfs=salamander, obfs-password=o",
       R"({"down_mbps":100,"hop_interval":"30s","obfs":{"password":"o","type":"salamander"},"server_ports":["20000:30000","40000"],"tls":{"enabled":true,"insecure":false}})"},
      {"Y = hysteria2, h, 443, password=p, port-hopping=20000-30000, underlying-proxy=X",
       "第 1 行：Surge 跳跃端口不能与前置代理同时使用"},
      {"Y = hysteria2, h, 443, password=p, download-bandwidth=0", "第 1 行：Surge Hysteria2 带宽或跳跃间隔无效"},
      {"A = anytls, h, 443, password=p, test-url=http://www.example.com, no-error-alert=true",
       R"({"tls":{"enabled":true,"insecure":false}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(OptionsOf(c.line), c.expected) << c.line;
  // Support is decided per protocol: vmess carries its UUID in username and snell uses psk, so
  // neither takes a password.
  EXPECT_TRUE(SurgeParameterSupported("vmess", "username"));
  EXPECT_FALSE(SurgeParameterSupported("vmess", "password"));
  EXPECT_FALSE(SurgeParameterSupported("snell", "password"));
  EXPECT_TRUE(SurgeParameterSupported("snell", "tfo"));
  EXPECT_FALSE(SurgeParameterSupported("http", "unknown"));
}

// Lists a node's hops as "host/name", with nothing after the slash for an unnamed hop. No
// upstreams gives an empty list; unreadable options give one "error: " entry, so that a failure is
// not taken for a node without hops.
std::vector<std::string> Upstreams(const Node& node) {
  std::vector<std::string> out;
  auto options = Options(node);
  if (!options) return {"error: " + options.error().message()};
  if (auto* upstreams = Member(*options, "upstreams")) {
    for (const auto& hop : *upstreams)
      out.push_back(hop["host"].get<std::string>() + "/" + hop["name"].get<std::string>());
  }
  return out;
}

TEST(SurgeChainTest, UnderlyingProxies) {
  std::string text = "[General]\nloglevel = notify\n[Proxy]\n";
  text += "A = socks5, a.example, 1080, underlying-proxy=B\n";
  text += "B = socks5, b.example, 1080, underlying-proxy=C\n";
  text += "C = socks5, c.example, 1080, underlying-proxy=DiReCt\n";
  text += "Self = socks5, self.example, 1080, underlying-proxy=Self\n";
  text += "Missing = socks5, m.example, 1080, underlying-proxy=Group\n";
  text += "Rej = reject\n";
  text += "ToReject = socks5, r.example, 1080, underlying-proxy=Rej\n";
  text += "Dir = direct\n";
  text += "ToDirect = socks5, d.example, 1080, underlying-proxy=Dir\n";
  // L1 leads through L2 and so on to L9, nine nodes in a row. L1 would need 9 hops and is refused;
  // L2 has 7 upstreams and itself, exactly the 8 allowed.
  for (int i = 1; i <= 9; ++i) {
    text += "L" + std::to_string(i) + " = socks5, l" + std::to_string(i) + ".example, 1080";
    if (i < 9) text += ", underlying-proxy=L" + std::to_string(i + 1);
    text += "\n";
  }
  text += "Ext = socks5, e.example, 1080, underlying-proxy=External\n";
  text += "Hidden = socks5, local.example, 1080\n";
  text += "ToHidden = socks5, th.example, 1080, underlying-proxy=Hidden\n";
  text += "ToTwin = socks5, tt.example, 1080, underlying-proxy=Twin\n";
  text += "Bad line\n";
  text += "Dup = socks5, x.example, 1\nDup = socks5, y.example, 1\n";
  text += "[Proxy Group]\nG = select, A, B\n";
  // Each external name tests one rule: External is found because no local line has that name,
  // Hidden gives way to the local line of the same name, and Twin cannot be resolved because two
  // nodes share it.
  const std::vector<Node> external = {
      {"External", "socks5", "ext.example", 1080, "", "", ""},
      {"Hidden", "socks5", "hidden.example", 1080, "", "", ""},
      {"Twin", "socks5", "twin1.example", 1080, "", "", ""},
      {"Twin", "socks5", "twin2.example", 1080, "", "", ""},
  };
  auto parsed = ParseSubscriptionWithExternalNodes(text, external);
  ASSERT_TRUE(parsed.error.ok()) << parsed.error.message();
  const SubscriptionContent& c = *parsed.content;
  EXPECT_EQ(c.Format, "surge");
  EXPECT_EQ(c.Skipped, 2);
  std::map<std::string, std::vector<std::string>> chains;
  for (const Node& node : c.Nodes) chains[node.Name] = Upstreams(node);
  // The hop farthest from A comes first: A goes through B and B through C, so C is listed before
  // B.
  EXPECT_EQ(chains["A"], (std::vector<std::string>{"c.example/", "b.example/"}));
  EXPECT_EQ(chains["C"], std::vector<std::string>{});
  EXPECT_EQ(chains["ToDirect"], std::vector<std::string>{});
  EXPECT_EQ(chains["L2"].size(), 7u);
  EXPECT_EQ(chains["Ext"], std::vector<std::string>{"ext.example/"});
  EXPECT_EQ(chains["ToHidden"], std::vector<std::string>{"local.example/"});
  // Uses contains rather than [], because [] would insert an empty entry for a missing name.
  EXPECT_FALSE(chains.contains("L1"));
  EXPECT_EQ(c.Warnings, (std::vector<std::string>{
                            "第 26 行：Surge 节点缺少名称或等号",
                            "第 7 行：Surge 前置代理存在循环引用",
                            "第 8 行：Surge 前置代理不存在或引用了暂不支持的策略组",
                            "第 10 行：Surge 前置代理不可用",
                            "第 13 行：Surge 代理链不能超过 8 跳",
                            "第 25 行：Surge 外部前置代理名称重复",
                            "第 27 行：Surge 节点名称重复",
                            "第 28 行：Surge 节点名称重复",
                        }));
}

TEST(SurgeChainTest, ReadingModes) {
  // A policy-group section without a proxy section reads no line.
  SurgeNodes groups = ParseSurgeSubscriptionWithExternalNodes(
      "[Proxy Group]\nG = select, policy-path=https://sub.example/a\nA = socks5, h, 1080\n", {});
  EXPECT_TRUE(groups.nodes.empty());
  EXPECT_TRUE(groups.warnings.empty());
  // Only lines inside [Proxy] sections are read.
  SurgeNodes sections = ParseSurgeSubscriptionWithExternalNodes(
      "A = socks5, a, 1080\n[proxy]\nB = socks5, b, 1080\n[Rule]\nC = socks5, c, 1080\n[Proxy]\nD = socks5, d, 1\n",
      {});
  // The lowercase [proxy] opens a section as well, and the section may occur twice, so B and D
  // stay. A stands before any header and C under [Rule], so both are dropped.
  ASSERT_EQ(sections.nodes.size(), 2u);
  EXPECT_EQ(sections.nodes[0].Name, "B");
  EXPECT_EQ(sections.nodes[1].Name, "D");
}

TEST(SurgePolicySourcesTest, Sources) {
  const std::string body =
      "[General]\nloglevel = notify\n"
      "[Proxy Group]\n"
      "HK = select, policy-path=https://sub.example/hk\n"
      "JP = url-test, policy-path=HTTP://Sub.Example:8443/jp?token=a, update-interval=90\n"
      "Again = select, policy-path=https://sub.example/hk, update-interval=0\n"
      "Zero = select, policy-path=https://sub.example/zero, update-interval=0\n"
      "Day = select, policy-path=https://sub.example/day, update-interval=86400\n"
      "Two = select, policy-path=\"https://a.example/x, https://b.example/y\"\n"
      "Bare = select, https://c.example/z, policy-path=https://d.example/w\n"
      "Ftp = select, policy-path=ftp://e.example/x\n"
      "User = select, policy-path=https://u:p@e.example/x\n"
      "Space = select, policy-path=\"https://e.example/a b\"\n"
      "Port = select, policy-path=https://e.example:0/x\n"
      "Big = select, policy-path=https://e.example/big, update-interval=2592001\n"
      "Neg = select, policy-path=https://e.example/neg, update-interval=-1\n"
      "Rep = select, policy-path=https://e.example/1, policy-path=https://e.example/2\n"
      "'Tab\tName' = select, policy-path=https://e.example/tab\n" +
      std::string(161, 'n') + " = select, policy-path=https://e.example/long\n" +
      "'Quoted Name' = select, policy-path=https://e.example/quoted\n"
      "NoPath = select, A, B\n"
      "[Rule]\nOut = select, policy-path=https://e.example/out\n";
  auto result = ParseSurgePolicySources(body);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::vector<std::string> sources;
  for (const auto& s : result->sources)
    sources.push_back(s.Name + " " + s.URL + " " + std::to_string(s.RefreshIntervalMinutes));
  // HK keeps the default of 1440 minutes: Again repeats the URL with interval 0, but the first
  // group to name a URL wins. JP's 90 seconds round up to 2 minutes.
  EXPECT_EQ(sources, (std::vector<std::string>{
                         "HK https://sub.example/hk 1440",
                         "JP http://Sub.Example:8443/jp?token=a 2",
                         "Zero https://sub.example/zero 0",
                         "Day https://sub.example/day 1440",
                         "Quoted Name https://e.example/quoted 1440",
                     }));
  // Again, NoPath and Out are absent: a repeated URL, a group without policy-path and a line under
  // [Rule] are passed over, not reported.
  EXPECT_EQ(result->warnings, (std::vector<std::string>{
                                  "第 9 行：Surge 策略组每项仅支持一个订阅链接",
                                  "第 10 行：Surge 策略组每项仅支持一个订阅链接",
                                  "第 11 行：Surge policy-path 必须是有效的 HTTP 或 HTTPS 订阅链接",
                                  "第 12 行：Surge policy-path 必须是有效的 HTTP 或 HTTPS 订阅链接",
                                  "第 13 行：Surge policy-path 必须是有效的 HTTP 或 HTTPS 订阅链接",
                                  "第 14 行：Surge policy-path 必须是有效的 HTTP 或 HTTPS 订阅链接",
                                  "第 15 行：Surge update-interval 应为 0 到 2592000 秒",
                                  "第 16 行：Surge update-interval 应为 0 到 2592000 秒",
                                  "第 17 行：Surge 策略组订阅参数重复",
                                  "第 18 行：Surge 策略组订阅名称无效",
                                  "第 19 行：Surge 策略组订阅名称无效",
                              }));

  // Bare group lines, Base64, and text that is neither.
  const std::string bare = "HK = select, policy-path=https://sub.example/hk\n";
  for (const std::string& text : {bare, base::EncodeBase64(bare, base::Base64Alphabet::kStandard, true)}) {
    auto sources_of = ParseSurgePolicySources(text);
    ASSERT_TRUE(sources_of.has_value());
    ASSERT_EQ(sources_of->sources.size(), 1u) << text;
  }
  // Any header rules out the bare form, and [General] opens no group section, so the same line now
  // yields nothing.
  auto none = ParseSurgePolicySources("[General]\n" + bare);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->sources.empty());
  none = ParseSurgePolicySources("not surge at all!");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->sources.empty() && none->warnings.empty());

  std::string many = "[Proxy Group]\n";
  for (int i = 0; i < 100; ++i)
    many += "G" + std::to_string(i) + " = select, policy-path=https://s.example/" + std::to_string(i) + "\n";
  auto hundred = ParseSurgePolicySources(many);
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->sources.size(), 100u);
  // The 101st distinct URL fails the whole call instead of adding a warning, so no partial list
  // comes back.
  many += "G100 = select, policy-path=https://s.example/100\n";
  auto too_many = ParseSurgePolicySources(many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "Surge 配置最多支持 100 个订阅链接");

  // Spaces are enough, because the size is checked before the content is looked at.
  std::string huge(kMaxSubscriptionBytes + 1, ' ');
  EXPECT_EQ(ParseSurgePolicySources(huge).error().message(), "订阅内容超过 8 MB");
}

}  // namespace
}  // namespace wrenmoor::proxy
