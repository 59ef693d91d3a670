#include "db/request_log.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"

namespace wrenmoor::db {

namespace {

constexpr int kDefaultPageSize = 50;
constexpr int kMaxPageSize = 200;
constexpr std::size_t kMaxSearchBytes = 1024;
constexpr std::int64_t kSlowMs = 1000;

constexpr std::string_view kColumns =
    R"sql(id, time, method, path, status, latency_ms, client_ip, request_id, route, query, request_bytes,
    response_bytes, error_code, batch_total, batch_failed)sql";

constexpr std::string_view kFailedSQL = R"sql((status >= 400 OR error_code != '' OR batch_failed > 0))sql";

constexpr std::array<std::string_view, 9> kMethods = {"GET",   "PUT",    "HEAD",    "POST",   "PATCH",
                                                      "TRACE", "DELETE", "CONNECT", "OPTIONS"};

bool Failed(const RequestLogEntry& e) { return e.Status >= 400 || !e.ErrorCode.empty() || e.BatchFailed > 0; }
bool FailedForSummary(const RequestLogEntry& e) { return e.Status >= 400 || !e.ErrorCode.empty(); }
bool Slow(const RequestLogEntry& e) { return e.LatencyMs >= kSlowMs; }

bool Contains(std::string_view haystack, std::string_view needle) {
  return base::ToLower(haystack).find(needle) != std::string::npos;
}

base::Error StoreFailure() { return ErrRequestLogStore; }

}  // namespace

struct RequestLogStore::Normalized {
  int page = 1;
  int page_size = kDefaultPageSize;
  std::string search;
  std::string method;
  std::string status;
  std::uint64_t snapshot = 0;
  std::vector<const RequestLogEndpoint*> endpoints;

  bool Matches(const RequestLogEntry& e) const {
    if (e.ID > snapshot) return false;
    if (!method.empty() && e.Method != method) return false;
    if (status == "slow" && !Slow(e)) return false;
    if (status == "failure" && !Failed(e)) return false;
    if (status == "partial" && !(e.Status < 400 && e.ErrorCode.empty() && e.BatchFailed > 0)) return false;
    if (status == "success" && !(e.Status >= 200 && e.Status < 300 && !Failed(e))) return false;
    if (search.empty()) return true;
    if (Contains(e.Path, search) || Contains(e.Route, search) || Contains(e.RequestID, search) ||
        Contains(e.ErrorCode, search)) {
      return true;
    }
    for (const auto* ep : endpoints) {
      if (e.Method == ep->Method && (e.Route == ep->Route || e.Path == ep->Route)) return true;
    }
    return false;
  }
};

base::Result<std::unique_ptr<RequestLogStore>> RequestLogStore::OpenPersistent(DB& db, EndpointSource endpoints) {
  auto probe = db.WithConn([](Conn& c) -> base::Error {
    auto st = c.Query(std::string("SELECT ") + std::string(kColumns) + R"sql( FROM api_request_logs LIMIT 0)sql");
    if (!st) return st.error();
    auto row = st->Step();
    if (!row) return row.error();
    return {};
  });
  if (probe) return base::Fail(StoreFailure());
  return std::unique_ptr<RequestLogStore>(new RequestLogStore(&db, std::move(endpoints)));
}

std::unique_ptr<RequestLogStore> RequestLogStore::NewInMemory(EndpointSource endpoints) {
  return std::unique_ptr<RequestLogStore>(new RequestLogStore(nullptr, std::move(endpoints)));
}

base::Error RequestLogStore::Add(RequestLogEntry e) {
  if (!db_) {
    std::unique_lock lock(mu_);
    e.ID = ++seq_;
    entries_.push_back(std::move(e));
    return {};
  }
  auto err = db_->Exec(
      R"sql(INSERT INTO api_request_logs (time, method, path, status, latency_ms, client_ip, request_id, route,
  query, request_bytes, response_bytes, error_code, batch_total, batch_failed)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql",
      base::FormatRFC3339Nano(e.Time.UTC()), e.Method, e.Path, e.Status, e.LatencyMs, e.ClientIP, e.RequestID, e.Route,
      e.Query, e.RequestBytes, e.ResponseBytes, e.ErrorCode, e.BatchTotal, e.BatchFailed);
  return err ? StoreFailure() : base::Error{};
}

