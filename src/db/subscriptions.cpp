// Proxy subscriptions, the nodes of their latest lists and the proxies
// imported from them.
#include "db/subscriptions.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/random.h"
#include "db/node_match.h"
#include "db/proxy_json.h"
#include "db/proxy_store.h"

namespace wrenmoor::db {

namespace {

using base::Error;
using namespace proxystore;

const Error& ErrInvalidNodeData() {
  static const Error err = Error::New("订阅节点存储内容无效");
  return err;
}

constexpr std::string_view kSubscriptionColumns =
    R"sql(SELECT s.id, s.name, s.url, s.refresh_interval_minutes, s.enabled, s.revision, s.format,
    s.created_at, s.last_refresh_at, s.next_refresh_at, s.last_error, s.warnings, s.upload_bytes,
    s.download_bytes, s.total_bytes, s.expires_at,
    (SELECT COUNT(*) FROM subscription_nodes n WHERE n.subscription_id=s.id AND n.status='active'),
    (SELECT COUNT(*) FROM proxies p WHERE p.subscription_id=s.id)
    FROM proxy_subscriptions s)sql";

constexpr std::string_view kNodeColumns =
    R"sql(SELECT n.id, n.subscription_id, n.node_key, n.data_json, n.status, COALESCE(p.id,''),
    n.last_status, n.latency_ms, n.download_mbps, n.test_error, n.tested_at, n.geo_json
    FROM subscription_nodes n LEFT JOIN proxies p ON p.subscription_node_id=n.id
    WHERE n.subscription_id=? ORDER BY n.status, n.name, n.id)sql";

// Takes the write lock of a plain transaction: the statement changes
// nothing, but makes every later read of the transaction stable.
constexpr std::string_view kWriteLock = R"sql(UPDATE proxy_subscriptions SET revision=revision WHERE id=?)sql";

// Subscription rows hold RFC 3339 text in UTC with whole seconds.
std::string TimeText(const base::Time& t) { return base::FormatRFC3339(t); }

std::string NextRefresh(const ProxySubscription& s, const base::Time& now) {
  if (!s.Enabled || s.RefreshIntervalMinutes <= 0) return "";
  // Far beyond any calendar the text can show; keeps the sum in range.
  const int64_t minutes = std::min<int64_t>(s.RefreshIntervalMinutes, int64_t{1} << 40);
  return TimeText(base::Time::Unix(now.unix_seconds() + minutes * 60));
}

ProxySubscription ScanSubscription(Stmt& st) {
  ProxySubscription s;
  s.ID = st.Text(0);
  s.Name = st.Text(1);
  s.URL = st.Text(2);
  s.RefreshIntervalMinutes = st.Int64(3);
  s.Enabled = st.Int64(4) != 0;
  s.Revision = st.Int64(5);
  s.Format = st.Text(6);
  s.CreatedAt = st.Text(7);
  s.LastRefreshAt = st.Text(8);
  s.NextRefreshAt = st.Text(9);
  s.LastError = st.Text(10);
  s.Warnings = st.Text(11);
  s.UploadBytes = st.Int64(12);
  s.DownloadBytes = st.Int64(13);
  s.TotalBytes = st.Int64(14);
  s.ExpiresAt = st.Int64(15);
  s.NodeCount = st.Int64(16);
  s.ImportedCount = st.Int64(17);
  return s;
}

base::Result<SubscriptionNode> ScanSubscriptionNode(Stmt& st) {
  SubscriptionNode n;
  n.ID = st.Text(0);
  n.SubscriptionID = st.Text(1);
  n.NodeKey = st.Text(2);
  auto proxy = DecodeProxyJSON(st.Text(3));
  if (!proxy) return base::Fail(ErrInvalidNodeData());
  n.Status = st.Text(4);
  n.ImportedProxyID = st.Text(5);
  n.LastStatus = st.Text(6);
  n.LatencyMs = st.Int64(7);
  n.DownloadMbps = st.Double(8);
  n.TestError = st.Text(9);
  n.TestedAt = st.Text(10);
  WRENMOOR_ASSIGN_OR_RETURN(auto geo, DecodeProxyGeoJSON(st.Text(11)));
  n.Proxy = std::move(*proxy);
  n.Proxy.ID = n.ID;
  n.Proxy.Source = "subscription";
  n.Proxy.SubscriptionID = n.SubscriptionID;
  SetGeo(n.Proxy, geo);
  n.Proxy.LastStatus = n.LastStatus;
  return n;
}

