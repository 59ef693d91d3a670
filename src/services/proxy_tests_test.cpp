#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/proxies.h"
#include "db/proxy_json.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/node.h"
#include "proxy/probe.h"
#include "proxy/testing/http_server.h"
#include "proxy/testing/peers.h"
#include "services/network_probe.h"
#include "services/probe_testutil.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {
namespace {

using proxy::testing::Reply;
using proxy::testing::Request;

class ProxyTestsTest : public ::testing::Test {
 protected:
  ProxyTestsTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<ProxyService>(*db_, dir_.path(), nullptr);
  }
  ~ProxyTestsTest() override {
    service_.reset();
    (void)db_->Close();
  }

  db::Proxy Saved(const std::string& name, std::int64_t port, const std::string& upstream = "") {
    db::Proxy p;
    p.Name = name;
    p.Protocol = "socks5";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.UpstreamProxyID = upstream;
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(p).ok());
    return p;
  }
  db::Proxy Stored(const std::string& id) { return db::Proxies(*db_).GetProxy(id).value_or(std::nullopt).value(); }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }
  void DuringTrace(std::function<void()> during) {
    std::lock_guard lock(mu_);
    during_trace_ = std::move(during);
  }
  std::uint16_t StartMicrosocks(proxy::engine::testing::Peer& peer) {
    const std::uint16_t port = proxy::engine::testing::FreePort();
    std::string error;
    EXPECT_TRUE(peer.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port, &error)) << error;
    return port;
  }
  // The trace answer; counts the requests in progress and runs the hook.
  Reply Trace() {
    const int now = ++in_trace_;
    int seen = max_in_trace_.load();
    while (now > seen && !max_in_trace_.compare_exchange_weak(seen, now)) {
    }
    std::function<void()> during;
    {
      std::lock_guard lock(mu_);
      during = during_trace_;
    }
    if (during) during();
    --in_trace_;
    return Reply{.body = "fl=1\nip=81.2.69.160\nloc=GB\n"};
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::mutex mu_;
  std::function<void()> during_trace_;
  std::atomic<int> in_trace_{0}, max_in_trace_{0};
  testing::ProbeServer server_{[this](const Request&) { return Trace(); }};
  std::unique_ptr<ProxyService> service_;
};

TEST_F(ProxyTestsTest, ChainsOfTwoAndThreeHops) {
  proxy::engine::testing::Peer first, third;
  const std::uint16_t first_port = StartMicrosocks(first);
  proxy::testing::Dante dante;
  std::string error;
  ASSERT_TRUE(dante.Start(dir_.path(), &error)) << error;
  const std::uint16_t third_port = StartMicrosocks(third);
  const db::Proxy a = Saved("a", first_port);
  const db::Proxy b = Saved("b", dante.port(), a.ID);
  const db::Proxy c = Saved("c", third_port, b.ID);

  for (const db::Proxy* tested : {&b, &c}) {
    SCOPED_TRACE(tested->Name);
    auto result = service_->TestProxy(tested->ID);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->ip, "81.2.69.160");
    EXPECT_EQ(result->country, "GB");
    EXPECT_EQ(result->country_name, "");  // no GeoLite database
    const db::Proxy row = Stored(tested->ID);
    EXPECT_EQ(row.LastStatus, "ok");
    EXPECT_EQ(row.GeoIP, "81.2.69.160");
    EXPECT_EQ(row.GeoCountryCode, "GB");
    EXPECT_EQ(row.GeoCity, "");
  }
  // Only the tested proxy's own row is written.
  EXPECT_EQ(Stored(a.ID).LastStatus, "");

  // The chain really passes its first hop: without it the test fails.
  first.Stop();
  auto failed = service_->TestProxy(c.ID);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().As<proxy::ProbeError>(), nullptr) << failed.error().message();
  const db::Proxy row = Stored(c.ID);
  EXPECT_EQ(row.LastStatus, "fail");
  EXPECT_EQ(row.LatencyMs, 0);
  EXPECT_EQ(row.GeoIP, "81.2.69.160");  // the last exit stays
}

TEST_F(ProxyTestsTest, GeoLiteFillsTheLocation) {
  proxy::engine::testing::Peer socks;
  const db::Proxy p = Saved("p", StartMicrosocks(socks));
  testing::InstallLondonGeoLite(dir_.path());
  auto result = service_->TestProxy(p.ID);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->city, "London");
  EXPECT_EQ(result->time_zone, "Europe/London");
  ASSERT_TRUE(result->latitude.has_value());
  EXPECT_DOUBLE_EQ(*result->latitude, 51.5142);
  const db::Proxy row = Stored(p.ID);
  EXPECT_EQ(row.GeoCountryName, "United Kingdom");
  EXPECT_EQ(row.GeoRegion, "England");
}

TEST_F(ProxyTestsTest, RefusalsAndAnEditDuringTheTest) {
  proxy::engine::testing::Peer socks;
  const db::Proxy p = Saved("p", StartMicrosocks(socks));
  EXPECT_EQ(service_->TestProxy("missing").error().message(), "proxy not found");
  const db::Proxy lost = Saved("lost", 1);
  Exec("UPDATE proxies SET subscription_missing=1 WHERE id='" + lost.ID + "'");
  EXPECT_EQ(service_->TestProxy(lost.ID).error().message(), "该节点已从订阅移除，请重新选择代理");

  DuringTrace([&] { Exec("UPDATE proxies SET port=port+1 WHERE id='" + p.ID + "'"); });
  auto edited = service_->TestProxy(p.ID);
  EXPECT_TRUE(!edited.has_value() && edited.error() == ErrProxyChangedDuringTest);
  const db::Proxy row = Stored(p.ID);
  EXPECT_EQ(row.Port, p.Port + 1);
  EXPECT_EQ(row.LastStatus, "");
}

