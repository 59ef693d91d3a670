// Saved proxies, their upstream chains and their test results.
#include "db/proxies.h"

#include <functional>
#include <string>
#include <string_view>

#include "base/random.h"
#include "db/proxy_chain.h"
#include "db/proxy_store.h"

namespace wrenmoor::db {

using base::Error;

namespace proxystore {

namespace {

constexpr std::string_view kProxyColumns =
    R"sql(SELECT id, name, protocol, host, port, username, password,
    COALESCE(traffic_rx,0), COALESCE(traffic_tx,0), created_at,
    COALESCE(geo_ip,''), COALESCE(geo_country_code,''), COALESCE(geo_country_name,''),
    COALESCE(geo_region,''), COALESCE(geo_city,''), COALESCE(geo_latitude,0),
    COALESCE(geo_longitude,0), COALESCE(geo_time_zone,''), COALESCE(last_status,''),
    COALESCE(config_json,'{}'), source, COALESCE(subscription_id,''),
    COALESCE(subscription_node_id,''), subscription_missing, COALESCE(upstream_proxy_id,''),
    COALESCE((SELECT name FROM proxy_subscriptions WHERE id=proxies.subscription_id),''),
    latency_ms, download_mbps FROM proxies)sql";

// The eleven test columns with their reset values, in the order the update
// assigns them.
constexpr std::pair<std::string_view, std::string_view> kTestMetadata[] = {
    {"geo_ip", "''"},      {"geo_country_code", "''"}, {"geo_country_name", "''"}, {"geo_region", "''"},
    {"geo_city", "''"},    {"geo_latitude", "0"},      {"geo_longitude", "0"},     {"geo_time_zone", "''"},
    {"last_status", "''"}, {"latency_ms", "0"},        {"download_mbps", "0"},
};

std::optional<std::string_view> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

// Test values are kept only for a successful test.
std::pair<int64_t, double> Measured(const Proxy& tested, std::string_view status) {
  if (status == "ok") return {tested.LatencyMs, tested.DownloadMbps};
  return {0, 0};
}

constexpr std::string_view kStoreTest = R"sql(UPDATE proxies SET last_status=?,latency_ms=?,download_mbps=?)sql";
constexpr std::string_view kStoreGeo =
    R"sql(,geo_ip=?,geo_country_code=?,geo_country_name=?,geo_region=?,geo_city=?,geo_latitude=?,geo_longitude=?,geo_time_zone=?)sql";

Error BindGeo(Stmt& st, int& index, const ProxyGeo& g) {
  for (Error err : {st.Bind(++index, g.IP), st.Bind(++index, g.CountryCode), st.Bind(++index, g.Country),
                    st.Bind(++index, g.Region), st.Bind(++index, g.City), st.Bind(++index, g.Latitude),
                    st.Bind(++index, g.Longitude), st.Bind(++index, g.TimeZone)}) {
    if (err) return err;
  }
  return {};
}

// Binds a proxy's chain identity in the order of kChainIdentityGuard.
Error BindChainIdentity(Stmt& st, int& index, const Proxy& p) {
  for (Error err : {st.Bind(++index, p.ID), st.Bind(++index, p.Protocol), st.Bind(++index, p.Host),
                    st.Bind(++index, p.Port), st.Bind(++index, p.Username), st.Bind(++index, p.Password),
                    st.Bind(++index, ConfigOrEmptyObject(p.ConfigJSON)), st.Bind(++index, p.UpstreamProxyID)}) {
    if (err) return err;
  }
  return {};
}

base::Result<std::optional<Proxy>> ReadProxy(Conn& conn, std::string_view id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto st, conn.Query(std::string(kProxyColumns) + R"sql( WHERE id=?)sql", id));
  auto row = st.Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<Proxy>();
  WRENMOOR_ASSIGN_OR_RETURN(auto p, ScanProxy(st));
  return std::optional<Proxy>(std::move(p));
}

}  // namespace