base::Result<std::vector<SubscriptionNode>> ListNodes(Conn& conn, std::string_view subscription_id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto st, conn.Query(kNodeColumns, subscription_id));
  return CollectRows(st, ScanSubscriptionNode);
}

// Runs one prepared statement again with new arguments.
template <class... Args>
Error Rerun(Stmt& st, const Args&... args) {
  WRENMOOR_RETURN_IF_ERROR(st.Reset());
  WRENMOOR_RETURN_IF_ERROR(st.BindAll(args...));
  return st.Run();
}

std::string WarningsOrEmptyList(const std::string& warnings) { return warnings.empty() ? "[]" : warnings; }

}  // namespace

base::Result<std::vector<ProxySubscription>> Subscriptions::ListProxySubscriptions() {
  return db_.WithConn([](Conn& conn) -> base::Result<std::vector<ProxySubscription>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto st,
                              conn.Query(std::string(kSubscriptionColumns) + R"sql( ORDER BY s.created_at DESC)sql"));
    return CollectRows(st, [](Stmt& row) -> base::Result<ProxySubscription> { return ScanSubscription(row); });
  });
}

base::Result<ProxySubscription> Subscriptions::GetProxySubscription(std::string_view id) {
  return db_.WithConn([&](Conn& conn) -> base::Result<ProxySubscription> {
    WRENMOOR_ASSIGN_OR_RETURN(auto st, conn.Query(std::string(kSubscriptionColumns) + R"sql( WHERE s.id=?)sql", id));
    auto row = st.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(ErrNotFound);
    return ScanSubscription(st);
  });
}

Error Subscriptions::SaveProxySubscription(ProxySubscription& s) {
  return db_.InTx([&](Tx& tx) -> Error {
    Conn& conn = tx.conn();
    // The write lock before the check: no other save can take the URL
    // between the check and the write.
    WRENMOOR_RETURN_IF_ERROR(conn.Exec(kWriteLock, s.ID));
    auto other = conn.QueryText(R"sql(SELECT id FROM proxy_subscriptions WHERE url=? AND id<>?)sql", s.URL, s.ID);
    if (!other) return other.error();
    if (*other) return ErrSubscriptionURLExists;
    const auto now = NowUTC();
    const std::string next = NextRefresh(s, now);
    if (!s.ID.empty()) {
      WRENMOOR_RETURN_IF_ERROR(
          conn.Exec(R"sql(UPDATE proxy_subscriptions SET name=?, url=?, refresh_interval_minutes=?, enabled=?,
                    next_refresh_at=?, revision=revision+1 WHERE id=?)sql",
                    s.Name, s.URL, s.RefreshIntervalMinutes, s.Enabled, next, s.ID));
      if (conn.Changes() == 0) return ErrNotFound;
      return {};
    }
    std::string id = base::NewUUID();
    std::string created = TimeText(now);
    WRENMOOR_RETURN_IF_ERROR(
        conn.Exec(R"sql(INSERT INTO proxy_subscriptions (id, name, url, refresh_interval_minutes, enabled, created_at,
                  next_refresh_at) VALUES (?,?,?,?,?,?,?))sql",
                  id, s.Name, s.URL, s.RefreshIntervalMinutes, s.Enabled, created, next));
    s.ID = std::move(id);
    s.CreatedAt = std::move(created);
    return {};
  });
}

Error Subscriptions::DeleteProxySubscription(std::string_view id) {
  return db_.InTx([&](Tx& tx) -> Error {
    WRENMOOR_RETURN_IF_ERROR(
        tx->Exec(R"sql(UPDATE proxies SET source='manual', subscription_id=NULL, subscription_node_id=NULL,
                 subscription_missing=0 WHERE subscription_id=?)sql",
                 id));
    return tx->Exec(R"sql(DELETE FROM proxy_subscriptions WHERE id=?)sql", id);
  });
}

