// Node tests of a subscription: one job per subscription, its probes on a
// pool of four (connectivity) or two (throughput) threads, each result
// published as it finishes and stored only while the node still is the one
// tested.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "appevents/events.h"
#include "db/db.h"
#include "db/proxies.h"
#include "db/subscriptions.h"
#include "geo/geolite.h"
#include "services/network_probe.h"
#include "services/subscription_service.h"

namespace wrenmoor::services {

namespace {

constexpr std::size_t kMaxTestNodes = 5000;
constexpr const char* kStopped = "检测已停止";

proxy::Node NodeOf(const db::Proxy& p) {
  return proxy::Node{p.Name, p.Protocol, p.Host, p.Port, p.Username, p.Password, p.ConfigJSON};
}

}  // namespace

base::Result<std::vector<SubscriptionProbeItem>> SubscriptionService::TestSelected(
    std::string_view subscription_id, std::span<const std::string> node_ids, std::string_view mode) {
  if (mode != "connect" && mode != "speed") return base::Fail(base::Error::New("检测方式无效"));
  if (node_ids.empty() || node_ids.size() > kMaxTestNodes) {
    return base::Fail(base::Error::New("请选择需要检测的节点，单次最多 5000 个"));
  }
  auto listed = ListNodes(subscription_id);
  if (!listed) return base::Fail(listed.error());
  const std::set<std::string_view> wanted(node_ids.begin(), node_ids.end());
  std::vector<db::SubscriptionNode> nodes;
  for (auto& node : *listed) {
    if (node.Status == db::kNodeActive && wanted.contains(node.ID)) nodes.push_back(std::move(node));
  }
  if (nodes.empty()) return base::Fail(base::Error::New("选择的节点已移除，请刷新列表"));

  auto job = base::Context::WithCancel(ServiceContext());
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      job->Cancel();
      return base::Fail(ErrApplicationClosing);
    }
    if (jobs_.contains(subscription_id)) {
      job->Cancel();
      return base::Fail(ErrSubscriptionTestRunning);
    }
    jobs_.emplace(std::string(subscription_id), job);
    TaskStarted();
  }

  const std::size_t slots = mode == "connect" ? 4 : 2;
  const int total = static_cast<int>(nodes.size());
  std::vector<SubscriptionProbeItem> items(nodes.size());
  std::atomic<std::size_t> next{0};
  std::atomic<int> completed{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < nodes.size();) {
      SubscriptionProbeItem item{.SubscriptionID = std::string(subscription_id),
                                 .NodeID = nodes[i].ID,
                                 .Mode = std::string(mode),
                                 .Total = total};
      if (job->Done()) {
        item.Status = "cancelled";
        item.Error = kStopped;
        items[i] = std::move(item);
        continue;
      }
      item = ProbeNode(job, std::move(item), nodes[i]);
      item.Completed = completed.fetch_add(1) + 1;
      items[i] = item;
      appevents::Emit(appevents::kSubscriptionProbeProgress, item);
    }
  };
  std::vector<std::thread> pool;
  const std::size_t workers = std::min(slots, nodes.size());
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) pool.emplace_back(work);
  for (auto& thread : pool) thread.join();

  appevents::Emit(appevents::kSubscriptionsChanged, std::string(subscription_id));
  job->Cancel();
  {
    std::lock_guard lock(mu_);
    jobs_.erase(std::string(subscription_id));
  }
  TaskEnded();
  return items;
}

void SubscriptionService::CancelTests(std::string_view subscription_id) {
  base::Context::Ptr job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(subscription_id);
    if (it != jobs_.end()) job = it->second;
  }
  if (job) job->Cancel();
}

SubscriptionProbeItem SubscriptionService::ProbeNode(const base::Context::Ptr& job, SubscriptionProbeItem item,
                                                     const db::SubscriptionNode& node) {
  const proxy::Node tested = NodeOf(node.Proxy);
  std::optional<db::ProxyGeo> location;
  auto probed = options_.probe(job, tested);
  if (!probed) {
    item.Status = "fail";
    item.Error = probed.error().message();
  } else {
    item.Status = "ok";
    item.LatencyMs = probed->Latency;
    location.emplace();
    location->IP = probed->IP;
    location->CountryCode = probed->Country;
    if (!data_dir_.empty() && !probed->IP.empty()) {
      if (auto found = geo::LookupIP(data_dir_, probed->IP)) location = ExitLocationOf(*found);
    }
    if (item.Mode == "speed") {
      auto speed = options_.speed(job, tested);
      if (speed) {
        item.DownloadMbps = *speed;
      } else {
        item.Error = speed.error().message();
      }
    }
  }
  if (job->Done()) {
    item.Status = "cancelled";
    item.Error = kStopped;
    return item;
  }

  auto stored = db::Subscriptions(db_).StoreSubscriptionNodeTest(node, item.Status, item.LatencyMs, item.DownloadMbps,
                                                                 item.Error, location);
  if (!stored) {
    item.Error = "无法保存检测结果";
    return item;
  }
  if (!*stored) {
    item.Status = "changed";
    item.Error = "节点已更新，旧检测结果未保存";
    return item;
  }
  if (!node.ImportedProxyID.empty()) {
    db::Proxy imported = node.Proxy;
    imported.ID = node.ImportedProxyID;
    imported.LatencyMs = item.LatencyMs;
    imported.DownloadMbps = item.DownloadMbps;
    if (!db::Proxies(db_).StoreProxyTestResult(imported, item.Status, location)) item.Error = "无法保存检测结果";
  }
  return item;
}

}  // namespace wrenmoor::services