base::Result<Proxy> ScanProxy(Stmt& st) {
  Proxy p;
  p.ID = st.Text(0);
  p.Name = st.Text(1);
  p.Protocol = st.Text(2);
  p.Host = st.Text(3);
  p.Port = st.Int64(4);
  p.Username = st.Text(5);
  p.Password = st.Text(6);
  p.TrafficRx = st.Int64(7);
  p.TrafficTx = st.Int64(8);
  WRENMOOR_ASSIGN_OR_RETURN(auto created, base::ParseSQLite(st.Text(9)));
  p.CreatedAt = created;
  p.GeoIP = st.Text(10);
  p.GeoCountryCode = st.Text(11);
  p.GeoCountryName = st.Text(12);
  p.GeoRegion = st.Text(13);
  p.GeoCity = st.Text(14);
  p.GeoLatitude = st.Double(15);
  p.GeoLongitude = st.Double(16);
  p.GeoTimeZone = st.Text(17);
  p.LastStatus = st.Text(18);
  p.ConfigJSON = st.Text(19);
  p.Source = st.Text(20);
  p.SubscriptionID = st.Text(21);
  p.SubscriptionNodeID = st.Text(22);
  p.SubscriptionMissing = st.Int64(23) != 0;
  p.UpstreamProxyID = st.Text(24);
  p.SubscriptionName = st.Text(25);
  p.LatencyMs = st.Int64(26);
  p.DownloadMbps = st.Double(27);
  return p;
}

std::string UpdateProxyConfigSQL(bool keep_metadata, bool keep_upstream) {
  std::string sql =
      R"sql(UPDATE proxies SET name=?, protocol=?, host=?, port=?, username=?, password=?, config_json=?)sql";
  if (!keep_upstream) sql += R"sql(, upstream_proxy_id=?)sql";
  if (!keep_metadata) {
    for (auto [column, reset] : kTestMetadata) {
      sql += ", ";
      sql += column;
      sql += "=CASE WHEN protocol<>? OR host<>? OR port<>? OR username<>? OR password<>? OR config_json<>? THEN ";
      sql += reset;
      sql += " ELSE ";
      sql += column;
      sql += " END";
    }
  }
  sql += R"sql( WHERE id=?)sql";
  return sql;
}

Error UpdateProxyConfig(Stmt& st, Conn& conn, const Proxy& p, bool keep_metadata, bool keep_upstream) {
  const std::string config = ConfigOrEmptyObject(p.ConfigJSON);
  WRENMOOR_RETURN_IF_ERROR(st.Reset());
  int index = 0;
  for (Error err :
       {st.Bind(++index, p.Name), st.Bind(++index, p.Protocol), st.Bind(++index, p.Host), st.Bind(++index, p.Port),
        st.Bind(++index, p.Username), st.Bind(++index, p.Password), st.Bind(++index, config)}) {
    if (err) return err;
  }
  if (!keep_upstream) WRENMOOR_RETURN_IF_ERROR(st.Bind(++index, NullIfEmpty(p.UpstreamProxyID)));
  if (!keep_metadata) {
    for (size_t i = 0; i < std::size(kTestMetadata); ++i) {
      for (Error err : {st.Bind(++index, p.Protocol), st.Bind(++index, p.Host), st.Bind(++index, p.Port),
                        st.Bind(++index, p.Username), st.Bind(++index, p.Password), st.Bind(++index, config)}) {
        if (err) return err;
      }
    }
  }
  WRENMOOR_RETURN_IF_ERROR(st.Bind(++index, p.ID));
  if (Error err = st.Run(); err) return ProxyUpstreamError(err);
  if (conn.Changes() == 0) return ErrNotFound;
  return {};
}

Error UpdateProxyConfig(Conn& conn, const Proxy& p, bool keep_metadata, bool keep_upstream) {
  auto st = conn.Prepare(UpdateProxyConfigSQL(keep_metadata, keep_upstream));
  if (!st) return st.error();
  return UpdateProxyConfig(*st, conn, p, keep_metadata, keep_upstream);
}

}  // namespace proxystore

using namespace proxystore;