base::Result<std::vector<SubscriptionNode>> Subscriptions::ListSubscriptionNodes(std::string_view subscription_id) {
  return db_.WithConn([&](Conn& conn) { return ListNodes(conn, subscription_id); });
}

Error Subscriptions::ApplySubscriptionRefresh(const ProxySubscription& s, std::span<const SubscriptionNode> nodes) {
  return db_.InTx([&](Tx& tx) -> Error {
    Conn& conn = tx.conn();
    WRENMOOR_RETURN_IF_ERROR(conn.Exec(kWriteLock, s.ID));
    auto stored = ListNodes(conn, s.ID);
    if (!stored) return stored.error();
    auto revision = conn.QueryInt64(R"sql(SELECT revision FROM proxy_subscriptions WHERE id=?)sql", s.ID);
    if (!revision) return revision.error();
    if (!*revision) return ErrNotFound;
    if (**revision != s.Revision) return ErrSubscriptionChanged;

    auto matches = MatchSubscriptionNodes(*stored, nodes);
    if (!matches) return matches.error();

    WRENMOOR_RETURN_IF_ERROR(
        conn.Exec(R"sql(UPDATE subscription_nodes SET status='missing' WHERE subscription_id=?)sql", s.ID));

    auto update_node = conn.Prepare(
        R"sql(UPDATE subscription_nodes SET node_key=?, name=?, protocol=?, data_json=?, status='active',
        test_error='',
        last_status=CASE WHEN node_key=?5 THEN last_status ELSE '' END,
        latency_ms=CASE WHEN node_key=?5 THEN latency_ms ELSE 0 END,
        download_mbps=CASE WHEN node_key=?5 THEN download_mbps ELSE 0 END,
        geo_json=CASE WHEN node_key=?5 THEN geo_json ELSE '{}' END,
        tested_at=CASE WHEN node_key=?5 THEN tested_at ELSE '' END
        WHERE id=?6)sql");
    if (!update_node) return update_node.error();
    auto insert_node = conn.Prepare(
        R"sql(INSERT INTO subscription_nodes (id, subscription_id, node_key, name, protocol, data_json)
        VALUES (?,?,?,?,?,?))sql");
    if (!insert_node) return insert_node.error();
    auto find_imported = conn.Prepare(R"sql(SELECT id FROM proxies WHERE subscription_node_id=?)sql");
    if (!find_imported) return find_imported.error();
    auto update_kept = conn.Prepare(UpdateProxyConfigSQL(true, true));
    if (!update_kept) return update_kept.error();
    auto update_cleared = conn.Prepare(UpdateProxyConfigSQL(false, true));
    if (!update_cleared) return update_cleared.error();
    auto found_again = conn.Prepare(R"sql(UPDATE proxies SET subscription_missing=0 WHERE id=?)sql");
    if (!found_again) return found_again.error();

    for (size_t i = 0; i < nodes.size(); ++i) {
      const SubscriptionNode& node = nodes[i];
      const NodeMatch& match = (*matches)[i];
      const std::string data = EncodeProxyJSON(node.Proxy);
      std::string id;
      if (match.stored) {
        id = (*stored)[*match.stored].ID;
        WRENMOOR_RETURN_IF_ERROR(
            Rerun(*update_node, node.NodeKey, node.Proxy.Name, node.Proxy.Protocol, data, node.NodeKey, id));
      } else {
        id = base::NewUUID();
        WRENMOOR_RETURN_IF_ERROR(
            Rerun(*insert_node, id, s.ID, node.NodeKey, node.Proxy.Name, node.Proxy.Protocol, data));
        continue;  // a new node has no imported proxy yet
      }
      WRENMOOR_RETURN_IF_ERROR(find_imported->Reset());
      WRENMOOR_RETURN_IF_ERROR(find_imported->Bind(1, id));
      auto row = find_imported->Step();
      if (!row) return row.error();
      if (!*row) continue;
      Proxy imported = node.Proxy;
      imported.ID = find_imported->Text(0);
      WRENMOOR_RETURN_IF_ERROR(find_imported->Reset());
      Stmt& update = match.by_key ? *update_kept : *update_cleared;
      WRENMOOR_RETURN_IF_ERROR(UpdateProxyConfig(update, conn, imported, match.by_key, true));
      WRENMOOR_RETURN_IF_ERROR(Rerun(*found_again, imported.ID));
    }

    WRENMOOR_RETURN_IF_ERROR(
        conn.Exec(R"sql(UPDATE proxies SET subscription_missing=1 WHERE subscription_id=?1 AND subscription_missing=0
                  AND subscription_node_id IN (SELECT id FROM subscription_nodes WHERE subscription_id=?1
                  AND status='missing'))sql",
                  s.ID));

    const auto now = NowUTC();
    return conn.Exec(
        R"sql(UPDATE proxy_subscriptions SET format=?, last_refresh_at=?, next_refresh_at=?, last_error='',
        warnings=?, upload_bytes=?, download_bytes=?, total_bytes=?, expires_at=? WHERE id=?)sql",
        s.Format, TimeText(now), NextRefresh(s, now), WarningsOrEmptyList(s.Warnings), s.UploadBytes, s.DownloadBytes,
        s.TotalBytes, s.ExpiresAt, s.ID);
  });
}

