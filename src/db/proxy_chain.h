// Upstream chains of saved proxies: walking a chain, checking a chain
// snapshot, and the schema's refusal messages as sentinel errors.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/proxy.h"

namespace wrenmoor::db {

// Reads one proxy by ID: no value when the ID does not exist.
using ProxyReader = std::function<base::Result<std::optional<Proxy>>(const std::string& id)>;

// The chain of the proxy `id`, first hop first and `id` last, read through
// `read`. A repeated ID gives ErrProxyUpstreamCycle; an empty requested ID,
// a missing proxy or a subscription-missing one gives
// ErrProxyUpstreamUnavailable; other read errors are returned unchanged.
base::Result<std::vector<Proxy>> ResolveChain(const std::string& id, const ProxyReader& read);

// Checks a tested chain (first hop first). ErrInvalidProxyChainSnapshot when
// it is empty, an ID is empty or repeated, or a link does not name the
// element before it; false when an element was subscription-missing at test
// time (nothing may be stored); true otherwise.
base::Result<bool> CheckChainSnapshot(std::span<const Proxy> chain);

// The trigger refusals "proxy_upstream_cycle", "proxy_upstream_unavailable"
// and "proxy_upstream_in_use" become their sentinels; any other error is
// returned as it is.
base::Error ProxyUpstreamError(const base::Error& err);

}  // namespace wrenmoor::db