const std::vector<RequestLogEndpoint>& RequestLogStore::Endpoints() {
  std::call_once(endpoints_once_, [this] {
    if (endpoint_source_) endpoints_ = endpoint_source_();
  });
  return endpoints_;
}

std::vector<const RequestLogEndpoint*> RequestLogStore::MatchingEndpoints(const std::string& search) {
  std::vector<const RequestLogEndpoint*> out;
  if (search.empty()) return out;
  for (const auto& ep : Endpoints()) {
    if (ep.Description.find(search) != std::string::npos) out.push_back(&ep);
  }
  return out;
}

base::Result<RequestLogPage> RequestLogStore::Query(const RequestLogQuery& query) {
  Normalized q;
  q.page = query.page == 0 ? 1 : query.page;
  q.page_size = query.page_size == 0 ? kDefaultPageSize : query.page_size;
  if (q.page < 1 || q.page_size < 1 || q.page_size > kMaxPageSize ||
      query.snapshot_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      query.search.size() > kMaxSearchBytes) {
    return base::Fail(ErrRequestLogQuery);
  }
  q.snapshot = query.snapshot_id;
  q.search = base::ToLower(base::TrimSpace(query.search));
  if (query.method != "all") {
    if (!query.method.empty() && std::find(kMethods.begin(), kMethods.end(), query.method) == kMethods.end()) {
      return base::Fail(ErrRequestLogQuery);
    }
    q.method = query.method;
  }
  q.status = query.status.empty() ? "all" : query.status;
  if (q.status != "all" && q.status != "failure" && q.status != "partial" && q.status != "success" &&
      q.status != "slow") {
    return base::Fail(ErrRequestLogQuery);
  }
  q.endpoints = MatchingEndpoints(q.search);
  if (!db_) return QueryMemory(q);
  return QueryDatabase(q);
}

namespace {

void ClampPage(RequestLogPage& page, int requested) {
  page.TotalPages = page.Total == 0 ? 0 : (page.Total + page.PageSize - 1) / page.PageSize;
  page.Page = static_cast<int>(std::min<std::int64_t>(requested, std::max<std::int64_t>(page.TotalPages, 1)));
}

// The filter's SQL and its values, in binding order.
struct SqlFilter {
  std::string where;
  std::vector<std::string> texts;  // bound after the snapshot id
};

SqlFilter BuildFilter(const std::string& method, const std::string& status, const std::string& search,
                      const std::vector<const RequestLogEndpoint*>& endpoints) {
  SqlFilter f;
  std::vector<std::string> conds = {"id <= ?"};
  if (!method.empty()) {
    conds.push_back("method = ?");
    f.texts.push_back(method);
  }
  if (status == "slow") {
    conds.push_back("latency_ms >= 1000");
  } else if (status == "failure") {
    conds.push_back(std::string(kFailedSQL));
  } else if (status == "partial") {
    conds.push_back("(status < 400 AND error_code = '' AND batch_failed > 0)");
  } else if (status == "success") {
    conds.push_back("(status >= 200 AND status < 300 AND NOT " + std::string(kFailedSQL) + ")");
  }
  if (!search.empty()) {
    std::vector<std::string> alts;
    for (std::string_view column : {"path", "route", "request_id", "error_code"}) {
      alts.push_back("instr(lower(" + std::string(column) + "), ?) > 0");
      f.texts.push_back(search);
    }
    for (const auto* ep : endpoints) {
      alts.push_back("(method = ? AND (route = ? OR path = ?))");
      f.texts.insert(f.texts.end(), {ep->Method, ep->Route, ep->Route});
    }
    conds.push_back("(" + base::Join(alts, " OR ") + ")");
  }
  f.where = base::Join(conds, " AND ");
  return f;
}

base::Error BindFilter(Stmt& st, std::uint64_t snapshot, const SqlFilter& f, int first = 1) {
  WRENMOOR_RETURN_IF_ERROR(st.Bind(first, static_cast<std::int64_t>(snapshot)));
  for (std::size_t i = 0; i < f.texts.size(); ++i) {
    WRENMOOR_RETURN_IF_ERROR(st.Bind(first + 1 + static_cast<int>(i), f.texts[i]));
  }
  return {};
}

base::Result<RequestLogEntry> ScanEntry(const Stmt& st) {
  RequestLogEntry e;
  e.ID = static_cast<std::uint64_t>(st.Int64(0));
  WRENMOOR_ASSIGN_OR_RETURN(auto t, base::ParseRFC3339(st.Text(1)));
  e.Time = t;
  e.Method = st.Text(2);
  e.Path = st.Text(3);
  e.Status = static_cast<int>(st.Int64(4));
  e.LatencyMs = st.Int64(5);
  e.ClientIP = st.Text(6);
  e.RequestID = st.Text(7);
  e.Route = st.Text(8);
  e.Query = st.Text(9);
  e.RequestBytes = st.Int64(10);
  e.ResponseBytes = static_cast<int>(st.Int64(11));
  e.ErrorCode = st.Text(12);
  e.BatchTotal = static_cast<int>(st.Int64(13));
  e.BatchFailed = static_cast<int>(st.Int64(14));
  return e;
}

}  // namespace

