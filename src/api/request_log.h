// Request logging: every request gets an "X-Request-ID" and one redacted
// entry in the request log, written after the handler has answered. Path
// parameters survive only in canonical form, query values only from a short
// list of harmless names and values, error codes only from a fixed list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/backend.h"
#include "api/http.h"
#include "db/request_log.h"

namespace wrenmoor::api {

class Router;

// Filled by whatever runs inside the logging step.
struct RequestLogMetadata {
  std::string error_code;
  int batch_total = 0;
  int batch_failed = 0;
};

// Stores one entry; none disables logging.
using RequestLogSink = std::function<base::Error(db::RequestLogEntry)>;

// Records the answer's error code; a code outside the logged list is
// recorded as "internal_error". Nothing happens without metadata.
void SetRequestError(const Request& req, std::string_view code);

// The route pattern with its parameters put back only where canonical;
// "[unmatched]" for an empty pattern.
std::string SafeLogPath(const Backend& backend, std::string_view pattern,
                        const std::vector<std::pair<std::string, std::string>>& params);
std::string SafeLogQuery(std::string_view raw);

// The logging step of the middleware chain. `root` finds the route of a
// request after the fact; `backend` judges kernel families.
Middleware LoggingMiddleware(const Router& root, const Backend& backend, RequestLogSink sink);

}  // namespace wrenmoor::api
