#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/proxies.h"
#include "db/proxy_chain.h"
#include "db/testing/store_fixture.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::TempDir;

class ProxiesTest : public testing::StoreTest {
 protected:
  Proxy Make(std::string name, std::string upstream = "") {
    Proxy p;
    p.Name = name;
    p.Protocol = "socks5";
    p.Host = name + ".example.test";
    p.Port = 1080;
    p.Username = "user";
    p.Password = "secret";
    p.UpstreamProxyID = std::move(upstream);
    base::Error err = Proxies(*db_).CreateProxy(p);
    EXPECT_TRUE(err.ok()) << err.message();
    return p;
  }

  Proxy Get(const std::string& id) {
    auto p = Proxies(*db_).GetProxy(id);
    EXPECT_TRUE(p.has_value() && p->has_value()) << id;
    return p.has_value() && p->has_value() ? **p : Proxy{};
  }

  // Writes a full test result directly, as if a test had stored it.
  void MarkTested(const std::string& id) {
    Exec(
        "UPDATE proxies SET last_status='ok', latency_ms=50, download_mbps=9.5, geo_ip='198.51.100.7', "
        "geo_country_code='NL', geo_country_name='Netherlands', geo_region='NH', geo_city='Amsterdam', "
        "geo_latitude=52.4, geo_longitude=4.9, geo_time_zone='Europe/Amsterdam' WHERE id='" +
        id + "'");
  }

  static bool Tested(const Proxy& p) { return p.LastStatus == "ok" && p.LatencyMs == 50 && p.GeoIP != ""; }
  static bool Cleared(const Proxy& p) {
    return p.LastStatus.empty() && p.LatencyMs == 0 && p.DownloadMbps == 0 && p.GeoIP.empty() &&
           p.GeoCountryCode.empty() && p.GeoCountryName.empty() && p.GeoRegion.empty() && p.GeoCity.empty() &&
           p.GeoLatitude == 0 && p.GeoLongitude == 0 && p.GeoTimeZone.empty();
  }
};

TEST_F(ProxiesTest, CreateFillsDefaultsAndReadsBack) {
  Proxy p;
  p.Name = "home";
  p.Protocol = "http";
  p.Host = "10.0.0.1";
  p.Port = 3128;
  ASSERT_TRUE(Proxies(*db_).CreateProxy(p).ok());
  EXPECT_EQ(p.ID.size(), 36u);
  EXPECT_EQ(p.ID[14], '4');
  EXPECT_EQ(p.Source, "manual");
  EXPECT_EQ(p.ConfigJSON, "{}");

  Proxy got = Get(p.ID);
  EXPECT_EQ(got.Name, "home");
  EXPECT_EQ(got.Port, 3128);
  EXPECT_EQ(got.Source, "manual");
  EXPECT_EQ(got.ConfigJSON, "{}");
  EXPECT_EQ(got.UpstreamProxyID, "");
  EXPECT_FALSE(got.CreatedAt.IsZero());

  auto absent = Proxies(*db_).GetProxy("no-such-id");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  Proxy ghost = got;
  ghost.ID = "no-such-id";
  EXPECT_TRUE(Proxies(*db_).UpdateProxy(ghost).Is(ErrNotFound));
}

TEST_F(ProxiesTest, ListNewestFirstWithSubscriptionName) {
  Proxy a = Make("a");
  Proxy b = Make("b");
  Exec("UPDATE proxies SET created_at='2020-01-01 00:00:00' WHERE id='" + a.ID + "'");
  Exec("INSERT INTO proxy_subscriptions (id, name, url, created_at) VALUES ('s1','Sub One','https://x.test/s','')");
  Exec("UPDATE proxies SET source='subscription', subscription_id='s1' WHERE id='" + a.ID + "'");
  auto list = Proxies(*db_).ListProxies();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b.ID);
  EXPECT_EQ((*list)[1].ID, a.ID);
  EXPECT_EQ((*list)[1].SubscriptionName, "Sub One");
  EXPECT_EQ((*list)[1].CreatedAt, base::Time::Date(2020, 1, 1, 0, 0, 0));

  Exec("UPDATE proxies SET created_at='yesterday' WHERE id='" + a.ID + "'");
  auto broken = Proxies(*db_).ListProxies();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message().rfind("scan proxy: ", 0), 0u) << broken.error().message();
}

