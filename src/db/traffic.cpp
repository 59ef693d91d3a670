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
// value, found through `index` (the single-column index on it).
struct HistoryFilter {
  std::string_view column;
  std::string_view index;
};

constexpr HistoryFilter kByProfile{"profile_id", "idx_traffic_sessions_profile"};
constexpr HistoryFilter kByProxy{"proxy_id", "idx_traffic_sessions_proxy"};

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
  auto indexed =
      c.QueryInt64(R"sql(SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?)sql", filter.index);
  if (!indexed) return base::Fail(indexed.error());
  const std::string source = indexed->value_or(0) > 0 ? base::Sprintf("traffic_sessions INDEXED BY %s", filter.index)
                                                      : std::string("traffic_sessions");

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

  // The sort keeps every row up to the end of the page, so a page in the
  // second half of the history is read from the other end: the same rows,
  // in the opposite order, with fewer kept. Only the sort keys go through
  // the sort; the page's rows are joined afterwards.
  const std::int64_t offset = std::int64_t{out.PageSize} * (out.Page - 1);
  const std::int64_t end = std::min<std::int64_t>(offset + out.PageSize, out.Total);
  const bool from_oldest = offset > out.Total - end;
  const std::int64_t limit = std::max<std::int64_t>(0, end - offset);
  const std::int64_t skip = from_oldest ? out.Total - end : offset;
  WRENMOOR_ASSIGN_OR_RETURN(auto st, c.Query(base::Sprintf(R"sql(SELECT %s
FROM (SELECT rowid AS rid FROM %s WHERE %s=?
ORDER BY started_at %s, id %s LIMIT ? OFFSET ?) pick
JOIN traffic_sessions s ON s.rowid=pick.rid
LEFT JOIN profiles p ON p.id=s.profile_id
LEFT JOIN profile_display_ids d ON d.profile_id=s.profile_id
LEFT JOIN proxies x ON x.id=s.proxy_id
ORDER BY s.started_at DESC, s.id DESC)sql",
                                                           kSessionColumns, source, filter.column,
                                                           from_oldest ? "ASC" : "DESC", from_oldest ? "ASC" : "DESC"),
                                             value, limit, skip));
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
