// What the REST server reads of its embedded OpenAPI document.
#pragma once

#include <vector>

#include "api/openapi_document.h"
#include "db/request_log.h"

namespace wrenmoor::api {

// Every documented operation with its summaries, for searching the request
// log: upper-case method, path, and "summary x-summary-en" in lower case.
// Empty when the document cannot be decoded.
std::vector<db::RequestLogEndpoint> OpenAPIEndpoints();

}  // namespace wrenmoor::api