namespace {

// Runs one guarded result UPDATE: "SET" with the measured values and the
// optional geo, then `guard` (its text starts with " WHERE"), whose
// parameters `bind_guard` binds. True when a row was written.
base::Result<bool> StoreGuarded(DB& db, const Proxy& target, std::string_view status,
                                const std::optional<ProxyGeo>& geo, std::string_view guard,
                                const std::function<Error(Stmt&, int&)>& bind_guard) {
  auto [latency, download] = Measured(target, status);
  std::string sql(kStoreTest);
  if (geo) sql += kStoreGeo;
  sql += guard;
  return db.WithConn([&](Conn& conn) -> base::Result<bool> {
    WRENMOOR_ASSIGN_OR_RETURN(auto st, conn.Query(sql, status, latency, download));
    int index = 3;
    if (geo) {
      if (Error err = BindGeo(st, index, *geo); err) return base::Fail(err);
    }
    if (Error err = bind_guard(st, index); err) return base::Fail(err);
    if (Error err = st.Run(); err) return base::Fail(err);
    return conn.Changes() > 0;
  });
}

base::Result<bool> StoreTestResult(DB& db, const Proxy& tested, std::string_view status,
                                   const std::optional<ProxyGeo>& geo, bool restore) {
  std::string guard =
      R"sql( WHERE id=? AND protocol=? AND host=? AND port=? AND username=? AND password=?
      AND config_json=? AND COALESCE(upstream_proxy_id,'')=? AND subscription_missing=0)sql";
  if (restore) guard += R"sql( AND geo_ip='' AND last_status=?)sql";
  return StoreGuarded(db, tested, status, geo, guard, [&](Stmt& st, int& index) -> Error {
    WRENMOOR_RETURN_IF_ERROR(BindChainIdentity(st, index, tested));
    if (restore) return st.Bind(++index, tested.LastStatus);
    return {};
  });
}

base::Result<bool> StoreChainTestResult(DB& db, std::string_view profile_id, std::span<const Proxy> chain,
                                        std::string_view status, const std::optional<ProxyGeo>& geo, bool restore) {
  auto usable = CheckChainSnapshot(chain);
  if (!usable || !*usable) return usable;
  const Proxy& target = chain.back();
  std::string guard = R"sql( WHERE id=?)sql";
  for (size_t i = 0; i < chain.size(); ++i) {
    guard +=
        R"sql( AND EXISTS (SELECT 1 FROM proxies chain_node WHERE chain_node.id=? AND chain_node.protocol=?
        AND chain_node.host=? AND chain_node.port=? AND chain_node.username=?
        AND chain_node.password=? AND chain_node.config_json=?
        AND COALESCE(chain_node.upstream_proxy_id,'')=? AND chain_node.subscription_missing=0))sql";
  }
  if (!profile_id.empty()) guard += R"sql( AND EXISTS (SELECT 1 FROM profiles WHERE id=? AND proxy_id=?))sql";
  if (restore) guard += R"sql( AND geo_ip='' AND last_status=?)sql";
  return StoreGuarded(db, target, status, geo, guard, [&](Stmt& st, int& index) -> Error {
    WRENMOOR_RETURN_IF_ERROR(st.Bind(++index, target.ID));
    for (const auto& p : chain) WRENMOOR_RETURN_IF_ERROR(BindChainIdentity(st, index, p));
    if (!profile_id.empty()) {
      WRENMOOR_RETURN_IF_ERROR(st.Bind(++index, profile_id));
      WRENMOOR_RETURN_IF_ERROR(st.Bind(++index, target.ID));
    }
    if (restore) return st.Bind(++index, target.LastStatus);
    return {};
  });
}

}  // namespace

base::Result<std::vector<Proxy>> Proxies::ListProxies() {
  return db_.WithConn([](Conn& conn) -> base::Result<std::vector<Proxy>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto st, conn.Query(std::string(kProxyColumns) + R"sql( ORDER BY created_at DESC)sql"));
    return CollectRows(st, [](Stmt& row) -> base::Result<Proxy> {
      auto p = ScanProxy(row);
      if (!p) return base::Fail(base::Wrap(p.error(), "scan proxy"));
      return p;
    });
  });
}

base::Result<std::optional<Proxy>> Proxies::GetProxy(std::string_view id) {
  return db_.WithConn([&](Conn& conn) { return ReadProxy(conn, id); });
}

