/*
 * Feeds whole subscription bodies through the parser and checks the format label, nodes, warnings,
 * skip count and error text that come back. Most cases go in through the Parse helper and compare
 * nodes as their JSON text, so a change in any stored option shows up as a difference. The tests
 * cover the body limits and format detection first, then link lists, Base64 and Surge keys, and
 * last the engine's JSON with its resolvers and ShadowTLS pairs. Tables of cases tell an expected
 * node from an expected warning by the first character of the expected text.
 */
#include "proxy/subscription.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/sprintf.h"
#include "proxy/links.h"
#include "proxy/options.h"

namespace wrenmoor::proxy {
namespace {

const std::string kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Leaves the external nodes empty by default, since no case here relies on policy-path sources.
ParsedSubscription Parse(std::string_view body, const std::vector<Node>& external = {}) {
  return ParseSubscriptionWithExternalNodes(body, external);
}

std::string ErrorText(const ParsedSubscription& parsed) { return parsed.error.ok() ? "" : parsed.error.message(); }

// Turns nodes into text so that a failed comparison prints the complete nodes.
std::vector<std::string> NodeTexts(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& node : nodes) out.push_back(NodeJSON(node));
  return out;
}

// Ends each piece with CRLF, the last one included: 100 characters at width 76 give lines of 76
// and 24. The width must be above 0, or the loop would not advance.
std::string Wrapped(std::string_view text, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out += "\r\n";
  }
  return out;
}

// The one error that comes together with content, so tests expecting it also look at the content.
const char kNoNode[] = "订阅中没有可解析的代理节点，原有列表未变更";

TEST(SubscriptionTest, SizeLimitCountsTheBodyBeforeAnything) {
  std::string body = "socks5://10.0.0.1:1080#a\n";
  // Padding with spaces brings the body to exactly 8388608 bytes without adding a node.
  body.resize(kMaxSubscriptionBytes, ' ');
  auto parsed = Parse(body);
  ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
  EXPECT_EQ(parsed.content->Nodes.size(), 1u);
  // One more space crosses the limit, although trimming would have removed it; this pins the check
  // to the raw size.
  body.push_back(' ');
  parsed = Parse(body);
  EXPECT_FALSE(parsed.content.has_value());
  EXPECT_EQ(ErrorText(parsed), "订阅内容超过 8 MB");
}

// Neither body shows a plain format, so both go through Base64 decoding, which accepts the empty
// text. The link reader then finds no line, hence content without nodes instead of an unrecognised
// format.
TEST(SubscriptionTest, EmptyBodyIsEmptyBase64) {
  for (std::string_view body : {"", " \r\n\t "}) {
    auto parsed = Parse(body);
    ASSERT_TRUE(parsed.content.has_value());
    EXPECT_EQ(parsed.content->Format, "base64");
    EXPECT_TRUE(parsed.content->Nodes.empty());
    EXPECT_EQ(ErrorText(parsed), kNoNode);
  }
}

TEST(SubscriptionTest, UnrecognisedFormatNamesTheEngine) {
  // The exclamation mark belongs to neither Base64 alphabet, so decoding fails once the spaces are
  // gone.
  auto parsed = Parse("this is not a subscription!");
  EXPECT_FALSE(parsed.content.has_value());
  // The engine name is spelled out here and not taken from the constant, so renaming the engine
  // fails this test.
  EXPECT_EQ(ErrorText(parsed), "无法识别订阅格式，请使用节点链接、Base64、Clash YAML、Surge 或 wrenproxy JSON");
  EXPECT_EQ(kEngineName, "wrenproxy");
}

TEST(SubscriptionTest, ByteOrderMarkBeforeALink) {
  // The escape ends before the link because "s" is no hexadecimal digit; a body starting with a to
  // f or a digit would be drawn into the last escape.
  auto parsed = Parse("\xEF\xBB\xBFsocks5://10.0.0.1:1080#a");
  ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
  EXPECT_EQ(parsed.content->Format, "uri");
  EXPECT_EQ(
      NodeTexts(parsed.content->Nodes),
      std::vector<std::string>{
          R"({"name":"a","protocol":"socks5","host":"10.0.0.1","port":1080,"username":"","password":"","config_json":"{}"})"});
}

