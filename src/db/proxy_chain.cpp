#include "db/proxy_chain.h"

#include <algorithm>
#include <unordered_set>

#include "db/errors.h"

namespace wrenmoor::db {

base::Result<std::vector<Proxy>> ResolveChain(const std::string& id, const ProxyReader& read) {
  std::vector<Proxy> chain;
  std::unordered_set<std::string> visited;
  std::string current = id;
  while (!current.empty()) {
    if (!visited.insert(current).second) return base::Fail(ErrProxyUpstreamCycle);
    auto row = read(current);
    if (!row) return base::Fail(row.error());
    if (!row->has_value() || (*row)->SubscriptionMissing) {
      return base::Fail(ErrProxyUpstreamUnavailable);
    }
    current = (*row)->UpstreamProxyID;
    chain.push_back(std::move(**row));
  }
  if (chain.empty()) return base::Fail(ErrProxyUpstreamUnavailable);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

base::Result<bool> CheckChainSnapshot(std::span<const Proxy> chain) {
  if (chain.empty()) return base::Fail(ErrInvalidProxyChainSnapshot);
  std::unordered_set<std::string_view> seen;
  std::string_view previous;
  for (const auto& p : chain) {
    if (p.ID.empty() || !seen.insert(p.ID).second || p.UpstreamProxyID != previous) {
      return base::Fail(ErrInvalidProxyChainSnapshot);
    }
    if (p.SubscriptionMissing) return false;
    previous = p.ID;
  }
  return true;
}

base::Error ProxyUpstreamError(const base::Error& err) {
  if (err.ok()) return err;
  const std::string& text = err.message();
  if (text.find("proxy_upstream_cycle") != std::string::npos) return ErrProxyUpstreamCycle;
  if (text.find("proxy_upstream_unavailable") != std::string::npos) {
    return ErrProxyUpstreamUnavailable;
  }
  if (text.find("proxy_upstream_in_use") != std::string::npos) return ErrProxyUpstreamInUse;
  return err;
}

}  // namespace wrenmoor::db
