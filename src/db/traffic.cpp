#include "db/traffic_sessions.h"

#include <algorithm>

#include "base/sprintf.h"
#include "base/strings.h"
#include "db/proxy_store.h"
#include "db/traffic.h"

namespace wrenmoor::db {
namespace {

constexpr int kDefaultTrafficPageSize = 20;
constexpr int kMaxTrafficPageSize = 100;

// The columns of a history row: the session, the profile's name and display
// number, the saved proxy's name, exit address and host.
constexpr std::string_view kSessionColumns =
    R"sql(s.id, s.profile_id, COALESCE(p.name, ''), COALESCE(d.display_id, 0), COALESCE(s.proxy_id, ''),
s.proxy_key, s.proxy_label, COALESCE(x.name, ''), COALESCE(x.geo_ip, ''), COALESCE(x.host, ''),
s.started_at, s.stopped_at, s.rx_bytes, s.tx_bytes)sql";

base::Result<TrafficSession> ScanSession(const Stmt& st) {
  TrafficSession s;
  s.ID = st.Text(0);
  s.ProfileID = st.Text(1);
  s.ProfileName = st.Text(2);
  s.ProfileDisplayID = st.Int64(3);
  s.ProxyID = st.Text(4);
  s.ProxyKey = st.Text(5);
  s.ProxyLabel = SafeTrafficProxyHistoryLabel(st.Text(6));
  s.ProxyName = std::string(base::TrimSpace(st.Text(7)));
  const std::string geo_ip = st.Text(8);
  const std::string_view exit_ip = base::TrimSpace(geo_ip);
  s.ProxyIP = TrafficProxyHost(exit_ip.empty() ? st.Text(9) : std::string(exit_ip));
  if (s.ProxyIP.empty()) s.ProxyIP = TrafficProxyHistoryAddress(s.ProxyLabel);
  WRENMOOR_ASSIGN_OR_RETURN(auto started, st.TimeValue(10));
  WRENMOOR_ASSIGN_OR_RETURN(auto stopped, st.TimeValue(11));
  s.StartedAt = started;
  s.StoppedAt = stopped;
  s.RxBytes = st.Int64(12);
  s.TxBytes = st.Int64(13);
  return s;
}

// Which sessions a history page lists: those whose `column` equals the
// value, found through `index` (the single-column index on it). A
// profile's sessions are also found through `ordered`, the index of the
// profile, the proxy key and the start, which holds each key's sessions in
// start order.
struct HistoryFilter {
  std::string_view column;
  std::string_view index;
  std::string_view ordered;
};

constexpr HistoryFilter kByProfile{"profile_id", "idx_traffic_sessions_profile", "idx_traffic_sessions_profile_proxy"};
constexpr HistoryFilter kByProxy{"proxy_id", "idx_traffic_sessions_proxy", ""};

// Above this many candidate rows (keys times the rows up to the page's end)
// a page deep inside a long history is left to the sort.
constexpr std::int64_t kMaxOrderedCandidates = 20'000;

base::Result<bool> IndexExists(Conn& c, std::string_view name) {
  if (name.empty()) return false;
  auto found = c.QueryInt64(R"sql(SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?)sql", name);
  if (!found) return base::Fail(found.error());
  return found->value_or(0) > 0;
}

// The proxy keys of the profile ?1, one seek each, and `bound`: the start
// that the first ?2 + 1 sessions of every key that has that many reach
// (the latest of them when reading from the oldest, else the earliest),
// as SQL over the ordered index.
std::string OrderedKeysSql(std::string_view index, bool from_oldest) {
  return base::Sprintf(R"sql(WITH RECURSIVE k(key) AS (
SELECT (SELECT MIN(proxy_key) FROM traffic_sessions INDEXED BY %s WHERE profile_id=?1)
UNION ALL
SELECT (SELECT MIN(proxy_key) FROM traffic_sessions INDEXED BY %s WHERE profile_id=?1 AND proxy_key>k.key)
FROM k WHERE k.key IS NOT NULL),
keys(key) AS (SELECT key FROM k WHERE key IS NOT NULL),
bound(b) AS (SELECT %s((SELECT started_at FROM traffic_sessions INDEXED BY %s
WHERE profile_id=?1 AND proxy_key=keys.key ORDER BY started_at %s LIMIT 1 OFFSET ?2)) FROM keys)
)sql",
                       index, index, from_oldest ? "MIN" : "MAX", index, from_oldest ? "ASC" : "DESC");
}