// Comments and blank lines use up numbers as well, so the bad link on the fifth line must be
// reported as item 5 although it is only the second link.
TEST(SubscriptionTest, LinkListNumbersEveryLine) {
  const std::string body =
      "# provider comment\r\n"
      "\r\n"
      "// another comment\r\n"
      "trojan://pw@a.example:443#one\r\n"
      "bogus://x\r\n"
      "trojan://pw@a.example:443#same-node-other-name\r\n"
      "socks5://10.0.0.1:1080\r\n"
      "socks5://[2001:db8::1]:1080\r\n"
      "socks5://10.0.0.2:1080#剩余流量：12.5 GB\r\n";
  auto parsed = Parse(body);
  ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
  const SubscriptionContent& c = *parsed.content;
  EXPECT_EQ(c.Format, "uri");
  ASSERT_EQ(c.Warnings.size(), 1u);
  EXPECT_TRUE(c.Warnings[0].starts_with("第 5 项：")) << c.Warnings[0];
  ASSERT_EQ(c.Nodes.size(), 3u);
  EXPECT_EQ(c.Nodes[0].Name, "one");
  // Nodes without a fragment are named after protocol and endpoint, with brackets around an IPv6
  // address.
  EXPECT_EQ(c.Nodes[1].Name, "socks5 10.0.0.1:1080");
  EXPECT_EQ(c.Nodes[2].Name, "socks5 [2001:db8::1]:1080");
  EXPECT_EQ(c.Skipped, 2);  // the duplicate and the metadata node
  // The three usable nodes and the duplicate; the account entry is missing here too.
  EXPECT_EQ(c.ReferenceNodes.size(), 4u);
}

// The text "proxies:" anywhere in the body outranks links, even inside another word group or a
// quoted value. The first two bodies then fail as YAML; the third is valid YAML but has no list of
// that name at its top level.
TEST(SubscriptionTest, ProxiesLineInALinkListReadsAsYAML) {
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"socks5://10.0.0.1:1080\nproxies: [\n", "订阅 YAML 格式无效"},
           {"socks5://10.0.0.1:1080\nnote: proxies: here\n", "订阅 YAML 格式无效"},
           {"note: 'proxies: here'\nsocks: socks5://10.0.0.1:1080\n", "Clash 订阅不包含 proxies 节点列表"},
       }) {
    auto parsed = Parse(body);
    EXPECT_FALSE(parsed.content.has_value()) << body;
    EXPECT_EQ(ErrorText(parsed), message) << body;
  }
}

TEST(SubscriptionTest, Base64LayerDecodesEveryAlphabetAndWrapping) {
  const std::string links = "trojan://pw@a.example:443?sni=s.example#节点 ✈\nsocks5://u:p@10.0.0.1:1080#b\n";
  // Reading the plain list first gives the reference: the encoded forms may differ from it in the
  // format label but not in the nodes.
  const std::vector<std::string> expected = NodeTexts(Parse(links).content->Nodes);
  ASSERT_EQ(expected.size(), 2u);
  for (auto [alphabet, padded] :
       {std::pair{base::Base64Alphabet::kStandard, true}, std::pair{base::Base64Alphabet::kStandard, false},
        std::pair{base::Base64Alphabet::kURLSafe, true}, std::pair{base::Base64Alphabet::kURLSafe, false}}) {
    // The byte order mark is inside the encoding, so it must be removed after decoding as well.
    // Lines of 76 characters with CRLF check that white space is stripped before decoding.
    const std::string body = Wrapped(base::EncodeBase64("\xEF\xBB\xBF" + links, alphabet, padded), 76);
    auto parsed = Parse(body);
    ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
    EXPECT_EQ(parsed.content->Format, "base64");
    EXPECT_EQ(NodeTexts(parsed.content->Nodes), expected);
  }
  // The decoded text names its own format.
  const std::string clash = "proxies:\n  - {name: c, type: socks5, server: 10.0.0.1, port: 1080}\n";
  // For these three bodies the label of the inner format replaces "base64", which remains only for
  // link lists.
  auto parsed = Parse(base::EncodeBase64(clash, base::Base64Alphabet::kStandard, true));
  ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
  EXPECT_EQ(parsed.content->Format, "clash");
  parsed =
      Parse(base::EncodeBase64(R"({"outbounds":[{"type":"socks","tag":"s","server":"10.0.0.1","server_port":1080}]})",
                               base::Base64Alphabet::kStandard, true));
  ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
  EXPECT_EQ(parsed.content->Format, "wrenproxy");
  parsed = Parse(base::EncodeBase64("A = socks5, 10.0.0.1, 1080\n", base::Base64Alphabet::kStandard, true));
  ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
  EXPECT_EQ(parsed.content->Format, "surge");
}

