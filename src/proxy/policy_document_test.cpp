// The options documents of runtimes under each kind of network policy,
// held against golden texts.
#include <gtest/gtest.h>

#include "jsonutil/json.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/runtime.h"

namespace wrenmoor::proxy {
namespace {

Node Socks5(std::uint16_t port) { return Node{"", "socks5", "127.0.0.1", port, "", "", ""}; }

NetworkPolicy Policy(std::string mode, std::string address, std::string strategy) {
  NetworkPolicy policy;
  policy.Settings.DNSMode = std::move(mode);
  policy.Settings.DNSAddress = std::move(address);
  policy.Settings.DNSStrategy = std::move(strategy);
  policy.Settings.AdBlockURL = "https://filters.example/list.txt";
  return policy;
}

class NoDomains final : public engine::RuleSetMatcher {
 public:
  bool MatchDomain(std::string_view) const override { return false; }
};

struct GoldenCase {
  std::string name;
  std::vector<Node> nodes;
  NetworkPolicy policy;
  std::string golden = "";  // JSON; "$DIR" stands for the test directory
};

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(PolicyDocument, Goldens) {
  engine::testing::TempDir dir;
  SetRuleSetLoader([](const engine::RuleSetOptions&) -> base::Result<std::shared_ptr<const engine::RuleSetMatcher>> {
    return std::shared_ptr<const engine::RuleSetMatcher>(std::make_shared<NoDomains>());
  });
  std::vector<GoldenCase> cases;
  {
    GoldenCase c{"system, a chain, prefer_ipv4: no resolve rule", {Socks5(1080)}, Policy("system", "", "prefer_ipv4")};
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "bootstrap",
    "servers": [
      {"tag":"bootstrap","type":"local"}
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1080,
      "tag": "upstream-0",
      "type": "socks",
      "username": "",
      "version": "5"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "upstream-0",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{"system, a chain, ipv4_only: resolve by bootstrap", {Socks5(1080)}, Policy("system", "", "ipv4_only")};
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "bootstrap",
    "servers": [
      {"tag":"bootstrap","type":"local"}
    ],
    "strategy": "ipv4_only"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1080,
      "tag": "upstream-0",
      "type": "socks",
      "username": "",
      "version": "5"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "upstream-0",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53},
      {"action":"resolve","domain_regex":".+","inbound":"browser","server":"bootstrap","strategy":"ipv4_only"}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{"system, no chain, prefer_ipv6, udp bootstrap, cache", {}, Policy("system", "", "prefer_ipv6")};
    c.policy.Settings.DNSBootstrap = "udp://192.0.2.1:5353";
    c.policy.Settings.DNSCache = true;
    c.golden = R"json(
{
  "dns": {
    "disable_cache": false,
    "final": "bootstrap",
    "servers": [
      {"server":"192.0.2.1","server_port":5353,"tag":"bootstrap","type":"udp"}
    ],
    "strategy": "prefer_ipv6"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "direct",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53},
      {"action":"resolve","domain_regex":".+","inbound":"browser","server":"bootstrap","strategy":"prefer_ipv6"}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{"udp through two hops", {Socks5(1080), Socks5(1081)}, Policy("udp", "192.0.2.53", "prefer_ipv4")};
    c.policy.Settings.DNSProxy = true;
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "browser-dns",
    "servers": [
      {"tag":"bootstrap","type":"local"},
      {"detour":"upstream-1","domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"192.0.2.53","server_port":53,"tag":"browser-dns","type":"udp"}
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1080,
      "tag": "upstream-0",
      "type": "socks",
      "username": "",
      "version": "5"
    },
    {
      "detour": "upstream-0",
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1081,
      "tag": "upstream-1",
      "type": "socks",
      "username": "",
      "version": "5"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "upstream-1",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53},
      {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv4"}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{"udp with dns_proxy and no chain", {}, Policy("udp", "udp://192.0.2.53:5353", "prefer_ipv4")};
    c.policy.Settings.DNSProxy = true;
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "browser-dns",
    "servers": [
      {"tag":"bootstrap","type":"local"},
      {"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"192.0.2.53","server_port":5353,"tag":"browser-dns","type":"udp"}
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "direct",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53},
      {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv4"}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{"tcp beside the chain", {Socks5(1080)}, Policy("tcp", "[2001:db8::1]", "ipv6_only")};
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "browser-dns",
    "servers": [
      {"tag":"bootstrap","type":"local"},
      {"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"2001:db8::1","server_port":53,"tag":"browser-dns","type":"tcp"}
    ],
    "strategy": "ipv6_only"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1080,
      "tag": "upstream-0",
      "type": "socks",
      "username": "",
      "version": "5"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "upstream-0",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53},
      {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"ipv6_only"}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{"tls through the chain", {Socks5(1080)}, Policy("tls", "dns.example", "prefer_ipv6")};
    c.policy.Settings.DNSProxy = true;
    c.policy.Settings.DNSBootstrap = "192.0.2.1";
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "browser-dns",
    "servers": [
      {"server":"192.0.2.1","server_port":53,"tag":"bootstrap","type":"udp"},
      {"detour":"upstream-0","domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"dns.example","server_port":853,"tag":"browser-dns","tls":{"enabled":true},"type":"tls"}
    ],
    "strategy": "prefer_ipv6"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1080,
      "tag": "upstream-0",
      "type": "socks",
      "username": "",
      "version": "5"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "upstream-0",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53},
      {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv6"}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{
        "https with path and query", {Socks5(1080)}, Policy("https", "https://dns.example/resolve?a=1", "prefer_ipv4")};
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "browser-dns",
    "servers": [
      {"tag":"bootstrap","type":"local"},
      {"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"path":"/resolve?a=1","server":"dns.example","server_port":443,"tag":"browser-dns","tls":{"enabled":true},"type":"https"}
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1080,
      "tag": "upstream-0",
      "type": "socks",
      "username": "",
      "version": "5"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "upstream-0",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53},
      {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv4"}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{"ad-blocking", {Socks5(1080)}, Policy("https", "dns.example", "prefer_ipv4")};
    c.policy.Settings.AdBlockEnabled = true;
    c.policy.RuleSetPath = "/rules/adguard.srs";
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "browser-dns",
    "rules": [
      {"action":"reject","no_drop":true,"rule_set":"adguard-dns"}
    ],
    "servers": [
      {"tag":"bootstrap","type":"local"},
      {"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"path":"/dns-query","server":"dns.example","server_port":443,"tag":"browser-dns","tls":{"enabled":true},"type":"https"}
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": true
  },
  "outbounds": [
    {
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1080,
      "tag": "upstream-0",
      "type": "socks",
      "username": "",
      "version": "5"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "upstream-0",
    "rule_set": [
      {"format":"binary","path":"/rules/adguard.srs","tag":"adguard-dns","type":"local"}
    ],
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53},
      {"action":"sniff","inbound":"browser","network":"tcp","port":[80,443],"sniffer":["http","tls"],"timeout":"300ms"},
      {"action":"reject","inbound":"browser","no_drop":true,"rule_set":"adguard-dns"},
      {"action":"resolve","domain_regex":".+","inbound":"browser","server":"browser-dns","strategy":"prefer_ipv4"}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  {
    GoldenCase c{"engine log", {Socks5(1080)}, Policy("system", "", "prefer_ipv4")};
    c.policy.KernelLogPath = (dir.path() / "logs" / "kernel.log").string();
    c.golden = R"json(
{
  "dns": {
    "disable_cache": true,
    "final": "bootstrap",
    "servers": [
      {"tag":"bootstrap","type":"local"}
    ],
    "strategy": "prefer_ipv4"
  },
  "experimental": {
    "cache_file": {
      "enabled": true,
      "path": "$DIR/logs/kernel-cache.db"
    }
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 0,
      "tag": "browser",
      "type": "mixed"
    }
  ],
  "log": {
    "disabled": false,
    "level": "warn",
    "output": "/dev/null",
    "timestamp": true
  },
  "outbounds": [
    {
      "password": "",
      "server": "127.0.0.1",
      "server_port": 1080,
      "tag": "upstream-0",
      "type": "socks",
      "username": "",
      "version": "5"
    }
  ],
  "route": {
    "auto_detect_interface": false,
    "default_domain_resolver": {
      "server": "bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "upstream-0",
    "rules": [
      {"action":"hijack-dns","inbound":"browser","port":53}
    ]
  }
}
)json";
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkPolicy* policies[] = {&c.policy};
    auto runtime = Runtime::New(c.nodes, "127.0.0.1:0", policies);
    ASSERT_TRUE(runtime) << runtime.error().message();
    std::string golden = Replace(c.golden, "$DIR", dir.path().string());
    auto expected = jsonutil::Parse(golden);
    ASSERT_TRUE(expected) << expected.error().message();
    EXPECT_EQ((*runtime)->DocumentJSON(), *jsonutil::Marshal(*expected));
  }
  SetRuleSetLoader({});
}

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
  EXPECT_EQ((*plain)->DocumentJSON(),
            R"({"dns":{"servers":[{"tag":"bootstrap","type":"local"}]},"log":{"disabled":true},)"
            R"("outbounds":[{"tag":"direct","type":"direct"}],"route":{"auto_detect_interface":false,)"
            R"("default_domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"final":"direct"}})");
}

}  // namespace
}  // namespace wrenmoor::proxy
