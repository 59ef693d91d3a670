/*
 * Tests the record side of the proxy service on a database in a temporary directory, with a
 * browser service whose runtime is a fake. Rows are created through the service, and raw SQL sets
 * up states that its record methods do not offer, such as a subscription source or finished test
 * results. The checks then look at the returned error, the stored rows and the number of change
 * events. Creating a proxy also raises that number, so tests with several rows compare it with a
 * count taken just before the step under test.
 */
#include "services/proxy_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "appevents/events.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/network_probe.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

using testing::FakeRuntime;

// Builds the database first, the browser service on it, and last the service under test, which
// keeps a reference to the one and a raw pointer to the other.
class ProxyServiceTest : public ::testing::Test {
 protected:
  ProxyServiceTest() {
    auto opened = db::DB::Open(data_);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    // The fake runtime is shared with the browser service, so a test can mark a profile as running
    // from outside.
    browser_ = std::make_unique<BrowserService>(*db_, data_, BrowserService::Options{.runtime = runtime_});
    service_ = std::make_unique<ProxyService>(*db_, data_, browser_.get());
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any&) {
      if (name == appevents::kProxiesChanged) ++events_;
    });
  }
  // The order matters: the event callback captures this and goes first, then the service, then the
  // browser service it points to, and the database they both use is closed last.
  ~ProxyServiceTest() override {
    unsubscribe_();
    service_.reset();
    browser_.reset();
    (void)db_->Close();
  }

  // Goes through CreateProxy, so each call adds one event. A failure is recorded without stopping
  // the test, and an empty record is returned.
  db::Proxy Saved(const std::string& name, const std::string& upstream = "", std::int64_t port = 1080) {
    db::Proxy p;
    p.Name = name;
    p.Protocol = "socks5";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.UpstreamProxyID = upstream;
    auto created = service_->CreateProxy(p);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created.value_or(db::Proxy{});
  }
  db::Proxy Stored(const std::string& id) {
    auto p = service_->GetProxy(id);
    EXPECT_TRUE(p.has_value() && p->has_value());
    return p.has_value() && p->has_value() ? **p : db::Proxy{};
  }
  // Writes through the database layer, which leaves the proxy event count alone; the id is read
  // from p after the insert.
  std::string Profile(const std::string& proxy_id) {
    db::Profile p;
    p.name = "p";
    p.kernel_family = "larkspire";
    p.proxy_id = proxy_id;
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p.id;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }
  // Plants a finished test result without any network access. The values must agree with those
  // Tested looks for.
  void MarkTested(const std::string& id) {
    Exec(
        "UPDATE proxies SET last_status='ok', latency_ms=42, download_mbps=3.5, geo_ip='81.2.69.160', "
        "geo_country_code='GB' WHERE id='" +
        id + "'");
  }
  static bool Tested(const db::Proxy& p) { return p.LastStatus == "ok" && p.LatencyMs == 42 && p.GeoIP != ""; }

  // Declared before data_, which is built from it, and destroyed after the members below, so the
  // directory outlives the database.
  base::testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::unique_ptr<BrowserService> browser_;
  std::unique_ptr<ProxyService> service_;
  std::function<void()> unsubscribe_;
  std::atomic<int> events_{0};
};

TEST_F(ProxyServiceTest, CreateNormalisesAndIsAlwaysManual) {
  db::Proxy p;
  p.Name = "one";
  p.Protocol = "  SOCKS5 ";
  p.Host = " 127.0.0.1 ";
  p.Port = 1080;
  // These subscription fields are sent on purpose: creation has to replace them with a manual
  // source.
  p.Source = "subscription";
  p.SubscriptionID = "s";
  p.SubscriptionMissing = true;
  auto created = service_->CreateProxy(p);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->Protocol, "socks5");
  EXPECT_EQ(created->Host, "127.0.0.1");
  EXPECT_EQ(created->Source, "manual");
  EXPECT_EQ(created->SubscriptionID, "");
  EXPECT_FALSE(created->SubscriptionMissing);
  EXPECT_EQ(created->ConfigJSON, "{}");
  EXPECT_EQ(events_.load(), 1);

  // CreateProxy takes its argument by value, so p still has no id and the untrimmed host, and can
  // be reused for the refused cases.
  p.Protocol = "gopher";
  EXPECT_FALSE(service_->CreateProxy(p).has_value());
  p.Protocol = "socks5";
  p.UpstreamProxyID = "missing";
  EXPECT_TRUE(service_->CreateProxy(p).error().Is(db::ErrProxyUpstreamUnavailable));
  // Neither refusal may add an event to the one from the first creation.
  EXPECT_EQ(events_.load(), 1);

  auto uri = service_->GetProxyURI(created->ID);
  ASSERT_TRUE(uri.has_value()) << uri.error().message();
  EXPECT_TRUE(uri->starts_with("socks5://")) << *uri;
  EXPECT_TRUE(service_->GetProxyURI("missing").error() == db::ErrNotFound);
}

