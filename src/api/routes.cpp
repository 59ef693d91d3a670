#include "api/routes.h"

#include "api/devtools_bridge.h"
#include "api/devtools_gateway.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/openapi.h"
#include "api/router.h"
#include "api/server.h"

namespace wrenmoor::api {

namespace {

constexpr RouteSpec kRoutes[] = {
    {"GET", "/profiles/{id}/cdp/{credential}", "get_profiles_id_cdp_credential"},
    {"GET", "/profiles/{id}/cdp/{credential}/json", "get_profiles_id_cdp_credential_json"},
    {"GET", "/profiles/{id}/cdp/{credential}/json/version", "get_profiles_id_cdp_credential_json_version"},
    {"GET", "/profiles/{id}/cdp/{credential}/json/list", "get_profiles_id_cdp_credential_json_list"},
    {"GET", "/profiles/{id}/cdp/{credential}/json/protocol", "get_profiles_id_cdp_credential_json_protocol"},
    {"GET", "/profiles/{id}/cdp/{credential}/devtools/{kind}/{target}",
     "get_profiles_id_cdp_credential_devtools_kind_target"},
    {"GET", "/health", "get_health"},
    {"GET", "/openapi.json", "get_openapi.json"},
    {"GET", "/profiles", "get_profiles", true},
    {"POST", "/profiles", "post_profiles", true},
    {"GET", "/profiles/running", "get_profiles_running", true},
    {"POST", "/profiles/batch", "post_profiles_batch", true},
    {"GET", "/profiles/{id}", "get_profiles_id", true},
    {"PATCH", "/profiles/{id}", "patch_profiles_id", true, true},
    {"DELETE", "/profiles/{id}", "delete_profiles_id", true, true},
    {"POST", "/profiles/{id}/duplicate", "post_profiles_id_duplicate", true},
    {"GET", "/profiles/{id}/status", "get_profiles_id_status", true},
    {"POST", "/profiles/{id}/launch-check", "post_profiles_id_launch_check", true},
    {"POST", "/profiles/{id}/launch", "post_profiles_id_launch", true},
    {"POST", "/profiles/{id}/stop", "post_profiles_id_stop", true},
    {"GET", "/profiles/{id}/cookies", "get_profiles_id_cookies", true},
    {"POST", "/profiles/{id}/cookies", "post_profiles_id_cookies", true},
    {"DELETE", "/profiles/{id}/cache", "delete_profiles_id_cache", true, true},
    {"GET", "/proxies", "get_proxies", true},
    {"POST", "/proxies", "post_proxies", true},
    {"GET", "/proxies/{id}", "get_proxies_id", true},
    {"PATCH", "/proxies/{id}", "patch_proxies_id", true, true},
    {"DELETE", "/proxies/{id}", "delete_proxies_id", true, true},
    {"POST", "/proxies/{id}/test", "post_proxies_id_test", true},
    {"GET", "/groups", "get_groups", true},
    {"POST", "/groups", "post_groups", true},
    {"GET", "/groups/{id}", "get_groups_id", true},
    {"PATCH", "/groups/{id}", "patch_groups_id", true, true},
    {"DELETE", "/groups/{id}", "delete_groups_id", true, true},
    {"POST", "/groups/{id}/profiles", "post_groups_id_profiles", true},
    {"POST", "/fingerprints/generate", "post_fingerprints_generate", true},
    {"POST", "/fingerprints/random", "post_fingerprints_random", true},
    {"GET", "/kernel-families", "get_kernel_families", true},
    {"GET", "/kernel-families/{family}/kernels", "get_kernels", true, false, true},
    {"GET", "/kernel-families/{family}/kernels/available", "get_available_kernels", true, false, true},
    {"POST", "/kernel-families/{family}/kernels/install", "install_kernel", true, false, true},
    {"GET", "/kernel-families/{family}/kernels/jobs/{job_id}", "get_kernel_installation", true, false, true},
    {"GET", "/kernel-families/{family}/kernels/{version}/usage", "get_kernel_usage", true, false, true},
    {"DELETE", "/kernel-families/{family}/kernels/{version}", "uninstall_kernel", true, true, true},
};

constexpr std::string_view kProfilesPrefix = "/api/v1/profiles/";

Middleware BackendMiddleware(Server& server) {
  return [&server](Handler next) -> Handler {
    return [&server, next = std::move(next)](Request& req, Response& res) {
      const Backend& b = server.backend();
      if (!b.Profiles || !b.Proxies || !b.Groups || !server.runner()) {
        Fail(res, req, 503, "service_unavailable", "API services are not ready");
        return;
      }
      if (req.method != "PATCH" && req.method != "DELETE") {
        next(req, res);
        return;
      }
      std::lock_guard lock(server.mutation_mutex());
      if (req.Cancelled()) return;
      next(req, res);
    };
  };
}

Middleware KernelFamilyMiddleware(Server& server) {
  return [&server](Handler next) -> Handler {
    return [&server, next = std::move(next)](Request& req, Response& res) {
      const Backend& b = server.backend();
      if (!b.LookupKernel) {
        Fail(res, req, 503, "service_unavailable", "Kernel registry is not ready");
        return;
      }
      if (auto binding = b.LookupKernel(req.Param("family")); !binding) {
        ServiceError(res, req, b, binding.error());
        return;
      }
      next(req, res);
    };
  };
}

void NotBuilt(Request& req, Response& res) { Fail(res, req, 503, "service_unavailable", "API services are not ready"); }

}  // namespace

std::span<const RouteSpec> V1Routes() { return kRoutes; }

std::string RouteKey(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

bool IsDevToolsPath(std::string_view path) {
  if (!path.starts_with(kProfilesPrefix)) return false;
  path.remove_prefix(kProfilesPrefix.size());
  std::size_t parts = 0;
  std::string_view first, second, third;
  while (parts < 3) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    (parts == 0 ? first : parts == 1 ? second : third) = part;
    ++parts;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts == 3 && !first.empty() && second == "cdp" && !third.empty();
}

void RegisterRoutes(Router& router, Server& server, const std::map<std::string, Handler>& handlers) {
  const auto resources = ResourceHandlers(server);
  for (const auto& r : kRoutes) {
    Handler h;
    const std::string key = RouteKey(r.method, r.path);
    if (auto it = handlers.find(key); it != handlers.end()) {
      h = it->second;
    } else if (auto res = resources.find(key); res != resources.end()) {
      h = res->second;
    }
    if (!h && r.path == "/health") {
      h = [](Request&, Response& res) { WriteJSON(res, 200, R"({"api_version":"v1","status":"ok"})"); };
    }
    if (!h && r.path == "/openapi.json") {
      h = [](Request&, Response& res) {
        res.headers().Set("Content-Type", "application/json");
        res.WriteHeader(200);
        res.Write(OpenAPIDocument());
      };
    }
    if (!h && r.path.ends_with("/devtools/{kind}/{target}")) {
      h = [&server](Request& req, Response& res) { DevToolsWebSocket(server, req, res); };
    }
    if (!h && IsDevToolsPath(std::string(kAPIPrefix) + std::string(r.path))) {
      h = [&server](Request& req, Response& res) { DevToolsDiscovery(server, req, res); };
    }
    if (!h) h = Handler(NotBuilt);
    std::vector<Middleware> mws;
    if (r.backend) mws.push_back(BackendMiddleware(server));
    if (r.family) mws.push_back(KernelFamilyMiddleware(server));
    router.Handle(std::string(r.method), std::string(kAPIPrefix) + std::string(r.path), std::move(h), std::move(mws));
  }
}

}  // namespace wrenmoor::api