TEST_F(ProxiesTest, UpstreamRefusalsBecomeSentinels) {
  Proxy a = Make("a");
  Proxy b = Make("b", a.ID);
  Proxy c = Make("c", b.ID);
  Proxy lost = Make("lost");
  Exec("UPDATE proxies SET subscription_missing=1 WHERE id='" + lost.ID + "'");

  struct Case {
    const char* name;
    Proxy edit;
    base::Error want;
  };
  auto with_upstream = [](Proxy p, std::string up) {
    p.UpstreamProxyID = std::move(up);
    return p;
  };
  const Case cases[] = {
      {"itself", with_upstream(a, a.ID), ErrProxyUpstreamCycle},
      {"its own descendant", with_upstream(a, c.ID), ErrProxyUpstreamCycle},
      {"its direct child", with_upstream(a, b.ID), ErrProxyUpstreamCycle},
      {"an absent proxy", with_upstream(a, "nope"), ErrProxyUpstreamUnavailable},
      {"a subscription-missing proxy", with_upstream(a, lost.ID), ErrProxyUpstreamUnavailable},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error err = Proxies(*db_).UpdateProxy(tc.edit);
    EXPECT_EQ(err, tc.want) << err.message();  // the sentinel itself, not a wrap
    EXPECT_EQ(Get(a.ID).UpstreamProxyID, "");
  }

  Proxy self;
  self.ID = "fixed-id";
  self.Name = "loop";
  self.Protocol = "http";
  self.Host = "h";
  self.Port = 1;
  self.UpstreamProxyID = "fixed-id";
  EXPECT_EQ(Proxies(*db_).CreateProxy(self), ErrProxyUpstreamCycle);
  self.UpstreamProxyID = lost.ID;
  EXPECT_EQ(Proxies(*db_).CreateProxy(self), ErrProxyUpstreamUnavailable);

  EXPECT_EQ(Proxies(*db_).DeleteProxy(a.ID), ErrProxyUpstreamInUse);
  EXPECT_TRUE(Get(a.ID).ID == a.ID);
  EXPECT_TRUE(Proxies(*db_).DeleteProxy(c.ID).ok());
  EXPECT_TRUE(Proxies(*db_).DeleteProxy(c.ID).ok());  // absent: nothing to do

  // Errors that are not trigger refusals pass through unchanged.
  Proxy bad = a;
  bad.Protocol = "gopher";
  base::Error err = Proxies(*db_).UpdateProxy(bad);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err, ErrProxyUpstreamCycle);
  EXPECT_NE(err.message().find("CHECK"), std::string::npos) << err.message();
}

TEST_F(ProxiesTest, IdentityChangesClearTestResults) {
  struct Case {
    const char* name;
    std::function<void(Proxy&)> edit_b;  // b sits between a (first hop) and c
    bool a_kept, b_kept, c_kept;
  };
  const std::vector<Case> cases = {
      {"rename", [](Proxy& p) { p.Name = "renamed"; }, true, true, true},
      {"password", [](Proxy& p) { p.Password = "changed"; }, true, false, false},
      {"port", [](Proxy& p) { p.Port = 9; }, true, false, false},
      {"config", [](Proxy& p) { p.ConfigJSON = R"({"udp":true})"; }, true, false, false},
      {"empty config is the stored {}", [](Proxy& p) { p.ConfigJSON = ""; }, true, true, true},
      {"upstream only", [](Proxy& p) { p.UpstreamProxyID = ""; }, true, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Proxy a = Make("a");
    Proxy b = Make("b", a.ID);
    Proxy c = Make("c", b.ID);
    for (auto* p : {&a, &b, &c}) MarkTested(p->ID);
    Proxy edit = Get(b.ID);
    tc.edit_b(edit);
    base::Error err = Proxies(*db_).UpdateProxy(edit);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Tested(Get(a.ID)), tc.a_kept);
    EXPECT_EQ(tc.b_kept ? Tested(Get(b.ID)) : Cleared(Get(b.ID)), true);
    EXPECT_EQ(tc.c_kept ? Tested(Get(c.ID)) : Cleared(Get(c.ID)), true);
    for (auto* p : {&c, &b, &a}) ASSERT_TRUE(Proxies(*db_).DeleteProxy(p->ID).ok());
  }
}