TEST(SubscriptionTest, NodeKeyCountsTheNameOnlyForSurge) {
  const Node node{"a", "socks5", "10.0.0.1", 1080, "", "", ""};
  Node renamed = node;
  renamed.Name = "b";
  SubscriptionContent content;
  EXPECT_EQ(content.NodeKey(node), Key(node));
  EXPECT_EQ(content.NodeKey(node), content.NodeKey(renamed));
  content.Format = "surge";
  EXPECT_NE(content.NodeKey(node), content.NodeKey(renamed));
  // The explicit length of 8 is needed because the literal contains NULs: five letters of "surge",
  // a NUL, "a" and a NUL. Without it the string would stop after "surge".
  EXPECT_EQ(content.NodeKey(node), base::Sha256Hex(std::string("surge\0a\0", 8) + Key(node)));

  auto parsed = Parse(
      "[Proxy]\nA = socks5, 10.0.0.1, 1080\nB = socks5, 10.0.0.1, 1080\n剩余流量：1 GB = socks5, 10.0.0.1, 1080\n");
  ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
  // All three lines share one endpoint, yet none is dropped: the name is part of a Surge key, and
  // account names are not filtered in this format.
  EXPECT_EQ(parsed.content->Nodes.size(), 3u);
  EXPECT_EQ(parsed.content->Skipped, 0);
}

// One document with every kind of entry. Items 1 to 5 are groups and built-ins, items 6 and 7 form
// a ShadowTLS pair listed with the Shadowsocks half first, and item 8 is a ShadowTLS outbound
// standing alone. The SSH entry's resolver "1" means the untagged second DNS server, by its
// position.
TEST(SubscriptionTest, EngineJSON) {
  const std::string body = R"({
    "dns": {"servers": [{"tag": "local", "type": "udp", "server": "192.0.2.53"}, {"type": "udp", "server": "192.0.2.54"}]},
    "route": {"default_domain_resolver": "local"},
    "outbounds": [
      {"type": "selector", "tag": "select", "outbounds": ["ss-stls", "plain"]},
      {"type": "urltest", "tag": "auto", "outbounds": ["plain"]},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"},
      {"type": "dns", "tag": "dns-out"},
      {"type": "shadowsocks", "tag": "ss-stls", "detour": "stls", "method": "2022-blake3-aes-128-gcm",
       "password": "c3HgAJoyb7jywGNus1N6JU==", "network": "tcp"},
      {"type": "shadowtls", "tag": "stls", "server": "stls.example", "server_port": 443, "version": 3,
       "password": "stls-pw", "tls": {"enabled": true, "server_name": "www.example.com"}},
      {"type": "shadowtls", "tag": "lonely", "server": "lonely.example", "server_port": 443, "version": 3,
       "password": "pw", "tls": {"enabled": true}, "shadowsocks": {"method": "aes-128-gcm", "password": "inner"}},
      {"type": "socks", "tag": "plain", "server": "10.0.0.1", "server_port": 1080, "version": "4"},
      {"type": "ssh", "tag": "jump", "server": "ssh.example", "password": "pw", "domain_resolver": {"server": "1", "strategy": "ipv4_only"}},
      "not an object",
      {"type": "socks", "tag": "chained", "server": "10.0.0.3", "server_port": 1080, "detour": "plain"}
    ]})";
  auto parsed = Parse(body);
  ASSERT_TRUE(parsed.error.ok()) << ErrorText(parsed);
  const SubscriptionContent& c = *parsed.content;
  EXPECT_EQ(c.Format, "wrenproxy");
  // The groups and built-ins are passed over without being counted, and so is the ShadowTLS half
  // of the pair.
  EXPECT_EQ(c.Skipped, 0);
  // The pair yields one node with the Shadowsocks name and the ShadowTLS endpoint. Entries without
  // a resolver of their own carry the document's default, already pointed at the bootstrap server.
  EXPECT_EQ(
      NodeTexts(c.Nodes),
      (std::vector<std::string>{
          R"({"name":"ss-stls","protocol":"shadowtls","host":"stls.example","port":443,"username":"","password":"stls-pw","config_json":"{\"domain_resolver\":{\"server\":\"bootstrap\"},\"shadowsocks\":{\"method\":\"2022-blake3-aes-128-gcm\",\"password\":\"c3NrZXlzc2tleXNza2V5MQ==\"},\"tls\":{\"enabled\":true,\"server_name\":\"www.example.com\"},\"version\":3}"})",
          R"({"name":"lonely","protocol":"shadowtls","host":"lonely.example","port":443,"username":"","password":"pw","config_json":"{\"domain_resolver\":{\"server\":\"bootstrap\"},\"shadowsocks\":{\"method\":\"aes-128-gcm\",\"password\":\"inner\"},\"tls\":{\"enabled\":true},\"version\":3}"})",
          R"({"name":"plain","protocol":"socks4","host":"10.0.0.1","port":1080,"username":"","password":"","config_json":"{\"domain_resolver\":{\"server\":\"bootstrap\"},\"version\":\"4\"}"})",
          R"({"name":"jump","protocol":"ssh","host":"ssh.example","port":22,"username":"root","password":"pw","config_json":"{\"domain_resolver\":{\"server\":\"bootstrap\",\"strategy\":\"ipv4_only\"}}"})",
      }));
  ASSERT_EQ(c.Warnings.size(), 2u);
  EXPECT_EQ(c.Warnings[0], "第 11 项不是节点对象");
  // Its detour leads to a SOCKS outbound, so no merging takes place and the member stays among the
  // options, with which the node is refused. Only the start of the message is compared.
  EXPECT_TRUE(c.Warnings[1].starts_with("第 12 项：代理节点配置无效")) << c.Warnings[1];
}