TEST_F(ProxyServiceTest, SubscriptionProxiesKeepTheirNameAndConnection) {
  const db::Proxy base = Saved("base");
  const db::Proxy sub = Saved("sub");
  // The service creates manual rows only, so the subscription and the row's link to it are written
  // directly.
  Exec("INSERT INTO proxy_subscriptions (id, name, url, created_at) VALUES ('s1','S','https://x.test/s','')");
  Exec("UPDATE proxies SET source='subscription', subscription_id='s1' WHERE id='" + sub.ID + "'");
  struct Case {
    std::string name;
    std::function<void(db::Proxy&)> edit;
    bool allowed;
  } cases[] = {
      {"another upstream", [&](db::Proxy& p) { p.UpstreamProxyID = base.ID; }, true},
      {"the same connection written differently", [](db::Proxy& p) { p.ConfigJSON = ""; }, true},
      {"a new name", [](db::Proxy& p) { p.Name = "renamed"; }, false},
      {"a new port", [](db::Proxy& p) { p.Port = 1081; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases edit one row, each starting from its current state, so an allowed change carries
    // over to the next case.
    db::Proxy edited = Stored(sub.ID);
    c.edit(edited);
    auto err = service_->UpdateProxy(edited);
    if (c.allowed) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err == ErrSubscriptionProxyManaged) << err.message();
    }
  }
  // The upstream from the first case must survive the later refusals, and the refused name must
  // not have been stored.
  EXPECT_EQ(Stored(sub.ID).UpstreamProxyID, base.ID);
  EXPECT_EQ(Stored(sub.ID).Name, "sub");
}

