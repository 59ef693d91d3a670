// The subscriptions repository: proxy subscriptions, their nodes, refresh,
// import and pruning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/db.h"
#include "db/subscription.h"

namespace wrenmoor::db {

class Subscriptions {
 public:
  explicit Subscriptions(DB& db) : db_(db) {}

  // Newest first.
  base::Result<std::vector<ProxySubscription>> ListProxySubscriptions();
  // ErrNotFound when absent.
  base::Result<ProxySubscription> GetProxySubscription(std::string_view id);
  // Creates (empty ID; ID and CreatedAt are filled in) or updates the
  // settings and raises the revision. ErrSubscriptionURLExists when another
  // subscription has the URL.
  base::Error SaveProxySubscription(ProxySubscription& s);
  // Its imported proxies stay, as manual proxies.
  base::Error DeleteProxySubscription(std::string_view id);
  // Active nodes first, then by name and ID.
  base::Result<std::vector<SubscriptionNode>> ListSubscriptionNodes(std::string_view subscription_id);
  // Merges a fetched list into the stored nodes. `s` is the subscription as
  // read before the fetch, carrying the new format, warnings and provider
  // figures; ErrSubscriptionChanged when its settings were saved meanwhile.
  base::Error ApplySubscriptionRefresh(const ProxySubscription& s, std::span<const SubscriptionNode> nodes);
  // Records a failed refresh unless the settings changed meanwhile.
  base::Error StoreSubscriptionRefreshError(const ProxySubscription& s, std::string_view message);
  // Imports active nodes as proxies with their test results.
  base::Result<SubscriptionImportResult> ImportSubscriptionNodes(std::string_view subscription_id,
                                                                 std::span<const std::string> node_ids);
  // Stores a node test unless the node changed key, went missing or was
  // deleted since; false then.
  base::Result<bool> StoreSubscriptionNodeTest(const SubscriptionNode& node, std::string_view status,
                                               std::int64_t latency_ms, double download_mbps,
                                               std::string_view test_error,
                                               const std::optional<ProxyGeo>& geo = std::nullopt);
  // Deletes missing nodes (the given ones, or all when the list is empty)
  // and their unused imported proxies; proxies in use stay, detached.
  base::Result<SubscriptionDeleteResult> DeleteMissingSubscriptionNodes(std::string_view subscription_id,
                                                                        std::span<const std::string> node_ids = {});

 private:
  DB& db_;
};

}  // namespace wrenmoor::db