base::Result<TrafficHistoryPage> TrafficHistoryPageOf(DB& db, const HistoryFilter& filter, std::string_view value,
                                                      int page, int page_size) {
  TrafficHistoryPage out;
  out.PageSize = page_size <= 0 ? kDefaultTrafficPageSize : std::min(page_size, kMaxTrafficPageSize);
  // The count and the rows come from one snapshot.
  WRENMOOR_ASSIGN_OR_RETURN(auto tx, db.Begin());
  Conn& c = tx.conn();

  // The single-column index reads the table in storage order; left to
  // itself the planner may take the composite index of the profile and
  // proxy key instead, which visits the rows in random order and costs
  // several times as much on a long history. The hint is given only when
  // the index is there.
  WRENMOOR_ASSIGN_OR_RETURN(const bool indexed, IndexExists(c, filter.index));
  const std::string source =
      indexed ? base::Sprintf("traffic_sessions INDEXED BY %s", filter.index) : std::string("traffic_sessions");

  {
    WRENMOOR_ASSIGN_OR_RETURN(
        auto totals, c.Query(base::Sprintf(R"sql(SELECT COUNT(*), COALESCE(SUM(rx_bytes), 0), COALESCE(SUM(tx_bytes), 0)
FROM %s WHERE %s=?)sql",
                                           source, filter.column),
                             value));
    auto row = totals.Step();
    if (!row) return base::Fail(row.error());
    if (*row) {
      out.Total = totals.Int64(0);
      out.TotalRx = totals.Int64(1);
      out.TotalTx = totals.Int64(2);
    }
  }
  const std::int64_t last = std::max<std::int64_t>(1, (out.Total + out.PageSize - 1) / out.PageSize);
  out.Page = static_cast<int>(std::clamp<std::int64_t>(page, 1, last));

  // A page in the second half of the history is read from the other end:
  // the same rows, in the opposite order, with fewer before them.
  const std::int64_t offset = std::int64_t{out.PageSize} * (out.Page - 1);
  const std::int64_t end = std::min<std::int64_t>(offset + out.PageSize, out.Total);
  const bool from_oldest = offset > out.Total - end;
  const std::int64_t limit = std::max<std::int64_t>(0, end - offset);
  const std::int64_t skip = from_oldest ? out.Total - end : offset;
  const char* order = from_oldest ? "ASC" : "DESC";

  // Near either end of a profile's history only the first skip + limit
  // sessions of each proxy key can be on the page: they are those up to
  // the bound, read by a range seek per key and sorted alone. Otherwise
  // the sort keeps every row up to the end of the page; only its sort keys
  // go through it.
  std::string pick = base::Sprintf(R"sql(SELECT rowid AS rid FROM %s WHERE %s=?1
ORDER BY started_at %s, id %s LIMIT ?3 OFFSET ?4)sql",
                                   source, filter.column, order, order);
  std::string with;
  WRENMOOR_ASSIGN_OR_RETURN(const bool ordered, IndexExists(c, filter.ordered));
  if (ordered && limit > 0) {
    with = OrderedKeysSql(filter.ordered, from_oldest);
    WRENMOOR_ASSIGN_OR_RETURN(
        auto keys, c.Query(with + R"sql(SELECT COUNT(*), (SELECT b FROM bound) IS NOT NULL FROM keys)sql", value,
                           skip + limit - 1));
    auto row = keys.Step();
    if (!row) return base::Fail(row.error());
    const bool bounded = *row && keys.Int64(1) != 0 && keys.Int64(0) * (skip + limit) <= kMaxOrderedCandidates;
    if (bounded) {
      pick = base::Sprintf(R"sql(SELECT rowid AS rid FROM traffic_sessions INDEXED BY %s
WHERE profile_id=?1 AND proxy_key IN (SELECT key FROM keys) AND started_at %s (SELECT b FROM bound)
ORDER BY started_at %s, id %s LIMIT ?3 OFFSET ?4)sql",
                           filter.ordered, from_oldest ? "<=" : ">=", order, order);
    } else {
      with.clear();
    }
  }
  // ?2, the bound's offset, is unused by the plain pick.
  WRENMOOR_ASSIGN_OR_RETURN(auto st, c.Query(base::Sprintf(R"sql(%sSELECT %s
FROM (%s) pick
JOIN traffic_sessions s ON s.rowid=pick.rid
LEFT JOIN profiles p ON p.id=s.profile_id
LEFT JOIN profile_display_ids d ON d.profile_id=s.profile_id
LEFT JOIN proxies x ON x.id=s.proxy_id
ORDER BY s.started_at DESC, s.id DESC)sql",
                                                           with, kSessionColumns, pick),
                                             value, skip + limit - 1, limit, skip));
  // Each row's label and address are made safe for display as it is read.
  WRENMOOR_ASSIGN_OR_RETURN(auto sessions, proxystore::CollectRows(st, ScanSession));
  out.Sessions = std::move(sessions);
  if (auto err = tx.Commit(); !err.ok()) return base::Fail(err);
  return out;
}

}  // namespace

