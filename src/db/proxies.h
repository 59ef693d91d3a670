// The proxies repository: saved proxies, upstream chains and test results.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/db.h"
#include "db/proxy.h"

namespace wrenmoor::db {

class Proxies {
 public:
  explicit Proxies(DB& db) : db_(db) {}

  // Every saved proxy, newest first.
  base::Result<std::vector<Proxy>> ListProxies();
  // No value and no error when the ID does not exist.
  base::Result<std::optional<Proxy>> GetProxy(std::string_view id);
  // The chain through which the proxy is reached: first hop first, the
  // proxy itself last. Read in one transaction.
  base::Result<std::vector<Proxy>> ResolveProxyChain(std::string_view id);
  // Fills an empty ID, source ("manual") and config ("{}") into `p`.
  base::Error CreateProxy(Proxy& p);
  // Writes name, connection fields and upstream; the test results are
  // cleared when a connection field changes. ErrNotFound for an absent ID.
  base::Error UpdateProxy(const Proxy& p);
  // The same on a connection the caller holds (inside its own transaction).
  base::Error UpdateProxyWithConnection(Conn& conn, const Proxy& p);
  // ErrProxyUpstreamInUse while another proxy is chained behind it.
  base::Error DeleteProxy(std::string_view id);
  base::Error ResetProxyTraffic(std::string_view id);

  // Test results are stored only while the tested identity still holds
  // (for a chain: every proxy of the chain); otherwise nothing is written
  // and the result is false. Latency and download come from the tested
  // record and count only for the status "ok". The Restore forms copy a
  // remembered result back only onto a proxy without a location whose
  // status is still the tested record's LastStatus.
  base::Result<bool> StoreProxyTestResult(const Proxy& tested, std::string_view status,
                                          const std::optional<ProxyGeo>& geo = std::nullopt);
  base::Result<bool> RestoreProxyTestResult(const Proxy& tested, std::string_view status,
                                            const std::optional<ProxyGeo>& geo = std::nullopt);
  base::Result<bool> StoreProxyChainTestResult(std::span<const Proxy> chain, std::string_view status,
                                               const std::optional<ProxyGeo>& geo = std::nullopt);
  base::Result<bool> RestoreProxyChainTestResult(std::span<const Proxy> chain, std::string_view status,
                                                 const std::optional<ProxyGeo>& geo = std::nullopt);
  // Also requires that the profile still uses the chain's last proxy.
  base::Result<bool> StoreProfileProxyChainTestResult(std::string_view profile_id, std::span<const Proxy> chain,
                                                      std::string_view status,
                                                      const std::optional<ProxyGeo>& geo = std::nullopt);
  // Proxy ID -> number of profiles using it (unused proxies are absent).
  base::Result<std::map<std::string, std::int64_t>> ProxyProfileCounts();

 private:
  DB& db_;
};

}  // namespace wrenmoor::db