base::Result<std::vector<Proxy>> Proxies::ResolveProxyChain(std::string_view id) {
  // One read transaction for the whole walk; it writes nothing and is
  // rolled back when it goes out of scope.
  WRENMOOR_ASSIGN_OR_RETURN(auto tx, db_.Begin());
  return ResolveChain(std::string(id), [&](const std::string& current) { return ReadProxy(tx.conn(), current); });
}

Error Proxies::CreateProxy(Proxy& p) {
  if (p.ID.empty()) p.ID = base::NewUUID();
  if (p.Source.empty()) p.Source = "manual";
  if (p.ConfigJSON.empty()) p.ConfigJSON = "{}";
  Error err = db_.Exec(
      R"sql(INSERT INTO proxies (id, name, protocol, host, port, username, password, config_json, source,
      subscription_id, subscription_node_id, upstream_proxy_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?))sql",
      p.ID, p.Name, p.Protocol, p.Host, p.Port, p.Username, p.Password, p.ConfigJSON, p.Source,
      NullIfEmpty(p.SubscriptionID), NullIfEmpty(p.SubscriptionNodeID), NullIfEmpty(p.UpstreamProxyID));
  return ProxyUpstreamError(err);
}

Error Proxies::UpdateProxy(const Proxy& p) {
  return db_.WithConn([&](Conn& conn) { return UpdateProxyConfig(conn, p, false, false); });
}

Error Proxies::UpdateProxyWithConnection(Conn& conn, const Proxy& p) {
  return UpdateProxyConfig(conn, p, false, false);
}

Error Proxies::DeleteProxy(std::string_view id) {
  return ProxyUpstreamError(db_.Exec(R"sql(DELETE FROM proxies WHERE id=?)sql", id));
}

Error Proxies::ResetProxyTraffic(std::string_view id) {
  return db_.Exec(R"sql(UPDATE proxies SET traffic_rx = 0, traffic_tx = 0 WHERE id = ?)sql", id);
}

base::Result<bool> Proxies::StoreProxyTestResult(const Proxy& tested, std::string_view status,
                                                 const std::optional<ProxyGeo>& geo) {
  return StoreTestResult(db_, tested, status, geo, false);
}

base::Result<bool> Proxies::RestoreProxyTestResult(const Proxy& tested, std::string_view status,
                                                   const std::optional<ProxyGeo>& geo) {
  return StoreTestResult(db_, tested, status, geo, true);
}

base::Result<bool> Proxies::StoreProxyChainTestResult(std::span<const Proxy> chain, std::string_view status,
                                                      const std::optional<ProxyGeo>& geo) {
  return StoreChainTestResult(db_, {}, chain, status, geo, false);
}

base::Result<bool> Proxies::RestoreProxyChainTestResult(std::span<const Proxy> chain, std::string_view status,
                                                        const std::optional<ProxyGeo>& geo) {
  return StoreChainTestResult(db_, {}, chain, status, geo, true);
}

base::Result<bool> Proxies::StoreProfileProxyChainTestResult(std::string_view profile_id, std::span<const Proxy> chain,
                                                             std::string_view status,
                                                             const std::optional<ProxyGeo>& geo) {
  if (profile_id.empty()) return base::Fail(ErrNotFound);
  return StoreChainTestResult(db_, profile_id, chain, status, geo, false);
}

base::Result<std::map<std::string, int64_t>> Proxies::ProxyProfileCounts() {
  return db_.WithConn([](Conn& conn) -> base::Result<std::map<std::string, int64_t>> {
    auto st =
        conn.Query(R"sql(SELECT proxy_id, COUNT(*) FROM profiles WHERE proxy_id IS NOT NULL GROUP BY proxy_id)sql");
    if (!st) return base::Fail(st.error());
    auto rows = CollectRows(*st, [](Stmt& row) -> base::Result<std::pair<std::string, int64_t>> {
      return std::pair{row.Text(0), row.Int64(1)};
    });
    if (!rows) return base::Fail(rows.error());
    return std::map<std::string, int64_t>(rows->begin(), rows->end());
  });
}

}  // namespace wrenmoor::db
