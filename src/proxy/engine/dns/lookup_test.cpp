// The engine's name lookup for the servers its outbounds dial: which DNS
// server answers, in which address family order, and how failures read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/sprintf.h"
#include "proxy/engine/engine.h"
#include "proxy/engine/registry.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine {
namespace {

namespace t = engine::testing;

const Registry& Builtins() {
  static const Registry registry = [] {
    Registry r;
    RegisterBuiltins(r);
    return r;
  }();
  return registry;
}

// The addresses, space separated, or "error: " and the message.
std::string Resolve(Engine& engine, const std::string& host, const DomainResolverOptions& resolver) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  Services& services = engine.GetServices();
  bool spawned = engine.Spawn([&services, host, resolver, done]() -> net::Task<void> {
    auto found = co_await services.Lookup(host, resolver);
    std::string text;
    if (!found) {
      text = "error: " + found.error().message();
    } else {
      for (const auto& address : *found) text += (text.empty() ? "" : " ") + address.to_string();
    }
    done->set_value(text);
  });
  if (!spawned) return "error: engine closed";
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "error: no answer in 30 s";
  return answer.get();
}

// A started engine of the options document, or null (a test failure).
std::unique_ptr<Engine> StartDocument(const std::string& document) {
  auto options = ReadOptions(document, Builtins());
  EXPECT_TRUE(options) << options.error().message();
  if (!options) return nullptr;
  auto created = Engine::Create(*options, Builtins(), nullptr);
  EXPECT_TRUE(created) << created.error().message();
  if (!created) return nullptr;
  auto engine = std::move(*created);
  base::Error started = engine->Start();
  EXPECT_FALSE(started) << started.message();
  return started ? nullptr : std::move(engine);
}

class DomainResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bootstrap_.Start({{"both.test", "127.0.0.1"}, {"both.test", "::1"}, {"v4.test", "127.0.0.2"}},
                                 {"nx.test"}, &error))
        << error;
    ASSERT_TRUE(lab_.Start({{"both.test", "127.0.0.3"}, {"both.test", "::3"}}, {}, &error)) << error;
  }

  // An engine whose DNS servers are "bootstrap" and "lab", with the route's
  // default resolver and the DNS strategy given (JSON texts).
  std::unique_ptr<Engine> Start(const std::string& default_resolver, const std::string& dns_strategy) {
    std::string document =
        base::Sprintf(R"({"log":{"disabled":true},"dns":{"strategy":%q,"servers":[)"
                      R"({"type":"udp","tag":"bootstrap","server":"127.0.0.1","server_port":%d},)"
                      R"({"type":"udp","tag":"lab","server":"127.0.0.1","server_port":%d}]},)"
                      R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"default_domain_resolver":%s}})",
                      dns_strategy, bootstrap_.port(), lab_.port(), default_resolver);
    return StartDocument(document);
  }

  t::Dnsmasq bootstrap_;
  t::Dnsmasq lab_;
};

