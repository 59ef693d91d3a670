#include "api/proxies.h"

#include <algorithm>
#include <vector>

#include "api/body.h"
#include "api/errors.h"
#include "api/lookups.h"
#include "api/redaction.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/strings.h"
#include "db/proxy_json.h"
#include "jsonutil/record.h"
#include "proxy/node.h"

namespace wrenmoor::api {

namespace {

constexpr std::string_view kProxyFields = "name protocol host port username password config_json upstream_proxy_id";
constexpr std::string_view kProxiesLocation = "/api/v1/proxies/";

void WriteProxy(Response& res, int status, const db::Proxy& proxy) {
  WriteJSON(res, status, jsonutil::Encode(RedactProxy(proxy)));
}

// The body of a create or change decoded onto `proxy` and checked.
bool ReadProxy(Server& server, Request& req, Response& res, db::Proxy& proxy) {
  return ReadMembersOnto(server, req, res, kProxyFields, proxy, [](db::Proxy& p) { return ValidateProxy(p); });
}

// GET /proxies
void ListProxies(Server& server, Request& req, Response& res) {
  auto paging = ReadPagination(req, "");
  if (!paging) return Answer(server, res, req, paging.error());
  const std::string q = base::ToLower(QueryValue(req, "q"));
  auto all = server.backend().Proxies->ListProxies();
  if (!all) return Answer(server, res, req, all.error());
  WriteListPage(
      res, *paging, *all,
      [&](const db::Proxy& p) {
        return q.empty() || base::ToLower(p.Name + " " + p.Host).find(q) != std::string::npos;
      },
      [](const db::Proxy& a, const db::Proxy& b) {
        return a.CreatedAt != b.CreatedAt ? a.CreatedAt > b.CreatedAt : a.ID < b.ID;
      },
      [](const db::Proxy& p) { return jsonutil::Encode(RedactProxy(p)); });
}

// GET /proxies/{id}
void GetProxy(Server& server, Request& req, Response& res) {
  auto proxy = LookupProxy(server, req.Param("id"));
  if (!proxy) return Answer(server, res, req, proxy.error());
  WriteProxy(res, 200, *proxy);
}

// POST /proxies
void CreateProxy(Server& server, Request& req, Response& res) {
  db::Proxy proxy;
  if (!ReadProxy(server, req, res, proxy)) return;
  auto created = server.backend().Proxies->CreateProxy(proxy);
  if (!created) return Answer(server, res, req, created.error());
  SetLocation(res, kProxiesLocation, created->ID);
  WriteProxy(res, 201, *created);
}

// PATCH /proxies/{id}
void UpdateProxy(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  auto proxy = LookupProxy(server, id);
  if (!proxy) return Answer(server, res, req, proxy.error());
  if (!ReadProxy(server, req, res, *proxy)) return;
  if (auto err = server.backend().Proxies->UpdateProxy(*proxy)) return Answer(server, res, req, err);
  auto fresh = LookupProxy(server, id);
  if (!fresh) return Answer(server, res, req, fresh.error());
  WriteProxy(res, 200, *fresh);
}

// DELETE /proxies/{id}
void DeleteProxy(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto proxy = LookupProxy(server, id); !proxy) return Answer(server, res, req, proxy.error());
  if (auto err = server.backend().Proxies->DeleteProxy(id)) return Answer(server, res, req, err);
  res.WriteHeader(204);
}

// POST /proxies/{id}/test
void TestProxy(Server& server, Request& req, Response& res) {
  if (!EmptyAction(res, req)) return;
  auto proxy = LookupProxy(server, req.Param("id"));
  if (!proxy) return Answer(server, res, req, proxy.error());
  if (proxy->Protocol == "socks4") {
    return Fail(res, req, 422, "invalid_input", "HTTP connectivity tests do not support socks4");
  }
  const auto& test = server.backend().TestProxy;
  if (!test) return Answer(server, res, req, ServiceNotReady());
  auto result = test(proxy->ID);
  if (!result) return Answer(server, res, req, result.error());
  WriteJSON(res, 200, *result);
}

}  // namespace

base::Error ValidateProxy(db::Proxy& proxy) {
  proxy.Name = std::string(base::TrimSpace(proxy.Name));
  proxy.Host = std::string(base::TrimSpace(proxy.Host));
  proxy.Protocol = base::ToLower(proxy.Protocol);
  const proxy::Node node{.Name = proxy.Name,
                         .Protocol = proxy.Protocol,
                         .Host = proxy.Host,
                         .Port = proxy.Port,
                         .Username = proxy.Username,
                         .Password = proxy.Password,
                         .ConfigJSON = proxy.ConfigJSON};
  if (proxy::Validate(node)) {
    return APIError{422, "invalid_input", "Provide a supported proxy protocol, a nonempty host and port 1..65535"}
        .AsError();
  }
  return {};
}

void AddProxyHandlers(Server& server, std::map<std::string, Handler>& handlers) {
  handlers[RouteKey("GET", "/proxies")] = Bind(server, ListProxies);
  handlers[RouteKey("POST", "/proxies")] = Bind(server, CreateProxy);
  handlers[RouteKey("GET", "/proxies/{id}")] = Bind(server, GetProxy);
  handlers[RouteKey("PATCH", "/proxies/{id}")] = Bind(server, UpdateProxy);
  handlers[RouteKey("DELETE", "/proxies/{id}")] = Bind(server, DeleteProxy);
  handlers[RouteKey("POST", "/proxies/{id}/test")] = Bind(server, TestProxy);
}

}  // namespace wrenmoor::api