Error Subscriptions::StoreSubscriptionRefreshError(const ProxySubscription& s, std::string_view message) {
  return db_.Exec(R"sql(UPDATE proxy_subscriptions SET last_error=?, next_refresh_at=? WHERE id=? AND revision=?)sql",
                  message, NextRefresh(s, NowUTC()), s.ID, s.Revision);
}

base::Result<SubscriptionImportResult> Subscriptions::ImportSubscriptionNodes(std::string_view subscription_id,
                                                                              std::span<const std::string> node_ids) {
  return db_.InTx([&](Tx& tx) -> base::Result<SubscriptionImportResult> {
    Conn& conn = tx.conn();
    if (Error err = conn.Exec(kWriteLock, subscription_id); err) return base::Fail(err);
    SubscriptionImportResult result;
    std::unordered_set<std::string_view> seen;
    for (const std::string& node_id : node_ids) {
      if (!seen.insert(node_id).second) continue;
      WRENMOOR_ASSIGN_OR_RETURN(auto st,
                                conn.Query(
                                    R"sql(SELECT data_json, status, last_status, latency_ms, download_mbps, geo_json
          FROM subscription_nodes WHERE id=? AND subscription_id=?)sql",
                                    node_id, subscription_id));
      auto row = st.Step();
      if (!row) return base::Fail(row.error());
      if (!*row) return base::Fail(ErrNotFound);
      if (st.Text(1) != kNodeActive) {
        ++result.Skipped;
        continue;
      }
      auto proxy = DecodeProxyJSON(st.Text(0));
      if (!proxy) return base::Fail(ErrInvalidNodeData());
      const std::string id = base::NewUUID();
      if (Error err = conn.Exec(R"sql(INSERT OR IGNORE INTO proxies (id, name, protocol, host, port, username, password,
                                config_json, source, subscription_id, subscription_node_id)
                                VALUES (?,?,?,?,?,?,?,?,'subscription',?,?))sql",
                                id, proxy->Name, proxy->Protocol, proxy->Host, proxy->Port, proxy->Username,
                                proxy->Password, ConfigOrEmptyObject(proxy->ConfigJSON), subscription_id, node_id);
          err) {
        return base::Fail(err);
      }
      if (conn.Changes() == 0) {
        ++result.Skipped;
        continue;
      }
      WRENMOOR_ASSIGN_OR_RETURN(auto geo, DecodeProxyGeoJSON(st.Text(5)));
      if (Error err = conn.Exec(R"sql(UPDATE proxies SET last_status=?, latency_ms=?, download_mbps=?, geo_ip=?,
                                geo_country_code=?, geo_country_name=?, geo_region=?, geo_city=?, geo_latitude=?,
                                geo_longitude=?, geo_time_zone=? WHERE id=?)sql",
                                st.Text(2), st.Int64(3), st.Double(4), geo.IP, geo.CountryCode, geo.Country, geo.Region,
                                geo.City, geo.Latitude, geo.Longitude, geo.TimeZone, id);
          err) {
        return base::Fail(err);
      }
      ++result.Imported;
    }
    return result;
  });
}

