// Proxy subscriptions: a remote list of proxies fetched again and again, the
// nodes of its latest list, and the result of pruning nodes that are gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/proxy.h"

namespace wrenmoor::db {

// One row of `proxy_subscriptions` plus two counts. Times are RFC 3339 text
// in UTC with whole seconds and "Z"; empty when never set.
struct ProxySubscription {
  std::string ID;
  std::string Name;
  std::string URL;
  int64_t RefreshIntervalMinutes = 0;  // 0: no automatic refresh
  bool Enabled = false;
  int64_t Revision = 0;  // settings version, +1 on every settings update
  std::string Format;
  std::string CreatedAt;
  std::string LastRefreshAt;
  std::string NextRefreshAt;
  std::string LastError;
  std::string Warnings;  // JSON array of strings, as text
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;
  int64_t ExpiresAt = 0;
  int64_t NodeCount = 0;      // read only: active nodes
  int64_t ImportedCount = 0;  // read only: proxies imported from it

  friend bool operator==(const ProxySubscription&, const ProxySubscription&) = default;
};

inline constexpr const char* kNodeActive = "active";
inline constexpr const char* kNodeMissing = "missing";

// One row of `subscription_nodes`.
struct SubscriptionNode {
  std::string ID;  // stable across refreshes while the node is matched
  std::string SubscriptionID;
  std::string NodeKey;          // identity key computed by the caller; unique per subscription
  db::Proxy Proxy;              // the node's proxy definition
  std::string Status;           // "active" or "missing"
  std::string ImportedProxyID;  // read only
  std::string LastStatus;
  int64_t LatencyMs = 0;
  double DownloadMbps = 0;
  std::string TestError;
  std::string TestedAt;

  friend bool operator==(const SubscriptionNode&, const SubscriptionNode&) = default;
};

// Counts of one import of subscription nodes as proxies.
struct SubscriptionImportResult {
  int64_t Imported = 0;
  int64_t Skipped = 0;  // not active, or already imported
};

struct SubscriptionDeleteResult {
  int64_t NodesDeleted = 0;
  int64_t ProxiesDeleted = 0;
  int64_t ProxiesKept = 0;
  std::vector<std::string> KeptProxyNames;
  std::vector<std::string> DeletedNodeIDs;

  friend bool operator==(const SubscriptionDeleteResult&, const SubscriptionDeleteResult&) = default;
};

}  // namespace wrenmoor::db