base::Result<RequestLogPage> RequestLogStore::QueryDatabase(const Normalized& q) {
  auto result = db_->InTx([&](Tx& tx) -> base::Result<RequestLogPage> {
    RequestLogPage page;
    page.PageSize = q.page_size;
    std::uint64_t snapshot = q.snapshot;
    if (snapshot == 0) {
      auto max = tx->QueryInt64(R"sql(SELECT COALESCE(MAX(id), 0) FROM api_request_logs)sql");
      if (!max) return base::Fail(max.error());
      snapshot = static_cast<std::uint64_t>(max->value_or(0));
    }
    page.SnapshotID = snapshot;
    auto all = tx->QueryInt64(R"sql(SELECT COUNT(*) FROM api_request_logs WHERE id <= ?)sql",
                              static_cast<std::int64_t>(snapshot));
    if (!all) return base::Fail(all.error());
    page.AllTotal = all->value_or(0);

    const SqlFilter f = BuildFilter(q.method, q.status, q.search, q.endpoints);
    {
      auto st =
          tx->Prepare(R"sql(SELECT COUNT(*), COALESCE(SUM()sql" + std::string(kFailedSQL) +
                      R"sql(), 0), COALESCE(SUM(latency_ms >= 1000), 0) FROM api_request_logs WHERE )sql" + f.where);
      if (!st) return base::Fail(st.error());
      WRENMOOR_RETURN_IF_ERROR(BindFilter(*st, snapshot, f));
      auto row = st->Step();
      if (!row) return base::Fail(row.error());
      if (*row) {
        page.Total = st->Int64(0);
        page.ErrorTotal = st->Int64(1);
        page.SlowTotal = st->Int64(2);
      }
    }
    ClampPage(page, q.page);

    WRENMOOR_ASSIGN_OR_RETURN(
        auto st, tx->Prepare("SELECT " + std::string(kColumns) + R"sql( FROM api_request_logs WHERE )sql" + f.where +
                             R"sql( ORDER BY id DESC LIMIT ? OFFSET ?)sql"));
    WRENMOOR_RETURN_IF_ERROR(BindFilter(st, snapshot, f));
    const int next = 2 + static_cast<int>(f.texts.size());
    WRENMOOR_RETURN_IF_ERROR(st.Bind(next, static_cast<std::int64_t>(page.PageSize)));
    WRENMOOR_RETURN_IF_ERROR(
        st.Bind(next + 1, static_cast<std::int64_t>(page.PageSize) * static_cast<std::int64_t>(page.Page - 1)));
    while (true) {
      auto row = st.Step();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      WRENMOOR_ASSIGN_OR_RETURN(auto e, ScanEntry(st));
      page.Items.push_back(std::move(e));
    }
    return page;
  });
  if (!result) return base::Fail(StoreFailure());
  return result;
}