// A test result describes the whole path. A new name keeps it, while a new port or upstream clears
// it for the edited proxy and for the dependent that is reached through it.
TEST_F(ProxyServiceTest, TestResultsFollowTheConnectionAndTheChain) {
  struct Case {
    std::string name;
    std::function<void(db::Proxy&, const db::Proxy& other)> edit;
    bool own_kept, dependent_kept;
  } cases[] = {
      {"name only", [](db::Proxy& p, const db::Proxy&) { p.Name = "renamed"; }, true, true},
      {"port", [](db::Proxy& p, const db::Proxy&) { p.Port = 1081; }, false, false},
      {"upstream", [](db::Proxy& p, const db::Proxy& other) { p.UpstreamProxyID = other.ID; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets three fresh rows; the names repeat, and the rows are told apart by id.
    const db::Proxy target = Saved("target");
    const db::Proxy dependent = Saved("dependent", target.ID);
    const db::Proxy other = Saved("other");
    MarkTested(target.ID);
    MarkTested(dependent.ID);
    db::Proxy edited = Stored(target.ID);
    c.edit(edited, other);
    // Taken after the three creations: in the first case it is 3, and the update must bring it to
    // 4.
    const int before = events_.load();
    auto err = service_->UpdateProxy(edited);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(events_.load(), before + 1);
    const db::Proxy own = Stored(target.ID);
    EXPECT_EQ(Tested(own), c.own_kept);
    if (!c.own_kept) {
      EXPECT_EQ(own.LastStatus, "");
      EXPECT_EQ(own.DownloadMbps, 0);
      EXPECT_EQ(own.GeoCountryCode, "");
    }
    EXPECT_EQ(Tested(Stored(dependent.ID)), c.dependent_kept);
  }
}

TEST_F(ProxyServiceTest, RefusedUpdatesChangeNothing) {
  const db::Proxy upstream = Saved("upstream");
  const db::Proxy proxy = Saved("proxy", upstream.ID);
  const std::string profile = Profile(proxy.ID);
  // Captures all rows together with the event count, so one comparison at the end covers every
  // refused call.
  auto rows = [&] {
    return std::make_pair(service_->ListProxies().value_or(std::vector<db::Proxy>{}), events_.load());
  };
  const auto before = rows();
  db::Proxy renamed = proxy;
  renamed.Name = "renamed";
  db::Proxy missing = renamed;
  missing.ID = "missing";
  // The proxy already points to this upstream, so pointing the upstream back at it would close a
  // loop of two.
  db::Proxy cycle = Stored(upstream.ID);
  cycle.UpstreamProxyID = proxy.ID;
  db::Proxy invalid = renamed;
  // Port 0 fails validation, which comes before the stored row is even read.
  invalid.Port = 0;

  runtime_->Run(profile);
  // The profile uses the proxy and reaches the upstream only through it, yet it blocks both. Even
  // an update that changes no value is refused while it runs.
  EXPECT_TRUE(service_->UpdateProxy(Stored(upstream.ID)) == ErrProfileRunning);
  EXPECT_TRUE(service_->DeleteProxy(proxy.ID) == ErrProfileRunning);
  (void)runtime_->Stop(profile);
  // The profile has been stopped by now, so the remaining refusals come from the records
  // themselves.
  EXPECT_TRUE(service_->UpdateProxy(missing) == db::ErrNotFound);
  EXPECT_TRUE(service_->UpdateProxy(cycle).Is(db::ErrProxyUpstreamCycle));
  EXPECT_FALSE(service_->UpdateProxy(invalid).ok());
  // With no browser service the write is refused, although the renamed record is valid.
  ProxyService unbound(*db_, data_, nullptr);
  EXPECT_EQ(unbound.UpdateProxy(renamed).message(), "浏览器服务未初始化，无法修改代理");
  EXPECT_EQ(unbound.DeleteProxy(proxy.ID).message(), "浏览器服务未初始化，无法修改代理");
  EXPECT_EQ(rows(), before);
}

TEST_F(ProxyServiceTest, Delete) {
  const db::Proxy upstream = Saved("upstream");
  const db::Proxy dependent = Saved("dependent", upstream.ID);
  const std::string profile = Profile(dependent.ID);
  const int before = events_.load();
  // The dependent still names this proxy as its upstream, so the deletion is refused without a
  // trace.
  EXPECT_TRUE(service_->DeleteProxy(upstream.ID) == db::ErrProxyUpstreamInUse);
  EXPECT_EQ(service_->ListProxies()->size(), 2u);
  EXPECT_EQ(events_.load(), before);

  ASSERT_TRUE(service_->DeleteProxy(dependent.ID).ok());
  ASSERT_TRUE(service_->DeleteProxy(upstream.ID).ok());
  EXPECT_TRUE(service_->ListProxies()->empty());
  auto left = db::Profiles(*db_).GetProfile(profile);
  ASSERT_TRUE(left.has_value() && left->has_value());
  // The profile outlives its proxy and merely loses the link to it.
  EXPECT_FALSE((*left)->proxy_id.has_value());
  ASSERT_TRUE(service_->DeleteProxy("never-there").ok());
  // Three events: the dependent, the upstream, and the unknown id, whose deletion removes nothing
  // but still succeeds.
  EXPECT_EQ(events_.load(), before + 3);
}

TEST_F(ProxyServiceTest, AReassignedProfileRetriesThenGivesUp) {
  const db::Proxy proxy = Saved("proxy");
  const db::Proxy other = Saved("other");
  const std::string joiner = Profile(other.ID);
  int attempts = 0;
  // The joiner starts on the other proxy. Odd attempts move it to the proxy being updated and even
  // ones move it back, so the set of linked profiles keeps changing under the write.
  ProxyService service(*db_, data_, browser_.get(), ProxyService::Options{.before_linked_lock = [&](int attempt) {
    ++attempts;
    Exec("UPDATE profiles SET proxy_id='" + (attempt % 2 ? proxy.ID : other.ID) + "' WHERE id='" + joiner + "'");
  }});
  db::Proxy renamed = proxy;
  renamed.Name = "renamed";
  auto err = service.UpdateProxy(renamed);
  EXPECT_EQ(err.message(), "代理关联的环境持续变化，请稍后重试");
  // The write gives up after the third attempt, and the new name must not have been stored.
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(Stored(proxy.ID).Name, "proxy");
}

TEST_F(ProxyServiceTest, ChainsAndEndpoints) {
  // The ports serve as labels: 1001 is the first hop, 1002 the second and 1003 the unsaved record.
  const db::Proxy first = Saved("first", "", 1001);
  const db::Proxy second = Saved("second", first.ID, 1002);
  db::Proxy unsaved;
  unsaved.Name = "unsaved";
  unsaved.Protocol = "socks5";
  unsaved.Host = "10.0.0.1";
  unsaved.Port = 1003;
  unsaved.UpstreamProxyID = second.ID;
  auto ports = [&](const db::Proxy& p) {
    std::vector<std::int64_t> out;
    auto nodes = ResolveProxyNodes(*db_, p);
    EXPECT_TRUE(nodes.has_value()) << nodes.error().message();
    for (const auto& n : nodes.value_or(std::vector<proxy::Node>{})) out.push_back(n.Port);
    return out;
  };
  EXPECT_EQ(ports(unsaved), (std::vector<std::int64_t>{1001, 1002, 1003}));
  EXPECT_EQ(ports(second), (std::vector<std::int64_t>{1001, 1002}));
  // With neither id nor upstream, the record is a chain of its own.
  unsaved.UpstreamProxyID.clear();
  EXPECT_EQ(ports(unsaved), (std::vector<std::int64_t>{1003}));
  db::Proxy saved_id = unsaved;
  saved_id.ID = second.ID;  // an id wins over the other fields
  EXPECT_EQ(ports(saved_id), (std::vector<std::int64_t>{1001, 1002}));

  auto plain = ProxyEndpointWithUpstream(*db_, first);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->upstreams.empty());
  // The proxy itself is not among the upstreams: the chain 1001, 1002 leaves just 1001 there.
  auto chained = ProxyEndpointWithUpstream(*db_, second);
  ASSERT_TRUE(chained.has_value());
  ASSERT_EQ(chained->upstreams.size(), 1u);
  EXPECT_EQ(chained->upstreams[0].port, 1001);

  // The endpoint writes IPv6 hosts in brackets, while nodes carry the bare address. One upstream
  // plus the endpoint itself gives two nodes.
  chromium::ProxyEndpoint ipv6{.scheme = "socks5", .host = "[::1]", .port = 1080};
  ipv6.upstreams.push_back({.scheme = "socks5", .host = "[::1]", .port = 1080});
  auto nodes = ProxyNodesFromEndpoint(ipv6);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].Host, "::1");
  EXPECT_EQ(ProxyNodesFromEndpoint(chromium::ProxyEndpoint{.scheme = "direct"}).error().message(),
            "此环境使用直连，没有可检测的代理");
}

TEST_F(ProxyServiceTest, CountsAndTraffic) {
  const db::Proxy a = Saved("a");
  const db::Proxy b = Saved("b");
  (void)Profile(a.ID);
  (void)Profile(a.ID);
  auto counts = service_->GetProxyProfileCounts();
  ASSERT_TRUE(counts.has_value());
  // A proxy without profiles is absent from the map and not listed with 0, so b does not appear.
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{a.ID, 2}}));
  Exec("UPDATE proxies SET traffic_rx=5, traffic_tx=6 WHERE id='" + b.ID + "'");
  ASSERT_TRUE(service_->ResetProxyTraffic(b.ID).ok());
  EXPECT_EQ(Stored(b.ID).TrafficRx + Stored(b.ID).TrafficTx, 0);
  // As with deletion, an unknown id is no error.
  EXPECT_TRUE(service_->ResetProxyTraffic("missing").ok());
}

}  // namespace
}  // namespace wrenmoor::services