TEST_F(ProxyTestsTest, AFailureBeforeTheProbeIsAConnectionFailure) {
  // Ad-block on without a downloaded list: the policy refuses before any dial.
  ASSERT_TRUE(db_->SetSetting(kNetworkSettingsKey, R"({"ad_block_enabled":true})").ok());
  const db::Proxy p = Saved("p", 1);
  Exec("UPDATE proxies SET last_status='ok', latency_ms=5, geo_ip='10.0.0.1' WHERE id='" + p.ID + "'");
  auto failed = service_->TestProxy(p.ID);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "connection failed: 广告过滤规则未下载，请在代理设置中更新规则");
  const db::Proxy row = Stored(p.ID);
  EXPECT_EQ(row.LastStatus, "fail");
  EXPECT_EQ(row.LatencyMs, 0);
  EXPECT_EQ(row.GeoIP, "10.0.0.1");
}

TEST_F(ProxyTestsTest, TestAllRunsAtMostTenAtOnceInListOrder) {
  proxy::engine::testing::Peer socks;
  const std::uint16_t port = StartMicrosocks(socks);
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(Saved("p" + std::to_string(i), port).ID);
  const std::uint16_t dead = proxy::engine::testing::FreePort();
  ids.push_back(Saved("dead", dead).ID);
  DuringTrace([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  auto listed = service_->ListProxies();
  ASSERT_TRUE(listed.has_value());
  auto items = service_->TestAllProxies();
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->size(), 25u);
  int failures = 0;
  for (std::size_t i = 0; i < items->size(); ++i) {
    EXPECT_EQ((*items)[i].id, (*listed)[i].ID);
    if ((*items)[i].id == ids.back()) {
      EXPECT_NE((*items)[i].error, "");
      EXPECT_EQ((*items)[i].ip, "");
      ++failures;
    } else {
      EXPECT_EQ((*items)[i].error, "") << (*items)[i].error;
      EXPECT_EQ((*items)[i].ip, "81.2.69.160");
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_LE(max_in_trace_.load(), 10);
  EXPECT_GE(max_in_trace_.load(), 1);
  // Nothing saved: an empty list.
  ProxyService empty(*db_, dir_.path(), nullptr);
  Exec("DELETE FROM proxies");
  auto none = empty.TestAllProxies();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ProxyTestsTest, SubscriptionHistoryIsRestoredAtStartUp) {
  Exec("INSERT INTO proxy_subscriptions (id, name, url, created_at) VALUES ('s1','S','https://x.test/s','')");
  db::ProxyGeo exit;
  exit.IP = "81.2.69.160";
  exit.CountryCode = "GB";
  exit.City = "London";
  auto node_of = [&](const std::string& node_id, std::int64_t port, const std::string& geo_json) {
    db::Proxy def;
    def.Name = node_id;
    def.Protocol = "socks5";
    def.Host = "127.0.0.1";
    def.Port = port;
    def.ConfigJSON = "{}";
    proxy::Node node;
    node.Protocol = def.Protocol;
    node.Host = def.Host;
    node.Port = port;
    node.ConfigJSON = "{}";
    ASSERT_TRUE(db_->Exec("INSERT INTO subscription_nodes (id, subscription_id, node_key, name, protocol, data_json, "
                          "last_status, latency_ms, download_mbps, geo_json) VALUES (?,'s1',?,?,'socks5',?,'ok',77,"
                          "9.5,?)",
                          node_id, proxy::Key(node), node_id, db::EncodeProxyJSON(def), geo_json)
                    .ok());
  };
  auto proxy_of = [&](const std::string& node_id, std::int64_t port) {
    db::Proxy p = Saved(node_id, port);
    Exec("UPDATE proxies SET source='subscription', subscription_id='s1', subscription_node_id='" + node_id +
         "' WHERE id='" + p.ID + "'");
    return p.ID;
  };
  const std::string geo_json = db::EncodeProxyGeoJSON(exit);
  node_of("fresh", 2001, geo_json);
  const std::string fresh = proxy_of("fresh", 2001);
  node_of("located", 2002, geo_json);
  const std::string located = proxy_of("located", 2002);
  Exec("UPDATE proxies SET geo_ip='10.0.0.1' WHERE id='" + located + "'");
  node_of("moved", 2003, geo_json);
  const std::string moved = proxy_of("moved", 2099);  // no longer the node's connection
  node_of("untested", 2004, "{}");
  const std::string untested = proxy_of("untested", 2004);

  ASSERT_TRUE(service_->ServiceStartup(base::Context::Background()).ok());
  ASSERT_TRUE(service_->ServiceShutdown().ok());
  const db::Proxy row = Stored(fresh);
  EXPECT_EQ(row.LastStatus, "ok");
  EXPECT_EQ(row.LatencyMs, 77);
  EXPECT_DOUBLE_EQ(row.DownloadMbps, 9.5);
  EXPECT_EQ(row.GeoIP, "81.2.69.160");
  EXPECT_EQ(row.GeoCity, "London");
  EXPECT_EQ(Stored(located).GeoIP, "10.0.0.1");
  EXPECT_EQ(Stored(moved).GeoIP, "");
  EXPECT_EQ(Stored(untested).GeoIP, "");
  auto again = service_->RestoreSubscriptionProxyHistory();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace wrenmoor::services
