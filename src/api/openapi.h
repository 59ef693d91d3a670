// The OpenAPI 3.0.3 document of REST API version 1, embedded at build time
// byte for byte from src/api/openapi.json.
#pragma once

#include <string_view>
#include <vector>

#include "db/request_log.h"

namespace wrenmoor::api {

std::string_view OpenAPIDocument();

// Every documented operation with its summaries, for searching the request
// log: upper-case method, path, and "summary x-summary-en" in lower case.
// Empty when the document cannot be decoded.
std::vector<db::RequestLogEndpoint> OpenAPIEndpoints();

}  // namespace wrenmoor::api