TEST_F(DomainResolver, ServerStrategyAndFailures) {
  struct Case {
    const char* name;
    std::string default_resolver;
    std::string dns_strategy;
    std::string host;
    DomainResolverOptions resolver;
    std::string want;
  };
  const std::string by_bootstrap = R"({"server":"bootstrap","strategy":"prefer_ipv4"})";
  const Case cases[] = {
      {"an IPv4 literal is its own answer", by_bootstrap, "", "192.0.2.1", {}, "192.0.2.1"},
      {"an IPv6 literal is its own answer", by_bootstrap, "", "2001:db8::1", {}, "2001:db8::1"},
      {"the route's default resolver and its strategy", by_bootstrap, "ipv6_only", "both.test", {}, "127.0.0.1 ::1"},
      {"the default resolver without a strategy takes the DNS one",
       R"({"server":"bootstrap"})",
       "prefer_ipv6",
       "both.test",
       {},
       "::1 127.0.0.1"},
      {"a strategy of its own on the default server",
       by_bootstrap,
       "",
       "both.test",
       {"", "prefer_ipv6"},
       "::1 127.0.0.1"},
      {"ipv4_only", by_bootstrap, "", "both.test", {"", "ipv4_only"}, "127.0.0.1"},
      {"ipv6_only", by_bootstrap, "", "both.test", {"", "ipv6_only"}, "::1"},
      {"a server of its own", by_bootstrap, "", "both.test", {"lab", "prefer_ipv4"}, "127.0.0.3 ::3"},
      {"a server of its own without a strategy takes the DNS one",
       by_bootstrap,
       "ipv6_only",
       "both.test",
       {"lab", ""},
       "::3"},
      {"no strategy anywhere prefers IPv4", R"({"server":"bootstrap"})", "", "both.test", {}, "127.0.0.1 ::1"},
      {"preferring the family a name lacks falls back to the other",
       by_bootstrap,
       "",
       "v4.test",
       {"", "prefer_ipv6"},
       "127.0.0.2"},
      {"only the family a name lacks (the test server refuses it)",
       by_bootstrap,
       "",
       "v4.test",
       {"", "ipv6_only"},
       "error: lookup v4.test: refused"},
      {"a name the server does not know", by_bootstrap, "", "nx.test", {}, "error: lookup nx.test: no such host"},
      {"a name only another server knows", by_bootstrap, "", "v4.test", {"lab", ""}, "error: lookup v4.test: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Start(c.default_resolver, c.dns_strategy);
    ASSERT_TRUE(engine);
    EXPECT_EQ(Resolve(*engine, c.host, c.resolver), c.want);
    engine->Close();
  }
}

// A resolver naming a server the document lacks, or an unknown strategy, is
// refused when the options are read.
TEST(DomainResolverOptions, RefusedWhenRead) {
  struct Case {
    std::string outbound_resolver;
    std::string want;
  };
  const Case cases[] = {
      {R"("lab")", R"(outbound "direct": DNS server "lab" not found)"},
      {R"({"server":"lab"})", R"(outbound "direct": DNS server "lab" not found)"},
      {R"({"server":"bootstrap","strategy":"prefer_ipv5"})", R"(unknown strategy "prefer_ipv5")"},
      {"7", "domain_resolver: must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound_resolver);
    std::string document = base::Sprintf(R"({"dns":{"servers":[{"type":"local","tag":"bootstrap"}]},)"
                                         R"("outbounds":[{"type":"direct","tag":"direct","domain_resolver":%s}]})",
                                         c.outbound_resolver);
    auto options = ReadOptions(document, Builtins());
    ASSERT_FALSE(options);
    EXPECT_NE(options.error().message().find(c.want), std::string::npos) << options.error().message();
  }
}

// An engine whose only DNS server is "lab" at `port`, keeping its cache in
// `cache_path` when not empty.
std::unique_ptr<Engine> StartWithCacheFile(std::uint16_t port, const std::string& cache_path) {
  std::string experimental =
      cache_path.empty() ? ""
                         : base::Sprintf(R"(,"experimental":{"cache_file":{"enabled":true,"path":%q}})", cache_path);
  std::string document = base::Sprintf(R"({"log":{"disabled":true},"dns":{"servers":[)"
                                       R"({"type":"udp","tag":"lab","server":"127.0.0.1","server_port":%d}]},)"
                                       R"("outbounds":[{"type":"direct","tag":"direct"}],)"
                                       R"("route":{"default_domain_resolver":{"server":"lab"}}%s})",
                                       port, experimental);
  return StartDocument(document);
}

// The cache file holds the DNS answers the engine took: written while it
// runs and read back at the next start, where the name answers from it
// though its server has changed the answer since; an engine without the
// file asks the server.
TEST(CacheFile, DnsAnswersOutliveTheEngineThatTookThem) {
  t::TempDir dir;
  const std::string cache_path = (dir.path() / "state" / "kernel-cache.db").string();
  const DomainResolverOptions lab_v4{.server = "lab", .strategy = "ipv4_only"};
  std::string error;
  {
    t::Dnsmasq lab;
    lab.SetAnswerTtl(600);
    ASSERT_TRUE(lab.Start({{"kept.test", "127.0.0.7"}}, {}, &error)) << error;
    auto first = StartWithCacheFile(lab.port(), cache_path);
    ASSERT_TRUE(first);
    EXPECT_EQ(Resolve(*first, "kept.test", lab_v4), "127.0.0.7");
    // Written while the engine still runs.
    bool written = false;
    for (int i = 0; i < 100 && !written; ++i) {
      auto text = base::ReadFile(cache_path);
      written = text && text->find("kept.test") != std::string::npos;
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(written);
    first->Close();
  }
  t::Dnsmasq changed;
  changed.SetAnswerTtl(600);
  ASSERT_TRUE(changed.Start({{"kept.test", "127.0.0.8"}}, {}, &error)) << error;
  auto second = StartWithCacheFile(changed.port(), cache_path);
  ASSERT_TRUE(second);
  EXPECT_EQ(Resolve(*second, "kept.test", lab_v4), "127.0.0.7");
  second->Close();
  auto without = StartWithCacheFile(changed.port(), "");
  ASSERT_TRUE(without);
  EXPECT_EQ(Resolve(*without, "kept.test", lab_v4), "127.0.0.8");
}

}  // namespace
}  // namespace wrenmoor::proxy::engine
