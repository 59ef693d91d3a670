// The options documents of runtimes under each kind of network policy,
// held against golden texts.
#include <gtest/gtest.h>

#include "jsonutil/json.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/runtime.h"

namespace wrenmoor::proxy {
namespace {

// One local SOCKS5 hop with the name and credential strings left empty. The port is what tells
// hops apart, as in the two-hop case with 1080 and 1081.
Node Socks5(std::uint16_t port) { return Node{"", "socks5", "127.0.0.1", port, "", "", ""}; }

// Sets the mode, address and strategy that vary between cases; the switches keep their defaults
// until the caller changes them. The list URL is filled in even with blocking off, so a URL by
// itself must neither add rules to a document nor make up for a missing rule set file.
NetworkPolicy Policy(std::string mode, std::string address, std::string strategy) {
  NetworkPolicy policy;
  policy.Settings.DNSMode = std::move(mode);
  policy.Settings.DNSAddress = std::move(address);
  policy.Settings.DNSStrategy = std::move(strategy);
  policy.Settings.AdBlockURL = "https://filters.example/list.txt";
  return policy;
}

// Matches no domain. The loader below returns it for whatever rule set it is asked for, so
// "/rules/adguard.srs" need not exist on disk for the ad-blocking case to build a runtime.
class NoDomains final : public engine::RuleSetMatcher {
 public:
  bool MatchDomain(std::string_view) const override { return false; }
};

// A policy and what it sets over the document of the same chain without
// one (a JSON merge patch); "$DIR" stands for the test directory.
struct GoldenCase {
  // Shown through SCOPED_TRACE when a check fails. The cases use designated initializers, which
  // C++ requires in declaration order, so a new field has to stand here in the place where the
  // cases will name it.
  std::string name;
  std::vector<Node> nodes;
  std::string mode;
  // May be a bare host or a URL. The goldens fix what is filled in when parts are missing: port 53
  // for udp and tcp, 853 for tls, 443 for https, and the path "/dns-query". Brackets around an
  // IPv6 address are dropped in the "server" value.
  std::string address = "";
  std::string strategy;
  // Adds a "detour" to the last hop of the chain: "upstream-0" with one node, "upstream-1" with
  // two. Without a chain there is no hop to name, so the golden has no "detour" even though this
  // is true.
  bool dns_proxy = false;
  // Appears inverted in the document: true gives "disable_cache":false.
  bool cache = false;
  std::string bootstrap = "";
  std::string ad_block_rule_set = "";  // ad-blocking on with this rule set
  // Empty leaves the log as in the plain document. Otherwise the engine's cache file is expected
  // in the same directory as this path, and the log output itself goes to /dev/null.
  std::string kernel_log = "";
  // A merge patch replaces arrays whole, so "servers" and "rules" must be listed in full and in
  // order, including the bootstrap entry that the plain document already has.
  std::string golden;
};

// Searches on from the end of the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty, since an empty one matches at each
// position and the loop would not end.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Builds two runtimes per case from the same nodes and listen address, one with the policy and one
// without. The plain document, patched with the golden, must then equal the policy's document, so
// a golden states just the difference a policy makes.
TEST(PolicyDocument, Goldens) {
  engine::testing::TempDir dir;
  // Ignores the options and succeeds with a matcher. The explicit shared_ptr conversion gives the
  // exact pointer type that the Result holds.
  SetRuleSetLoader([](const engine::RuleSetOptions&) -> base::Result<std::shared_ptr<const engine::RuleSetMatcher>> {
    return std::shared_ptr<const engine::RuleSetMatcher>(std::make_shared<NoDomains>());
  });
  // The first two cases differ in strategy alone. With a chain, system mode and prefer_ipv4, the
  // route rules stay empty and names go down the chain unresolved; ipv4_only adds the hijack and
  // resolve rules, because the family must be picked before the connection leaves. In the
  // ad-blocking case the order of rules matters: sniffing finds the host name, reject tests it,
  // and resolve comes last.
  const GoldenCase cases[] = {
      {.name = "system, a chain, prefer_ipv4: names and DNS queries travel the chain",
       .nodes = {Socks5(1080)},
       .mode = "system",
       .strategy = "prefer_ipv4",
       .bootstrap = "192.0.2.1",
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"prefer_ipv4",
  "servers":[
     {"server":"192.0.2.1","server_port":53,"tag":"bootstrap","type":"udp"},
     {"tag":"browser-dns","type":"local"}
   ]},
 "route":{"rules":[]}}
)json"},
      {.name = "system, a chain, ipv4_only: resolved by the system, not the bootstrap",
       .nodes = {Socks5(1080)},
       .mode = "system",
       .strategy = "ipv4_only",
       .bootstrap = "192.0.2.1",
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"ipv4_only",
  "servers":[
     {"server":"192.0.2.1","server_port":53,"tag":"bootstrap","type":"udp"},
     {"tag":"browser-dns","type":"local"}
   ]},
 "route":{"rules":[
     {"action":"hijack-dns","inbound":"browser","port":53},
     {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"ipv4_only"}
   ]}}
)json"},
      {.name = "system, no chain, prefer_ipv6, udp bootstrap, cache: resolved by the system",
       .nodes = {},
       .mode = "system",
       .strategy = "prefer_ipv6",
       .cache = true,
       .bootstrap = "udp://192.0.2.1:5353",
       .golden = R"json(
{"dns":{"disable_cache":false,"final":"browser-dns","strategy":"prefer_ipv6",
  "servers":[
     {"server":"192.0.2.1","server_port":5353,"tag":"bootstrap","type":"udp"},
     {"tag":"browser-dns","type":"local"}
   ]},
 "route":{"rules":[
     {"action":"hijack-dns","inbound":"browser","port":53},
     {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv6"}
   ]}}
)json"},
      {.name = "udp through two hops",
       .nodes = {Socks5(1080), Socks5(1081)},
       .mode = "udp",
       .address = "192.0.2.53",
       .strategy = "prefer_ipv4",
       .dns_proxy = true,
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"prefer_ipv4",
  "servers":[
     {"tag":"bootstrap","type":"local"},
     {"detour":"upstream-1","domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"192.0.2.53","server_port":53,"tag":"browser-dns","type":"udp"}
   ]},
 "route":{"rules":[
     {"action":"hijack-dns","inbound":"browser","port":53},
     {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv4"}
   ]}}
)json"},
      {.name = "udp with dns_proxy and no chain",
       .nodes = {},
       .mode = "udp",
       .address = "udp://192.0.2.53:5353",
       .strategy = "prefer_ipv4",
       .dns_proxy = true,
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"prefer_ipv4",
  "servers":[
     {"tag":"bootstrap","type":"local"},
     {"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"192.0.2.53","server_port":5353,"tag":"browser-dns","type":"udp"}
   ]},
 "route":{"rules":[
     {"action":"hijack-dns","inbound":"browser","port":53},
     {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv4"}
   ]}}
)json"},
      {.name = "tcp beside the chain",
       .nodes = {Socks5(1080)},
       .mode = "tcp",
       .address = "[2001:db8::1]",
       .strategy = "ipv6_only",
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"ipv6_only",
  "servers":[
     {"tag":"bootstrap","type":"local"},
     {"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"2001:db8::1","server_port":53,"tag":"browser-dns","type":"tcp"}
   ]},
 "route":{"rules":[
     {"action":"hijack-dns","inbound":"browser","port":53},
     {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"ipv6_only"}
   ]}}
)json"},
      {.name = "tls through the chain",
       .nodes = {Socks5(1080)},
       .mode = "tls",
       .address = "dns.example",
       .strategy = "prefer_ipv6",
       .dns_proxy = true,
       .bootstrap = "192.0.2.1",
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"prefer_ipv6",
  "servers":[
     {"server":"192.0.2.1","server_port":53,"tag":"bootstrap","type":"udp"},
     {"detour":"upstream-0","domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"dns.example","server_port":853,"tag":"browser-dns","tls":{"enabled":true},"type":"tls"}
   ]},
 "route":{"rules":[
     {"action":"hijack-dns","inbound":"browser","port":53},
     {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv6"}
   ]}}
)json"},
      {.name = "https with path and query",
       .nodes = {Socks5(1080)},
       .mode = "https",
       .address = "https://dns.example/resolve?a=1",
       .strategy = "prefer_ipv4",
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"prefer_ipv4",
  "servers":[
     {"tag":"bootstrap","type":"local"},
     {"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"path":"/resolve?a=1","server":"dns.example","server_port":443,"tag":"browser-dns","tls":{"enabled":true},"type":"https"}
   ]},
 "route":{"rules":[
     {"action":"hijack-dns","inbound":"browser","port":53},
     {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv4"}
   ]}}
)json"},
      {.name = "ad-blocking",
       .nodes = {Socks5(1080)},
       .mode = "https",
       .address = "dns.example",
       .strategy = "prefer_ipv4",
       .ad_block_rule_set = "/rules/adguard.srs",
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"prefer_ipv4",
  "rules":[{"action":"reject","no_drop":true,"rule_set":"adguard-dns"}],
  "servers":[
     {"tag":"bootstrap","type":"local"},
     {"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"path":"/dns-query","server":"dns.example","server_port":443,"tag":"browser-dns","tls":{"enabled":true},"type":"https"}
   ]},
 "route":{"rules":[
     {"action":"hijack-dns","inbound":"browser","port":53},
     {"action":"sniff","inbound":"browser","network":"tcp","port":[80,443],"sniffer":["http","tls"],"timeout":"300ms"},
     {"action":"reject","inbound":"browser","no_drop":true,"rule_set":"adguard-dns"},
     {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv4"}
   ],
  "rule_set":[
     {"format":"binary","path":"/rules/adguard.srs","tag":"adguard-dns","type":"local"}
   ]}}
)json"},
      {.name = "engine log",
       .nodes = {Socks5(1080)},
       .mode = "system",
       .strategy = "prefer_ipv4",
       .kernel_log = "$DIR/logs/kernel.log",
       .golden = R"json(
{"dns":{"disable_cache":true,"final":"browser-dns","strategy":"prefer_ipv4",
  "servers":[{"tag":"bootstrap","type":"local"},{"tag":"browser-dns","type":"local"}]},
 "route":{"rules":[]},
 "log":{"disabled":false,"level":"warn","output":"/dev/null","timestamp":true},
 "experimental":{"cache_file":{"enabled":true,"path":"$DIR/logs/kernel-cache.db"}}}
)json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkPolicy policy = Policy(c.mode, c.address, c.strategy);
    policy.Settings.DNSProxy = c.dns_proxy;
    policy.Settings.DNSCache = c.cache;
    policy.Settings.DNSBootstrap = c.bootstrap;
    // Blocking is switched on by the presence of a rule set path, so a case here cannot ask for
    // blocking without one; the second test covers that.
    policy.Settings.AdBlockEnabled = !c.ad_block_rule_set.empty();
    policy.RuleSetPath = c.ad_block_rule_set;
    policy.KernelLogPath = Replace(c.kernel_log, "$DIR", dir.path().string());
    const NetworkPolicy* policies[] = {&policy};
    auto runtime = Runtime::New(c.nodes, "127.0.0.1:0", policies);
    ASSERT_TRUE(runtime) << runtime.error().message();
    // A list holding one null pointer stands for no policy, with the list kept at the same length
    // as above.
    const NetworkPolicy* none[] = {nullptr};
    auto plain = Runtime::New(c.nodes, "127.0.0.1:0", none);
    ASSERT_TRUE(plain) << plain.error().message();
    auto expected = jsonutil::Parse((*plain)->DocumentJSON());
    auto patch = jsonutil::Parse(Replace(c.golden, "$DIR", dir.path().string()));
    // The message is evaluated just on failure. If the golden parsed, the error must be in the
    // plain document; otherwise the golden's own error is shown.
    ASSERT_TRUE(expected && patch) << (patch ? expected.error() : patch.error()).message();
    expected->merge_patch(*patch);
    // Compares text, not trees. Parsing and marshalling remove the golden's line breaks and
    // spacing, so goldens can be laid out freely, but array order still counts.
    EXPECT_EQ((*runtime)->DocumentJSON(), *jsonutil::Marshal(*expected));
  }
  // Replaces the loader with an empty one, so that NoDomains does not serve tests that run later
  // in the same process.
  SetRuleSetLoader({});
}