RequestLogPage RequestLogStore::QueryMemory(const Normalized& q_in) {
  std::shared_lock lock(mu_);
  Normalized q = q_in;
  RequestLogPage page;
  page.PageSize = q.page_size;
  if (q.snapshot == 0) q.snapshot = entries_.empty() ? 0 : entries_.back().ID;
  page.SnapshotID = q.snapshot;
  for (const auto& e : entries_) {
    if (e.ID > q.snapshot) continue;
    ++page.AllTotal;
    if (!q.Matches(e)) continue;
    ++page.Total;
    if (Failed(e)) ++page.ErrorTotal;
    if (Slow(e)) ++page.SlowTotal;
  }
  ClampPage(page, q.page);
  std::int64_t skip = static_cast<std::int64_t>(page.PageSize) * (page.Page - 1);
  for (auto it = entries_.rbegin();
       it != entries_.rend() && page.Items.size() < static_cast<std::size_t>(page.PageSize); ++it) {
    if (!q.Matches(*it)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    page.Items.push_back(*it);
  }
  return page;
}

namespace {

base::Time Midnight(const base::Time& now) {
  const auto c = now.civil();
  return base::Time::Date(c.year, c.month, c.day, 0, 0, 0, 0, now.offset_seconds(), now.zone());
}

}  // namespace

base::Result<RequestLogSummary> RequestLogStore::Summary(const base::Time& now) {
  if (!db_) return SummaryMemory(now);
  return SummaryDatabase(now);
}

base::Result<RequestLogSummary> RequestLogStore::SummaryDatabase(const base::Time& now) {
  const auto m = Midnight(now).UTC().civil();
  const std::string since =
      base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", m.year, m.month, m.day, m.hour, m.minute, m.second);
  auto result = db_->WithConn([&](Conn& c) -> base::Result<RequestLogSummary> {
    WRENMOOR_ASSIGN_OR_RETURN(auto st, c.Query(R"sql(SELECT
  COALESCE(SUM(time >= ?1), 0),
  COALESCE(SUM(time >= ?1 AND (status >= 400 OR error_code != '')), 0),
  COALESCE(MAX(CASE WHEN instr(time, '.') > 0
    THEN substr(time, 1, 19) || '.' || substr(substr(time, 21, length(time) - 21) || '000000000', 1, 9) || 'Z'
    ELSE substr(time, 1, 19) || '.000000000Z' END), '')
FROM api_request_logs)sql",
                                               since));
    auto row = st.Step();
    if (!row) return base::Fail(row.error());
    RequestLogSummary s;
    if (!*row) return s;
    s.Today = st.Int64(0);
    s.Failed = st.Int64(1);
    const std::string last = st.Text(2);
    if (!last.empty()) {
      WRENMOOR_ASSIGN_OR_RETURN(auto t, base::ParseRFC3339(last));
      s.LastRequest = t;
    }
    return s;
  });
  if (!result) return base::Fail(StoreFailure());
  return result;
}

RequestLogSummary RequestLogStore::SummaryMemory(const base::Time& now) {
  std::shared_lock lock(mu_);
  const base::Time midnight = Midnight(now);
  RequestLogSummary s;
  for (const auto& e : entries_) {
    if (e.Time > s.LastRequest) s.LastRequest = e.Time;
    if (e.Time < midnight) continue;
    ++s.Today;
    if (FailedForSummary(e)) ++s.Failed;
  }
  return s;
}

base::Error RequestLogStore::Clear() {
  if (!db_) {
    std::unique_lock lock(mu_);
    entries_.clear();
    return {};
  }
  return db_->Exec(R"sql(DELETE FROM api_request_logs)sql") ? StoreFailure() : base::Error{};
}

}  // namespace wrenmoor::db