base::Result<bool> TrafficSessions::FinalizeTrafficSession(const TrafficSession& session) {
  if (session.ID.empty()) return base::Fail(ErrTrafficSessionIDRequired);
  std::string key = session.ProxyKey;
  std::string label = session.ProxyLabel;
  if (key.empty()) {
    if (!session.ProxyID.empty()) {
      key = "saved:" + session.ProxyID;
      if (label.empty()) label = kTrafficLabelSavedProxy;
    } else {
      key = "legacy";
    }
  }

  auto tx = db_.Begin();
  if (!tx) return base::Fail(base::Errorf("begin traffic session transaction: %w", tx.error()));
  Conn& c = tx->conn();
  // A proxy deleted before the exit leaves the session without one. Times
  // are stored in UTC: pages sort on the stored text, which then follows
  // the instants even when the local offset changed between sessions.
  if (auto err = c.Exec(R"sql(INSERT INTO traffic_sessions (id, profile_id, proxy_id, proxy_key, proxy_label,
started_at, stopped_at, rx_bytes, tx_bytes)
VALUES (?, ?, (SELECT id FROM proxies WHERE id=?), ?, ?, ?, ?, ?, ?)
ON CONFLICT(id) DO NOTHING)sql",
                        session.ID, session.ProfileID, session.ProxyID, key, label, session.StartedAt.UTC(),
                        session.StoppedAt.UTC(), session.RxBytes, session.TxBytes);
      !err.ok()) {
    return base::Fail(base::Errorf("insert traffic session: %w", err));
  }
  if (c.Changes() == 0) {
    if (auto err = tx->Commit(); !err.ok()) {
      return base::Fail(base::Errorf("commit duplicate traffic session: %w", err));
    }
    return false;
  }

  auto proxy = c.QueryText(R"sql(SELECT proxy_id FROM traffic_sessions WHERE id=?)sql", session.ID);
  if (!proxy) return base::Fail(base::Errorf("read traffic session proxy: %w", proxy.error()));
  if (proxy->has_value()) {
    if (auto err = c.Exec(R"sql(UPDATE proxies SET traffic_rx=traffic_rx+?, traffic_tx=traffic_tx+? WHERE id=?)sql",
                          session.RxBytes, session.TxBytes, **proxy);
        !err.ok()) {
      return base::Fail(base::Errorf("add saved proxy traffic: %w", err));
    }
    if (c.Changes() != 1) return base::Fail(ErrNotFound);
  }
  if (auto err = tx->Commit(); !err.ok()) return base::Fail(base::Errorf("commit traffic session: %w", err));
  return true;
}

base::Result<TrafficHistoryPage> TrafficSessions::ListProfileTrafficPage(std::string_view profile_id, int page,
                                                                         int page_size) {
  return TrafficHistoryPageOf(db_, kByProfile, profile_id, page, page_size);
}

base::Result<TrafficHistoryPage> TrafficSessions::ListProxyTrafficPage(std::string_view proxy_id, int page,
                                                                       int page_size) {
  return TrafficHistoryPageOf(db_, kByProxy, proxy_id, page, page_size);
}

base::Result<TrafficTotals> TrafficSessions::ProfileProxyTrafficTotals(std::string_view profile_id,
                                                                       std::string_view proxy_key) {
  return db_.WithConn([&](Conn& c) -> base::Result<TrafficTotals> {
    WRENMOOR_ASSIGN_OR_RETURN(
        auto st, c.Query(
                     R"sql(SELECT COALESCE(SUM(rx_bytes), 0), COALESCE(SUM(tx_bytes), 0) FROM traffic_sessions
WHERE profile_id=? AND proxy_key=?)sql",
                     profile_id, proxy_key));
    auto row = st.Step();
    if (!row) return base::Fail(row.error());
    TrafficTotals totals;
    if (*row) totals = {st.Int64(0), st.Int64(1)};
    return totals;
  });
}

}  // namespace wrenmoor::db