TEST_F(ProxiesTest, UpdateWithConnectionRunsInCallersTransaction) {
  Proxy a = Make("a");
  a.Name = "inside";
  base::Error err = db_->InImmediateTx([&](Tx& tx) -> base::Error {
    WRENMOOR_RETURN_IF_ERROR(Proxies(*db_).UpdateProxyWithConnection(tx.conn(), a));
    return base::Error::New("abort");
  });
  EXPECT_EQ(err.message(), "abort");
  EXPECT_EQ(Get(a.ID).Name, "a");
}

TEST_F(ProxiesTest, TestResultIsDroppedWhenIdentityChanged) {
  Proxy a = Make("a");
  Proxy tested = Get(a.ID);
  tested.LatencyMs = 120;
  tested.DownloadMbps = 33.5;
  ProxyGeo geo{"203.0.113.1", "JP", "Japan", "Tokyo", "Tokyo", 35.6, 139.7, "Asia/Tokyo"};

  Proxy edited = tested;
  edited.Port = 1081;
  ASSERT_TRUE(Proxies(*db_).UpdateProxy(edited).ok());
  auto stored = Proxies(*db_).StoreProxyTestResult(tested, "ok", geo);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_FALSE(*stored);
  Proxy row = Get(a.ID);
  EXPECT_EQ(row.Port, 1081);
  EXPECT_TRUE(Cleared(row));

  // The current identity is stored.
  edited.LatencyMs = 120;
  edited.DownloadMbps = 33.5;
  EXPECT_TRUE(Proxies(*db_).StoreProxyTestResult(edited, "ok", geo).value_or(false));
  row = Get(a.ID);
  EXPECT_EQ(row.LatencyMs, 120);
  EXPECT_EQ(row.DownloadMbps, 33.5);
  EXPECT_EQ(GeoOf(row), geo);
  EXPECT_EQ(row.LastStatus, "ok");

  // Any other status stores no measurement; no geo keeps the location.
  EXPECT_TRUE(Proxies(*db_).StoreProxyTestResult(edited, "cancelled").value_or(false));
  row = Get(a.ID);
  EXPECT_EQ(row.LastStatus, "cancelled");
  EXPECT_EQ(row.LatencyMs, 0);
  EXPECT_EQ(row.DownloadMbps, 0);
  EXPECT_EQ(GeoOf(row), geo);

  // Re-chained, marked missing or deleted since the test: dropped.
  Proxy up = Make("up");
  Proxy rechained = Get(a.ID);
  rechained.UpstreamProxyID = up.ID;
  ASSERT_TRUE(Proxies(*db_).UpdateProxy(rechained).ok());
  EXPECT_FALSE(Proxies(*db_).StoreProxyTestResult(edited, "ok").value_or(true));
  Exec("UPDATE proxies SET subscription_missing=1 WHERE id='" + a.ID + "'");
  EXPECT_FALSE(Proxies(*db_).StoreProxyTestResult(Get(a.ID), "ok").value_or(true));
  ASSERT_TRUE(Proxies(*db_).DeleteProxy(a.ID).ok());
  EXPECT_FALSE(Proxies(*db_).StoreProxyTestResult(rechained, "ok").value_or(true));
}