// Ad-blocking with an empty RuleSetPath must fail with the sentence that tells the user to update
// the rules. The second half fixes the complete document for no nodes, no policy and no listen
// address.
TEST(PolicyDocument, AdBlockingWithoutRuleSetFailsBeforeTheEngine) {
  NetworkPolicy policy = Policy("system", "", "prefer_ipv4");
  policy.Settings.AdBlockEnabled = true;
  const NetworkPolicy* policies[] = {&policy};
  auto runtime = Runtime::New({}, "127.0.0.1:0", policies);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().message(), "广告过滤规则未下载，请先在代理设置中更新规则");
  const NetworkPolicy* none[] = {nullptr};
  auto plain = Runtime::New({}, "", none);
  ASSERT_TRUE(plain) << plain.error().message();
  // The whole text is compared, key order included. With an empty listen address there is no
  // "inbounds" key, and with no nodes the final outbound is "direct".
  EXPECT_EQ((*plain)->DocumentJSON(),
            R"({"dns":{"servers":[{"tag":"bootstrap","type":"local"}]},"log":{"disabled":true},)"
            R"("outbounds":[{"tag":"direct","type":"direct"}],"route":{"auto_detect_interface":false,)"
            R"("default_domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"final":"direct"}})");
}

}  // namespace
}  // namespace wrenmoor::proxy
