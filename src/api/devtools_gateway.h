// The remote DevTools gateway: while the server listens on all interfaces,
// a running profile's kernel DevTools endpoint (loopback only) is reached
// under "/api/v1/profiles/{id}/cdp/{credential}". The credential is an
// HMAC-SHA256 keyed with the API token over the profile id and the
// browser's WebSocket URL, so a token change or a relaunch invalidates it.
// Discovery documents are fetched from the kernel and answered with their
// addresses pointed at the gateway; the WebSocket bridge is
// devtools_bridge.h. In local mode the namespace answers 404.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/backend.h"
#include "api/http.h"
#include "proxy/url.h"
#include "services/api_service.h"

namespace wrenmoor::api {

class Server;

// 64 lower-case hexadecimal digits.
std::string DevToolsCredential(std::string_view token, std::string_view profile_id, std::string_view ws_url);

// "/devtools/<kind>/<id>" with an id of 1 to 256 bytes of A-Z, a-z, 0-9,
// "-" and "_".
bool ValidDevToolsTargetPath(std::string_view path, std::string_view kind);

struct VerifiedDevToolsURLs {
  proxy::URL http;  // http://127.0.0.1:<debug_port>
  proxy::URL ws;    // ws://127.0.0.1:<debug_port>/devtools/browser/<id>
};
// The view's two addresses when it is a running browser on 127.0.0.1 whose
// addresses agree with each other and with its debug port.
std::optional<VerifiedDevToolsURLs> VerifyDevToolsURLs(const std::optional<RuntimeInfo>& info);

// "scheme://authority" as the client should reach the gateway: the Host
// it used when that is a reachable name or address, else this side's LAN
// IPv4 address (the connection's, else the first listed interface's, else
// 127.0.0.1) with the Host's port or the connection's.
std::string DevToolsPublicOrigin(const Request& req, const services::InterfaceLister& interfaces);

// The view a REST answer carries: in remote mode a verified running view
// gets the gateway's addresses for the request's token (or the server's);
// otherwise a copy with the kernel's own addresses.
std::optional<RuntimeInfo> RuntimeForRequest(const Server& server, const Request& req,
                                             const std::optional<RuntimeInfo>& info);

// Points every "webSocketDebuggerUrl" of a version document or target list
// at `public_base` and drops the front-end addresses. False when a value is
// neither an object nor an array of objects, or an address is not the
// upstream's browser or page target.
bool RewriteDevToolsDiscovery(nlohmann::json& value, const proxy::URL& upstream_ws, std::string_view public_base);

struct DevToolsAuthorization {
  RuntimeInfo info;
  VerifiedDevToolsURLs urls;
  std::uint64_t generation = 0;
};
// Checks remote mode (404) and the path's credential (401); on failure the
// answer is written.
std::optional<DevToolsAuthorization> AuthorizeDevTools(const Server& server, const Request& req, Response& res);

// GET on the namespace root and its "/json" documents.
void DevToolsDiscovery(const Server& server, Request& req, Response& res);

}  // namespace wrenmoor::api