TEST_F(ProxiesTest, EveryIdentityFieldGuardsTheStore) {
  Proxy up = Make("up");
  const std::vector<std::pair<const char*, std::function<void(Proxy&)>>> edits = {
      {"protocol", [](Proxy& p) { p.Protocol = "http"; }},
      {"host", [](Proxy& p) { p.Host = "elsewhere.test"; }},
      {"port", [](Proxy& p) { p.Port = 9; }},
      {"username", [](Proxy& p) { p.Username = "other"; }},
      {"password", [](Proxy& p) { p.Password = "other"; }},
      {"config", [](Proxy& p) { p.ConfigJSON = R"({"tls":true})"; }},
      {"upstream", [&](Proxy& p) { p.UpstreamProxyID = up.ID; }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    Proxy tested = Make("t");
    Proxy edited = tested;
    edit(edited);
    ASSERT_TRUE(Proxies(*db_).UpdateProxy(edited).ok());
    EXPECT_FALSE(Proxies(*db_).StoreProxyTestResult(tested, "ok").value_or(true));
    std::vector<Proxy> chain = {tested};
    EXPECT_FALSE(Proxies(*db_).StoreProxyChainTestResult(chain, "ok").value_or(true));
    EXPECT_EQ(Get(tested.ID).LastStatus, "");
    ASSERT_TRUE(Proxies(*db_).DeleteProxy(tested.ID).ok());
  }
}

TEST_F(ProxiesTest, RestoreOnlyOntoUntestedProxyWithSeenStatus) {
  Proxy a = Make("a");
  ProxyGeo geo{"203.0.113.1", "JP", "Japan", "", "", 0, 0, ""};
  Proxy seen = Get(a.ID);
  seen.LastStatus = "stale";  // not what the row holds
  EXPECT_FALSE(Proxies(*db_).RestoreProxyTestResult(seen, "ok", geo).value_or(true));
  seen.LastStatus = "";
  EXPECT_TRUE(Proxies(*db_).RestoreProxyTestResult(seen, "ok", geo).value_or(false));
  EXPECT_EQ(Get(a.ID).GeoIP, "203.0.113.1");
  seen.LastStatus = "ok";
  EXPECT_FALSE(Proxies(*db_).RestoreProxyTestResult(seen, "ok", geo).value_or(true));  // has a location now
}

TEST_F(ProxiesTest, ChainSnapshotChecks) {
  Proxy a = Make("a");
  Proxy b = Make("b", a.ID);
  Proxy c = Make("c", b.ID);
  std::vector<Proxy> chain = {Get(a.ID), Get(b.ID), Get(c.ID)};

  auto broken = [&](auto mutate) {
    std::vector<Proxy> copy = chain;
    mutate(copy);
    return copy;
  };
  const std::vector<std::pair<const char*, std::vector<Proxy>>> invalid = {
      {"empty", {}},
      {"first hop has an upstream", broken([](auto& v) { v[0].UpstreamProxyID = "x"; })},
      {"link skips an element", broken([](auto& v) { v[2].UpstreamProxyID = v[0].ID; })},
      {"empty ID", broken([](auto& v) { v[1].ID = ""; })},
      {"repeated ID", broken([](auto& v) {
         v[2] = v[1];
         v[2].UpstreamProxyID = v[1].ID;
       })},
  };
  for (const auto& [name, snapshot] : invalid) {
    SCOPED_TRACE(name);
    auto got = Proxies(*db_).StoreProxyChainTestResult(snapshot, "ok");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrInvalidProxyChainSnapshot);
  }
  auto missing = broken([](auto& v) { v[1].SubscriptionMissing = true; });
  auto got = Proxies(*db_).StoreProxyChainTestResult(missing, "ok");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST_F(ProxiesTest, ChainResultNeedsTheWholeTestedChain) {
  Proxy a = Make("a");
  Proxy b = Make("b", a.ID);
  Proxy c = Make("c", b.ID);
  std::vector<Proxy> chain = {Get(a.ID), Get(b.ID), Get(c.ID)};
  chain.back().LatencyMs = 77;
  ProxyGeo geo{"192.0.2.5", "US", "United States", "", "", 1, 2, ""};

  EXPECT_TRUE(Proxies(*db_).StoreProxyChainTestResult(chain, "ok", geo).value_or(false));
  EXPECT_EQ(Get(c.ID).LatencyMs, 77);
  EXPECT_EQ(Get(c.ID).GeoIP, "192.0.2.5");
  EXPECT_EQ(Get(a.ID).LatencyMs, 0);  // only the target is written

  // An edit of the first hop after the test voids the result.
  Proxy first = Get(a.ID);
  first.Host = "moved.example.test";
  ASSERT_TRUE(Proxies(*db_).UpdateProxy(first).ok());
  EXPECT_FALSE(Proxies(*db_).StoreProxyChainTestResult(chain, "ok", geo).value_or(true));
  EXPECT_TRUE(Cleared(Get(c.ID)));

  // Profile form: the profile must still use the target.
  chain[0] = Get(a.ID);
  Exec("INSERT INTO profiles (id, name, kernel_family, proxy_id) VALUES ('pr1','P','larkspire','" + c.ID + "')");
  EXPECT_TRUE(Proxies(*db_).StoreProfileProxyChainTestResult("pr1", chain, "ok", geo).value_or(false));
  Exec("UPDATE profiles SET proxy_id='" + a.ID + "' WHERE id='pr1'");
  EXPECT_FALSE(Proxies(*db_).StoreProfileProxyChainTestResult("pr1", chain, "ok", geo).value_or(true));
  auto none = Proxies(*db_).StoreProfileProxyChainTestResult("", chain, "ok", geo);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrNotFound);

  // Restore form: only onto a target without a location.
  EXPECT_FALSE(Proxies(*db_).RestoreProxyChainTestResult(chain, "ok", geo).value_or(true));
  Exec("UPDATE proxies SET geo_ip='' WHERE id='" + c.ID + "'");
  chain.back().LastStatus = "ok";
  EXPECT_TRUE(Proxies(*db_).RestoreProxyChainTestResult(chain, "ok", geo).value_or(false));
}

