// The OpenAPI 3.0.3 document of REST API version 1, embedded at build time
// byte for byte from src/api/openapi.json.
#pragma once

#include <string_view>

namespace wrenmoor::api {

std::string_view OpenAPIDocument();

}  // namespace wrenmoor::api