// Faults of the document itself leave no content at all. In the last case both entries are
// built-ins that would never become nodes, but the duplicate tag is found before types are looked
// at.
TEST(SubscriptionTest, EngineJSONDocumentRefusals) {
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"{", "订阅 JSON 格式无效"},
           {"{} trailing", "订阅 JSON 格式无效"},
           {R"({"outbounds": {}})", "订阅 JSON 不包含 outbounds 节点列表"},
           {R"({"outbound": []})", "订阅 JSON 不包含 outbounds 节点列表"},
           {R"({"outbounds": [{"tag": "a", "type": "direct"}, {"tag": "a", "type": "block"}]})",
            "订阅 JSON 包含重复的 outbound tag"},
       }) {
    auto parsed = Parse(body);
    EXPECT_FALSE(parsed.content.has_value()) << body;
    EXPECT_EQ(ErrorText(parsed), message) << body;
  }
  // Groups and built-ins alone are a valid document: there is content with no warnings, and only
  // the lack of nodes is reported.
  auto parsed = Parse(
      R"({"outbounds": [{"type":"selector","tag":"s"},{"type":"urltest"},{"type":"direct"},{"type":"block"},{"type":"dns"}]})");
  ASSERT_TRUE(parsed.content.has_value());
  EXPECT_TRUE(parsed.content->Warnings.empty());
  EXPECT_EQ(parsed.content->Skipped, 0);
  EXPECT_EQ(ErrorText(parsed), kNoNode);
}

TEST(SubscriptionTest, EngineOutboundResolvers) {
  const std::string servers_one = R"({"tag":"local"})";
  // Each case describes one document with a single outbound. The first three texts are raw JSON
  // fragments, and an empty route or resolver leaves that member out, which is not the same as the
  // resolver "" in one of the cases: that one is present but still falls back to the default.
  struct Case {
    std::string servers;
    std::string route;
    std::string resolver;  // the outbound's "domain_resolver" member, or empty
    std::string expected;  // the node's domain_resolver, or the warning's message
  } cases[] = {
      {servers_one, "", R"("local")", R"({"server":"bootstrap"})"},
      {servers_one + "," + servers_one, "", R"("local")", "订阅 DNS 解析器引用了重复的服务器标签"},
      {"", "", R"("local")", "订阅 DNS 解析器引用了不存在的服务器标签"},
      {"", "", R"("bootstrap")", R"({"server":"bootstrap"})"},
      {R"({"type":"udp"})", "", R"({"server":"0","strategy":"prefer_ipv6"})",
       R"({"server":"bootstrap","strategy":"prefer_ipv6"})"},
      {servers_one, R"("missing")", "", "订阅 DNS 解析器引用了不存在的服务器标签"},
      {servers_one, R"({"server":"local","strategy":"ipv6_only"})", "",
       R"({"server":"bootstrap","strategy":"ipv6_only"})"},
      {servers_one, R"("local")", R"("")", R"({"server":"bootstrap"})"},
      {"", "", "5", "订阅 DNS 解析器参数格式无效"},
      {"", "", R"({"strategy":"ipv4_only"})", "订阅 DNS 解析器缺少有效的服务器标签"},
      {servers_one, "", R"({"server":"local","detour":"x"})", "代理节点配置无效"},
  };
  for (const Case& c : cases) {
    std::string body = R"({"dns":{"servers":[)" + c.servers + "]}";
    if (!c.route.empty()) body += R"(,"route":{"default_domain_resolver":)" + c.route + "}";
    body += R"(,"outbounds":[{"type":"http","tag":"h","server":"10.0.0.1","server_port":8080)";
    if (!c.resolver.empty()) body += R"(,"domain_resolver":)" + c.resolver;
    body += "}]}";
    auto parsed = Parse(body);
    ASSERT_TRUE(parsed.content.has_value()) << body;
    // A leading brace marks an expected resolver object; anything else is the message of the
    // single expected warning.
    if (c.expected.starts_with("{")) {
      ASSERT_EQ(parsed.content->Nodes.size(), 1u) << body << " " << ErrorText(parsed);
      // Reads the options back from the stored node, so the check covers what was kept and not
      // merely what was normalised.
      auto options = Options(parsed.content->Nodes[0]);
      ASSERT_TRUE(options.has_value());
      EXPECT_EQ(jsonutil::Compact((*options)["domain_resolver"]), c.expected) << body;
    } else {
      ASSERT_EQ(parsed.content->Warnings.size(), 1u) << body;
      EXPECT_TRUE(parsed.content->Warnings[0].starts_with("第 1 项：" + c.expected)) << parsed.content->Warnings[0];
    }
  }
}

