// Proxy tests through the whole upstream chain, the conditional store of
// their results and the start-up restore of subscription proxies' history.
#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/proxies.h"
#include "db/subscriptions.h"
#include "proxy/probe.h"
#include "services/network_probe.h"
#include "services/profile_launch_check.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {

const base::Error ErrProxyChangedDuringTest = base::Error::New("检测期间代理配置已变更，请重新检测");

base::Error ProxyService::StoreProxyChainTestResult(const std::vector<db::Proxy>& chain, std::string_view status,
                                                    const std::optional<db::ProxyGeo>& geo) {
  auto stored = db::Proxies(db_).StoreProxyChainTestResult(chain, status, geo);
  if (!stored) return base::Errorf("保存代理检测结果：%w", stored.error());
  if (!*stored) return ErrProxyChangedDuringTest;
  return {};
}

TestProxyResult TestProxyResultOf(const proxy::TestResult& tested, const geo::GeoIPResult* found) {
  TestProxyResult result{.ip = tested.IP, .country = tested.Country, .latency_ms = tested.Latency};
  if (found) {
    if (result.country.empty()) result.country = found->country_code;
    result.country_name = found->country;
    result.region = found->region;
    result.city = found->city;
    result.time_zone = found->time_zone;
    if (found->has_latitude) result.latitude = found->latitude;
    if (found->has_longitude) result.longitude = found->longitude;
  }
  return result;
}

base::Result<TestProxyResult> ProxyService::TestProxy(std::string_view id) {
  return TestProxyWithGeo(
      id, [](const std::string& data_dir, const std::string& ip) { return geo::LookupIP(data_dir, ip); });
}

base::Result<TestProxyResult> ProxyService::TestProxyWithGeo(std::string_view id, const ExitLookup& lookup) {
  auto read = GetProxy(id);
  if (!read) return base::Fail(base::Errorf("get proxy: %w", read.error()));
  if (!*read) return base::Fail(base::Error::New("proxy not found"));
  const db::Proxy& stored = **read;
  if (stored.SubscriptionMissing) return base::Fail(base::Error::New("该节点已从订阅移除，请重新选择代理"));
  auto chain = ResolveProxyChain(db_, stored);
  if (!chain) return base::Fail(chain.error());
  std::vector<proxy::Node> nodes;
  nodes.reserve(chain->size());
  for (const auto& element : *chain) nodes.push_back(NodeOfProxy(element));

  auto probed = TestNodesWithNetworkPolicy(base::Context::Background(), db_, data_dir_, nodes);
  if (!probed) {
    if (auto err = StoreProxyChainTestResult(*chain, "fail", std::nullopt)) return base::Fail(err);
    if (probed.error().As<proxy::ProbeError>() != nullptr) return base::Fail(probed.error());
    ProfileLaunchSnapshot shown;
    shown.Proxy = stored;
    if (auto built = ProxyEndpointWithUpstream(db_, stored)) shown.ProxyEndpoint = std::move(*built);
    return base::Fail(
        base::Error::New("connection failed: " + SafeProfileLaunchError(probed.error().message(), &shown)));
  }
  chain->back().LatencyMs = probed->Latency;
  db::ProxyGeo location{.IP = probed->IP, .CountryCode = probed->Country};
  std::optional<geo::GeoIPResult> found;
  if (!data_dir_.empty() && !probed->IP.empty() && lookup) found = lookup(data_dir_, probed->IP);
  if (found) location = ExitLocationOf(*found);
  if (auto err = StoreProxyChainTestResult(*chain, "ok", location)) return base::Fail(err);
  return TestProxyResultOf(*probed, found ? &*found : nullptr);
}

base::Result<std::vector<ProxyTestItem>> ProxyService::TestAllProxies() {
  auto proxies = ListProxies();
  if (!proxies) return base::Fail(proxies.error());
  std::vector<ProxyTestItem> items(proxies->size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < items.size();) {
      ProxyTestItem& item = items[i];
      item.id = (*proxies)[i].ID;
      auto tested = TestProxy(item.id);
      if (tested) {
        item.ip = tested->ip;
        item.country = tested->country;
        item.latency_ms = tested->latency_ms;
      } else {
        item.error = tested.error().message();
      }
    }
  };
  const std::size_t workers = std::min(items.size(), static_cast<std::size_t>(std::max(1, options_.test_workers)));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) pool.emplace_back(work);
  for (auto& thread : pool) thread.join();
  return items;
}

base::Result<std::int64_t> ProxyService::RestoreSubscriptionProxyHistory() {
  auto proxies = ListProxies();
  if (!proxies) return base::Fail(proxies.error());
  std::map<std::string, std::map<std::string, db::SubscriptionNode>> nodes_by_subscription;
  std::int64_t restored = 0;
  for (const auto& p : *proxies) {
    if (p.Source != "subscription" || p.SubscriptionMissing || p.SubscriptionNodeID.empty() || !p.GeoIP.empty() ||
        !p.UpstreamProxyID.empty()) {
      continue;
    }
    auto known = nodes_by_subscription.find(p.SubscriptionID);
    if (known == nodes_by_subscription.end()) {
      auto listed = db::Subscriptions(db_).ListSubscriptionNodes(p.SubscriptionID);
      if (!listed) return base::Fail(base::Errorf("读取订阅检测历史：%w", listed.error()));
      std::map<std::string, db::SubscriptionNode> by_id;
      for (auto& node : *listed) by_id.emplace(node.ID, std::move(node));
      known = nodes_by_subscription.emplace(p.SubscriptionID, std::move(by_id)).first;
    }
    auto node = known->second.find(p.SubscriptionNodeID);
    if (node == known->second.end()) continue;
    const db::SubscriptionNode& n = node->second;
    if (n.Status != "active" || n.Proxy.GeoIP.empty() || n.NodeKey != proxy::Key(NodeOfProxy(p))) continue;
    db::Proxy tested = p;
    std::string status = p.LastStatus;
    if (status.empty()) {
      status = n.LastStatus;
      tested.LatencyMs = n.LatencyMs;
      tested.DownloadMbps = n.DownloadMbps;
    }
    auto written = db::Proxies(db_).RestoreProxyTestResult(tested, status, db::GeoOf(n.Proxy));
    if (!written) return base::Fail(base::Errorf("恢复订阅代理检测历史：%w", written.error()));
    if (*written) ++restored;
  }
  return restored;
}

}  // namespace wrenmoor::services