TEST_F(ProxiesTest, ResolveChain) {
  Proxy b = Make("b");
  Proxy a = Make("a", b.ID);
  auto chain = Proxies(*db_).ResolveProxyChain(a.ID);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].ID, b.ID);
  EXPECT_EQ((*chain)[1].ID, a.ID);

  for (std::string id : {std::string(""), std::string("absent")}) {
    auto got = Proxies(*db_).ResolveProxyChain(id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrProxyUpstreamUnavailable);
  }
  Exec("UPDATE proxies SET subscription_missing=1 WHERE id='" + b.ID + "'");
  auto got = Proxies(*db_).ResolveProxyChain(a.ID);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrProxyUpstreamUnavailable);
}

TEST(ResolveChain, StopsOnCycleAndPassesReadErrors) {
  std::map<std::string, Proxy> rows;
  auto add = [&](std::string id, std::string up) {
    Proxy p;
    p.ID = id;
    p.UpstreamProxyID = up;
    rows[id] = p;
  };
  add("a", "b");
  add("b", "c");
  add("c", "a");
  add("d", "e");
  const base::Error boom = base::Error::New("disk on fire");
  ProxyReader read = [&](const std::string& id) -> base::Result<std::optional<Proxy>> {
    if (id == "e") return base::Fail(boom);
    auto it = rows.find(id);
    if (it == rows.end()) return std::optional<Proxy>();
    return std::optional<Proxy>(it->second);
  };
  auto cycle = ResolveChain("a", read);
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error(), ErrProxyUpstreamCycle);
  auto failed = ResolveChain("d", read);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), boom);
}

TEST_F(ProxiesTest, ProfileCountsTrafficResetAndDelete) {
  Proxy a = Make("a");
  Proxy b = Make("b");
  Make("unused");
  Exec("INSERT INTO profiles (id, name, kernel_family, proxy_id) VALUES ('p1','1','larkspire','" + a.ID +
       "'), ('p2','2','larkspire','" + a.ID + "'), ('p3','3','larkspire','" + b.ID + "'), ('p4','4','larkspire',NULL)");
  auto counts = Proxies(*db_).ProxyProfileCounts();
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{a.ID, 2}, {b.ID, 1}}));

  Exec("UPDATE proxies SET traffic_rx=10, traffic_tx=20 WHERE id='" + a.ID + "'");
  ASSERT_TRUE(Proxies(*db_).ResetProxyTraffic(a.ID).ok());
  EXPECT_EQ(Get(a.ID).TrafficRx, 0);
  EXPECT_EQ(Get(a.ID).TrafficTx, 0);
  EXPECT_TRUE(Proxies(*db_).ResetProxyTraffic("absent").ok());

  ASSERT_TRUE(Proxies(*db_).DeleteProxy(a.ID).ok());
  counts = Proxies(*db_).ProxyProfileCounts();
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{b.ID, 1}}));
}

}  // namespace
}  // namespace wrenmoor::db
