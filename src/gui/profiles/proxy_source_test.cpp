// Which network a profile uses and what is known of it: inline proxies,
// saved proxies, unknown references and the direct network.
#include "gui/profiles/proxy_source.h"

#include <gtest/gtest.h>

#include "gui/profiles/testing/page_fixture.h"
#include "services/network_service.h"

namespace wrenmoor::gui::profiles {
namespace {

db::Profile WithInline(std::string json, std::string family = "larkspire") {
  db::Profile p{.id = "p", .kernel_family = std::move(family)};
  p.proxy = db::ProxyEndpoint{{std::move(json)}};
  return p;
}

TEST(ProxySourceTest, InlineProxies) {
  struct Case {
    const char* what;
    db::Profile profile;
    InlineProxy want;
  } cases[] = {
      {"socks5",
       WithInline(R"({"scheme":"SOCKS5","host":" 10.0.0.1 ","port":1080})"),
       {.scheme = "socks5", .endpoint = "10.0.0.1:1080", .ok = true}},
      {"direct in any case", WithInline(R"({"scheme":"Direct","host":"10.0.0.1","port":1080})"), {}},
      {"noproxy", WithInline(R"({"scheme":"NOPROXY"})"), {}},
      {"no kernel family", WithInline(R"({"scheme":"socks5","host":"10.0.0.1","port":1080})", ""), {}},
      {"blank host",
       WithInline(R"({"scheme":"http","host":"  ","port":8080})"),
       {.scheme = "http", .endpoint = "", .ok = true}},
      {"no port",
       WithInline(R"({"scheme":"http","host":"a.example","port":0})"),
       {.scheme = "http", .endpoint = "", .ok = true}},
  };
  for (const auto& c : cases) {
    const InlineProxy got = CustomLarkProxy(c.profile);
    EXPECT_EQ(got.ok, c.want.ok) << c.what;
    EXPECT_EQ(got.scheme, c.want.scheme) << c.what;
    EXPECT_EQ(got.endpoint, c.want.endpoint) << c.what;
  }
  // A saved proxy reference wins over the inline one.
  db::Profile saved = WithInline(R"({"scheme":"socks5","host":"10.0.0.1","port":1080})");
  saved.proxy_id = "x";
  EXPECT_FALSE(CustomLarkProxy(saved).ok);
  EXPECT_TRUE(ProfileHasProxy(saved));
  saved.proxy_id = "";
  EXPECT_TRUE(CustomLarkProxy(saved).ok) << "an empty reference is none";
  db::Profile chained{.kernel_family = "larkspire"};
  EXPECT_FALSE(ProfileHasProxy(chained));
  chained.kernel_settings.json = R"({"proxy_chain":[{"scheme":"socks5","host":"127.0.0.1","port":9}]})";
  EXPECT_TRUE(ProfileHasProxy(chained));
}

class ProxySourcePageTest : public testing::PageFixture {};

TEST_F(ProxySourcePageTest, ResultsOfSavedInlineAndDirectNetworks) {
  auto proxy = proxy_service_->CreateProxy(
      db::Proxy{.Name = "Frankfurt", .Protocol = "socks5", .Host = "fra.example.test", .Port = 1080});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  const db::Profile saved = Create("saved", [&](db::Profile& p) { p.proxy_id = proxy->ID; });
  const db::Profile gone = Create("gone");
  const db::Profile own = Create("inline", [](db::Profile& p) {
    p.proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"127.0.0.1","port":9})"}};
  });
  const db::Profile direct = Create("direct");
  LoadPage();
  page_->Find(gone.id)->proxy_id = "deleted";
  proxy_tests_[proxy->ID] = ProxyTestResult{.ip = "203.0.113.9", .country = "DE"};
  services::NetworkCheckResult network;
  network.CurrentIP = "198.51.100.7";
  network.CurrentIPLatencyMs = 42;
  network.Geo = services::CurrentIPGeo{.CountryCode = "NL", .Country = "Netherlands", .City = "Amsterdam"};

  ProxySource s = ProfileProxySource(*page_, *page_->Find(saved.id), &network);
  ASSERT_NE(s.proxy, nullptr);
  EXPECT_EQ(s.proxy->Name, "Frankfurt");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->ip, "203.0.113.9");

  // A reference to a proxy that no longer exists shows the machine's network.
  for (const db::Profile* p : {&gone, &direct}) {
    s = ProfileProxySource(*page_, *page_->Find(p->id), &network);
    EXPECT_EQ(s.proxy, nullptr) << p->name;
    ASSERT_TRUE(s.result) << p->name;
    EXPECT_EQ(s.result->ip, "198.51.100.7");
    EXPECT_EQ(s.result->latency, 42);
    EXPECT_EQ(s.result->country, "NL");
    EXPECT_EQ(s.result->city, "Amsterdam");
    EXPECT_FALSE(s.result->latitude) << "coordinates only when one is not zero";
  }

  // An inline check counts only while the inline proxy is unchanged.
  s = ProfileProxySource(*page_, *page_->Find(own.id), &network);
  EXPECT_TRUE(s.inline_proxy.ok);
  EXPECT_FALSE(s.result);
  page_->inline_checks[own.id] =
      InlineProxyCheck{.signature = InlineSignature(*page_->Find(own.id)), .result = {.ip = "192.0.2.1"}};
  ASSERT_TRUE(ProfileProxyResult(*page_, *page_->Find(own.id)));
  EXPECT_EQ(ProfileProxyResult(*page_, *page_->Find(own.id))->ip, "192.0.2.1");
  page_->Find(own.id)->proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"127.0.0.1","port":10})"}};
  EXPECT_FALSE(ProfileProxyResult(*page_, *page_->Find(own.id)));
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