base::Result<bool> Subscriptions::StoreSubscriptionNodeTest(const SubscriptionNode& node, std::string_view status,
                                                            int64_t latency_ms, double download_mbps,
                                                            std::string_view test_error,
                                                            const std::optional<ProxyGeo>& geo) {
  const std::string geo_json = geo ? EncodeProxyGeoJSON(*geo) : "{}";
  return db_.WithConn([&](Conn& conn) -> base::Result<bool> {
    if (Error err = conn.Exec(
            R"sql(UPDATE subscription_nodes SET last_status=?, latency_ms=?, download_mbps=?, test_error=?,
            tested_at=?, geo_json=CASE WHEN ?6='{}' THEN geo_json ELSE ?6 END
            WHERE id=?7 AND node_key=?8 AND status='active')sql",
            status, latency_ms, download_mbps, test_error, TimeText(NowUTC()), geo_json, node.ID, node.NodeKey);
        err) {
      return base::Fail(err);
    }
    return conn.Changes() > 0;
  });
}

base::Result<SubscriptionDeleteResult> Subscriptions::DeleteMissingSubscriptionNodes(
    std::string_view subscription_id, std::span<const std::string> node_ids) {
  return db_.InTx([&](Tx& tx) -> base::Result<SubscriptionDeleteResult> {
    Conn& conn = tx.conn();
    if (Error err = conn.Exec(kWriteLock, subscription_id); err) return base::Fail(err);
    if (conn.Changes() == 0) return base::Fail(ErrNotFound);

    struct Candidate {
      std::string node_id, proxy_id, proxy_name;
      bool in_use;
    };
    std::vector<Candidate> candidates;
    {
      WRENMOOR_ASSIGN_OR_RETURN(auto st, conn.Query(
                                             R"sql(SELECT n.id, COALESCE(p.id,''), COALESCE(p.name,''),
          CASE WHEN p.id IS NOT NULL AND (EXISTS (SELECT 1 FROM profiles WHERE proxy_id=p.id)
          OR EXISTS (SELECT 1 FROM proxies u WHERE u.upstream_proxy_id=p.id)) THEN 1 ELSE 0 END
          FROM subscription_nodes n LEFT JOIN proxies p ON p.subscription_node_id=n.id
          WHERE n.subscription_id=? AND n.status='missing' ORDER BY n.name, n.id)sql",
                                             subscription_id));
      auto rows = CollectRows(st, [](Stmt& row) -> base::Result<Candidate> {
        return Candidate{row.Text(0), row.Text(1), row.Text(2), row.Int64(3) != 0};
      });
      if (!rows) return base::Fail(rows.error());
      candidates = std::move(*rows);
    }
    std::unordered_set<std::string_view> wanted(node_ids.begin(), node_ids.end());
    SubscriptionDeleteResult result;
    for (const Candidate& c : candidates) {
      if (!wanted.empty() && !wanted.contains(c.node_id)) continue;
      if (!c.proxy_id.empty()) {
        if (c.in_use) {
          if (Error err =
                  conn.Exec(R"sql(UPDATE proxies SET subscription_node_id=NULL, subscription_missing=1 WHERE id=?)sql",
                            c.proxy_id);
              err) {
            return base::Fail(err);
          }
          ++result.ProxiesKept;
          result.KeptProxyNames.push_back(c.proxy_name);
        } else {
          if (Error err = conn.Exec(R"sql(DELETE FROM proxies WHERE id=?)sql", c.proxy_id); err) {
            return base::Fail(err);
          }
          ++result.ProxiesDeleted;
        }
      }
      if (Error err = conn.Exec(R"sql(DELETE FROM subscription_nodes WHERE id=?)sql", c.node_id); err) {
        return base::Fail(err);
      }
      ++result.NodesDeleted;
      result.DeletedNodeIDs.push_back(c.node_id);
    }
    return result;
  });
}

}  // namespace wrenmoor::db
