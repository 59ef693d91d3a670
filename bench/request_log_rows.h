// The REST request log of the log benchmarks: `rows` requests 37 ms apart
// from the start of 2026 over four routes and five methods, every 17th one
// failed with not_found.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/time.h"
#include "bench_db.h"
#include "db/db.h"

namespace wrenmoor::bench {

inline void FillRequestLog(db::DB& database, int rows) {
  Check(database.InTx([rows](auto& tx) -> base::Error {
    auto st = tx->Prepare(
        "INSERT INTO api_request_logs (time, method, path, status, latency_ms, client_ip, request_id, route, "
        "query, request_bytes, response_bytes, error_code, batch_total, batch_failed) "
        "VALUES (?, ?, ?, ?, ?, '127.0.0.1', ?, ?, '', -1, 120, ?, 0, 0)");
    if (!st) return st.error();
    const base::Time start = base::Time::Date(2026, 1, 1, 0, 0, 0);
    static const char* kRoutes[] = {"/api/v1/profiles", "/api/v1/profiles/{id}", "/api/v1/proxies", "/api/v1/health"};
    static const char* kMethods[] = {"GET", "GET", "POST", "PATCH", "DELETE"};
    for (int i = 0; i < rows; ++i) {
      const bool failed = i % 17 == 0;
      Check(st->Reset(), "reset");
      Check(st->BindAll(base::FormatRFC3339Nano(start.Add(std::chrono::milliseconds(i * 37LL))), kMethods[i % 5],
                        kRoutes[i % 4], failed ? 404 : 200, std::int64_t{i % 1500}, "18f" + std::to_string(i),
                        kRoutes[i % 4], failed ? "not_found" : ""),
            "bind");
      Check(st->Run(), "insert");
    }
    return {};
  }),
        "rows");
}

}  // namespace wrenmoor::bench
