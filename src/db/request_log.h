// The REST request log: one row per request in api_request_logs, or the
// same records kept in memory when there is no database. Pages are read
// over a snapshot (the newest id at the first page) so that paging does not
// move while new requests arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "jsonutil/fields.h"

namespace wrenmoor::db {

class DB;

// Every failure of the database behind the log; the cause is not passed on.
inline const base::Error ErrRequestLogStore = base::Error::New("API 调用日志存储失败，请检查应用数据目录和磁盘空间");
// A query the log cannot answer.
inline const base::Error ErrRequestLogQuery =
    base::Error::New("调用日志查询参数无效：页码须为正数，每页最多 200 条，请使用支持的筛选项");

struct RequestLogEntry {
  std::uint64_t ID = 0;
  base::Time Time;
  std::string Method;
  std::string Path;
  int Status = 0;
  std::int64_t LatencyMs = 0;
  std::string ClientIP;
  std::string RequestID;
  std::string Route;
  std::string Query;
  std::int64_t RequestBytes = 0;
  int ResponseBytes = 0;
  std::string ErrorCode;
  int BatchTotal = 0;
  int BatchFailed = 0;
};

// One page of the log to read, as the API page and the REST API ask for it.
struct RequestLogQuery {
  int page = 0;
  int page_size = 0;
  std::string search{};
  std::string method{};
  std::string status{};
  std::uint64_t snapshot_id = 0;
};

struct RequestLogPage {
  std::vector<RequestLogEntry> Items;
  std::int64_t Total = 0;
  int Page = 0;
  int PageSize = 0;
  std::int64_t TotalPages = 0;
  std::int64_t AllTotal = 0;
  std::int64_t ErrorTotal = 0;
  std::int64_t SlowTotal = 0;
  std::uint64_t SnapshotID = 0;
};

struct RequestLogSummary {
  std::int64_t Today = 0;
  std::int64_t Failed = 0;
  base::Time LastRequest;  // zero when the log is empty
};

// One documented operation, for searching the log by operation name:
// the upper-case method, the documented path ("/api/v1/profiles/{id}") and
// the lower-case summary texts.
struct RequestLogEndpoint {
  std::string Method;
  std::string Route;
  std::string Description;
};

constexpr auto JsonFields(jsonutil::Tag<RequestLogEntry>) {
  using E = RequestLogEntry;
  return std::tuple{jsonutil::Field("id", &E::ID),
                    jsonutil::Field("time", &E::Time),
                    jsonutil::Field("method", &E::Method),
                    jsonutil::Field("path", &E::Path),
                    jsonutil::Field("status", &E::Status),
                    jsonutil::Field("latency_ms", &E::LatencyMs),
                    jsonutil::Field("client_ip", &E::ClientIP),
                    jsonutil::Field("request_id", &E::RequestID),
                    jsonutil::Field("route", &E::Route),
                    jsonutil::Field("query", &E::Query),
                    jsonutil::Field("request_bytes", &E::RequestBytes),
                    jsonutil::Field("response_bytes", &E::ResponseBytes),
                    jsonutil::Field("error_code", &E::ErrorCode),
                    jsonutil::Field("batch_total", &E::BatchTotal),
                    jsonutil::Field("batch_failed", &E::BatchFailed)};
}

class RequestLogStore {
 public:
  // Lists the documented operations; called at most once, on the first
  // search.
  using EndpointSource = std::function<std::vector<RequestLogEndpoint>()>;

  // The log in api_request_logs of `db` (which must outlive the store).
  // Probes the table's fifteen columns first; ErrRequestLogStore when that
  // fails.
  static base::Result<std::unique_ptr<RequestLogStore>> OpenPersistent(DB& db, EndpointSource endpoints = nullptr);
  // The log in memory, with the same query rules.
  static std::unique_ptr<RequestLogStore> NewInMemory(EndpointSource endpoints = nullptr);

  base::Error Add(RequestLogEntry entry);
  base::Result<RequestLogPage> Query(const RequestLogQuery& query);
  // Requests since midnight of now's calendar day in now's offset, the
  // failed ones among them, and the latest request time.
  base::Result<RequestLogSummary> Summary(const base::Time& now);
  // Removes every row; ids keep rising.
  base::Error Clear();

 private:
  struct Normalized;
  RequestLogStore(DB* db, EndpointSource endpoints) : db_(db), endpoint_source_(std::move(endpoints)) {}
  const std::vector<RequestLogEndpoint>& Endpoints();
  std::vector<const RequestLogEndpoint*> MatchingEndpoints(const std::string& search);
  base::Result<RequestLogPage> QueryDatabase(const Normalized& q);
  RequestLogPage QueryMemory(const Normalized& q);
  base::Result<RequestLogSummary> SummaryDatabase(const base::Time& now);
  RequestLogSummary SummaryMemory(const base::Time& now);

  DB* db_;  // null in memory mode
  EndpointSource endpoint_source_;
  std::once_flag endpoints_once_;
  std::vector<RequestLogEndpoint> endpoints_;
  std::shared_mutex mu_;
  std::vector<RequestLogEntry> entries_;
  std::uint64_t seq_ = 0;
};

}  // namespace wrenmoor::db
