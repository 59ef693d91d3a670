// The version 1 route table under "/api/v1" and its two route-level
// middlewares: every service of the backend table present, and one PATCH
// or DELETE at a time.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "api/http.h"

namespace wrenmoor::api {

class Router;
class Server;

inline constexpr std::string_view kAPIPrefix = "/api/v1";

struct RouteSpec {
  std::string_view method;
  std::string_view path;  // relative to kAPIPrefix
  std::string_view operation_id;
  bool backend = false;   // needs the services (503 without them)
  bool mutation = false;  // serialised with every other mutation
  bool family = false;    // resolves the {family} segment first
};

// The 44 routes in registration order.
std::span<const RouteSpec> V1Routes();

// The key of a route in ServerConfig::handlers: "GET /profiles/{id}".
std::string RouteKey(std::string_view method, std::string_view path);

// A path under "/api/v1/profiles/{id}/cdp/{credential}": the DevTools
// gateway, which checks its own credential.
bool IsDevToolsPath(std::string_view path);

void RegisterRoutes(Router& router, Server& server, const std::map<std::string, Handler>& handlers);

}  // namespace wrenmoor::api