TEST(SubscriptionTest, EngineOutboundConversions) {
  // An expectation that begins with a quote is a fragment of the first node's JSON; other texts
  // are complete warning messages. Quotes inside config_json appear escaped because it is itself a
  // JSON string within the node's JSON.
  struct Case {
    std::string outbound;
    std::string expected;  // node JSON or the warning's message
  } cases[] = {
      {R"({"type":"socks","tag":"a","server":"h","server_port":1,"version":4})", R"("protocol":"socks4")"},
      {R"({"type":"socks","tag":"a","server":"h","server_port":1,"version":"4"})", R"("protocol":"socks4")"},
      {R"({"type":"socks","tag":"a","server":"h","server_port":1,"version":"4a"})", R"("protocol":"socks5")"},
      {R"({"type":"socks","tag":"a","server":"h","server_port":1,"version":5})", R"("protocol":"socks5")"},
      {R"({"type":"ssh","tag":"a","server":"h","password":"p"})", R"("port":22,"username":"root")"},
      {R"({"type":"ssh","tag":"a","server":"h","server_port":2222,"user":"admin","password":"p"})",
       R"("port":2222,"username":"admin","password":"p")"},
      {R"({"type":"vless","tag":"a","server":"h","server_port":443,"uuid":")" + kUUID + R"(","username":"x"})",
       R"("username":")" + kUUID + R"(")"},
      {R"({"type":"shadowsocks","tag":"ss","detour":"t","method":"aes-128-gcm","password":"p","network":"udp"})",
       "ShadowTLS 内层 network 仅支持 tcp，UDP 请配置 UDP over TCP"},
      {R"({"type":"shadowsocks","tag":"ss","detour":"t","method":"aes-128-gcm","password":"p","multiplex":{}})",
       "ShadowTLS 内层包含未支持的 Shadowsocks 参数"},
      {R"({"type":"shadowsocks","tag":"ss","detour":"t","method":"aes-128-gcm","password":"p","udp_over_tcp":{"enabled":true}})",
       R"("config_json":"{\"shadowsocks\":{\"method\":\"aes-128-gcm\",\"password\":\"p\",\"udp_over_tcp\":{\"enabled\":true}},\"tls\":{\"enabled\":true},\"version\":3}")"},
  };
  for (const Case& c : cases) {
    // Every body ends with the same ShadowTLS outbound. The Shadowsocks cases detour through it,
    // so it gives no node of its own; in the other cases it follows as a second node, which is why
    // only the first is examined.
    const std::string body =
        R"({"outbounds":[)" + c.outbound +
        R"(,{"type":"shadowtls","tag":"t","server":"s.example","server_port":443,"version":3,"password":"tp","tls":{"enabled":true}}]})";
    auto parsed = Parse(body);
    ASSERT_TRUE(parsed.content.has_value()) << body;
    const SubscriptionContent& content = *parsed.content;
    if (c.expected.starts_with("\"")) {
      ASSERT_FALSE(content.Nodes.empty()) << body << " " << (content.Warnings.empty() ? "" : content.Warnings[0]);
      EXPECT_NE(NodeJSON(content.Nodes[0]).find(c.expected), std::string::npos) << NodeJSON(content.Nodes[0]);
    } else {
      ASSERT_FALSE(content.Warnings.empty()) << body;
      // The outbound under test is the first item. When it is refused the ShadowTLS outbound still
      // counts as paired, so the content has no nodes but holds this warning.
      EXPECT_EQ(content.Warnings[0], "第 1 项：" + c.expected);
    }
  }
}

}  // namespace
}  // namespace wrenmoor::proxy
