#include "api/devtools_gateway.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>

#include "api/errors.h"
#include "api/origin.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/context.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "jsonutil/json.h"
#include "services/direct_http.h"

namespace wrenmoor::api {

namespace {

// Domain separation of the credential: 18 printable bytes and a zero byte.
constexpr std::string_view kCredentialLabel{"wrenmoor-cdp-gw-v1\0", 19};
constexpr std::size_t kCredentialSize = 64;
constexpr std::size_t kMaxTargetID = 256;
constexpr std::size_t kMaxDocument = 32u << 20;
constexpr auto kUpstreamTimeout = std::chrono::seconds(5);

constexpr std::string_view kUnauthorizedCode = "unauthorized";
constexpr std::string_view kUnauthorizedMessage = "CDP connection credential is invalid or expired";
constexpr std::string_view kNotReadyCode = "browser_not_ready";
constexpr std::string_view kNotReadyMessage = "Browser automation endpoint is unavailable";

bool TargetIDByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool HasExtras(const proxy::URL& u) {
  return u.user.has_value() || !u.raw_query.empty() || u.force_query || !u.fragment.empty() || !u.raw_fragment.empty();
}

std::optional<boost::asio::ip::address> ParseIP(const std::string& text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

// The host of a local "ip:port" address when it is a usable IPv4 address.
std::string LocalLANAddress(const std::string& local) {
  const auto colon = local.rfind(':');
  if (colon == std::string::npos) return {};
  auto ip = ParseIP(local.substr(0, colon));
  if (!ip || !ip->is_v4() || ip->is_loopback() || ip->is_unspecified()) return {};
  return ip->to_string();
}

std::string LocalPort(const std::string& local) {
  const auto colon = local.rfind(':');
  return colon == std::string::npos ? std::string() : local.substr(colon + 1);
}

std::string FirstInterfaceAddress(const services::InterfaceLister& interfaces) {
  if (!interfaces) return {};
  auto list = interfaces();
  if (!list) return {};
  std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  for (const auto& nic : *list) {
    if (!nic.up || nic.loopback || !nic.addresses_readable) continue;
    for (const auto& text : nic.addresses) {
      if (auto ip = services::GlobalUnicastIPv4(text)) return *ip;
    }
  }
  return {};
}

// "/api/v1/profiles/<id>/cdp/<credential>" under the origin.
std::string GatewayBase(std::string_view origin, std::string_view profile_id, std::string_view credential) {
  return std::string(origin) + std::string(kAPIPrefix) + "/profiles/" +
         proxy::URLEscape(profile_id, proxy::URLPart::kPathSegment) + "/cdp/" + std::string(credential);
}

// The first "http" of the scheme becomes "ws".
std::string WebSocketForm(std::string_view http_text) {
  std::string out(http_text);
  if (out.starts_with("http")) out.replace(0, 4, "ws");
  return out;
}

bool RewriteObject(jsonutil::Json& object, const proxy::URL& upstream_ws, std::string_view public_base) {
  if (auto it = object.find("webSocketDebuggerUrl"); it != object.end()) {
    if (!it->is_string()) return false;
    auto u = proxy::ParseURL(it->get<std::string>());
    if (!u || u->scheme != "ws" || u->host != upstream_ws.host || HasExtras(*u)) return false;
    if (!ValidDevToolsTargetPath(u->path, "browser") && !ValidDevToolsTargetPath(u->path, "page")) return false;
    *it = WebSocketForm(std::string(public_base) + u->path);
  }
  object.erase("devtoolsFrontendUrl");
  object.erase("devtoolsFrontendUrlCompat");
  return true;
}

void Unauthorized(Response& res, const Request& req) { Fail(res, req, 401, kUnauthorizedCode, kUnauthorizedMessage); }

void NotReady(Response& res, const Request& req) { Fail(res, req, 503, kNotReadyCode, kNotReadyMessage); }

// GET of the kernel's document: status 200 and at most 32 MiB, or none.
std::optional<std::string> FetchDocument(const std::string& url) {
  std::string body;
  // Address space only: pages are touched as the document arrives, and it
  // is never moved while it grows.
  body.reserve(kMaxDocument);
  bool too_large = false;
  services::DirectRequest request;
  request.url = url;
  request.timeout = kUpstreamTimeout;
  request.follow_redirects = false;
  request.on_body = [&](int status, std::string_view chunk) -> base::Error {
    if (status != 200) return base::Error::New("unexpected status");
    if (body.size() + chunk.size() > kMaxDocument) {
      too_large = true;
      return base::Error::New("document too large");
    }
    body.append(chunk);
    return {};
  };
  auto status = services::DirectHTTP(base::Context::Background(), request);
  if (!status || *status != 200 || too_large) return std::nullopt;
  return body;
}

}  // namespace

std::string DevToolsCredential(std::string_view token, std::string_view profile_id, std::string_view ws_url) {
  std::string message;
  message.reserve(kCredentialLabel.size() + profile_id.size() + 1 + ws_url.size());
  message.append(kCredentialLabel);
  message.append(profile_id);
  message.push_back('\0');
  message.append(ws_url);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

bool ValidDevToolsTargetPath(std::string_view path, std::string_view kind) {
  const std::string prefix = "/devtools/" + std::string(kind) + "/";
  if (!path.starts_with(prefix)) return false;
  const std::string_view id = path.substr(prefix.size());
  return !id.empty() && id.size() <= kMaxTargetID && std::all_of(id.begin(), id.end(), TargetIDByte);
}

std::optional<VerifiedDevToolsURLs> VerifyDevToolsURLs(const std::optional<RuntimeInfo>& info) {
  if (!info || info->status != "running" || info->profile_id.empty() || info->pid <= 0) return std::nullopt;
  auto http = proxy::ParseURL(info->cdp_url);
  auto ws = proxy::ParseURL(info->ws_endpoint);
  if (!http || !ws) return std::nullopt;
  if (http->scheme != "http" || ws->scheme != "ws") return std::nullopt;
  if (http->Hostname() != "127.0.0.1" || http->host != ws->host) return std::nullopt;
  if (HasExtras(*http) || HasExtras(*ws)) return std::nullopt;
  if (!http->path.empty() && http->path != "/") return std::nullopt;
  if (!ValidDevToolsTargetPath(ws->path, "browser")) return std::nullopt;
  const std::string port_text = http->Port();
  auto port = base::ParseInt(port_text, 10, 64);
  if (port_text.empty() || !port || *port < 1 || *port > 65535 || *port != info->debug_port) return std::nullopt;
  return VerifiedDevToolsURLs{std::move(*http), std::move(*ws)};
}

std::string DevToolsPublicOrigin(const Request& req, const services::InterfaceLister& interfaces) {
  const std::string scheme = req.tls ? "https" : "http";
  const std::string given = scheme + "://" + req.headers.Get("Host");
  std::string host_port;
  if (auto u = proxy::ParseURL(given); u && IsAllowedOrigin(given, true)) {
    const std::string name = u->Hostname();
    const auto ip = ParseIP(name);
    if (!base::EqualFold(name, "localhost") && (!ip || (!ip->is_loopback() && !ip->is_unspecified()))) {
      return scheme + "://" + u->host;
    }
    host_port = u->Port();
  }
  const std::string port = host_port.empty() ? LocalPort(req.local_address) : host_port;
  std::string host = LocalLANAddress(req.local_address);
  if (host.empty()) host = FirstInterfaceAddress(interfaces);
  if (host.empty()) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::optional<RuntimeInfo> RuntimeForRequest(const Server& server, const Request& req,
                                             const std::optional<RuntimeInfo>& info) {
  if (!info) return std::nullopt;
  RuntimeInfo out = *info;
  if (!server.RemoteMode()) return out;
  auto urls = VerifyDevToolsURLs(info);
  if (!urls) return out;
  const std::string token = req.authenticated_token ? *req.authenticated_token : server.AuthToken();
  if (token.empty()) return out;
  const std::string origin = DevToolsPublicOrigin(req, server.interfaces());
  const std::string base =
      GatewayBase(origin, info->profile_id, DevToolsCredential(token, info->profile_id, info->ws_endpoint));
  out.cdp_url = base;
  out.ws_endpoint = WebSocketForm(base + urls->ws.path);
  auto parsed = proxy::ParseURL(base);
  const std::string port_text = parsed ? parsed->Port() : std::string();
  auto port = base::ParseInt(port_text, 10, 64);
  if (!port_text.empty() && port) {
    out.debug_port = static_cast<int>(*port);
  } else {
    out.debug_port = out.ws_endpoint.starts_with("wss:") ? 443 : 80;
  }
  return out;
}

bool RewriteDevToolsDiscovery(nlohmann::json& value, const proxy::URL& upstream_ws, std::string_view public_base) {
  if (value.is_object()) return RewriteObject(value, upstream_ws, public_base);
  if (!value.is_array()) return false;
  for (auto& item : value) {
    if (!item.is_object() || !RewriteObject(item, upstream_ws, public_base)) return false;
  }
  return true;
}

std::optional<DevToolsAuthorization> AuthorizeDevTools(const Server& server, const Request& req, Response& res) {
  if (!server.RemoteMode()) {
    Fail(res, req, 404, "not_found", "Endpoint not found");
    return std::nullopt;
  }
  const std::string id = req.Param("id");
  const std::string credential = req.Param("credential");
  auto [token, generation] = server.TokenWithGeneration();
  const auto& runtime = server.backend().Runtime;
  if (token.empty() || credential.size() != kCredentialSize || !runtime) {
    Unauthorized(res, req);
    return std::nullopt;
  }
  auto info = runtime(id);
  if (!info) {
    Unauthorized(res, req);
    return std::nullopt;
  }
  auto urls = VerifyDevToolsURLs(*info);
  if (!urls || info->profile_id != id) {
    Unauthorized(res, req);
    return std::nullopt;
  }
  const std::string expected = DevToolsCredential(token, id, info->ws_endpoint);
  if (CRYPTO_memcmp(expected.data(), credential.data(), kCredentialSize) != 0) {
    Unauthorized(res, req);
    return std::nullopt;
  }
  return DevToolsAuthorization{std::move(*info), std::move(*urls), generation};
}

void DevToolsDiscovery(const Server& server, Request& req, Response& res) {
  auto auth = AuthorizeDevTools(server, req, res);
  if (!auth) return;
  // The document named by the route after "{credential}".
  std::string_view rest = req.route_pattern;
  if (auto at = rest.find("{credential}"); at != std::string_view::npos) rest.remove_prefix(at + 12);
  std::string document(rest);
  if (document.empty()) document = "/json/version";
  if (document == "/json") document = "/json/list";

  std::string upstream = auth->urls.http.scheme + "://" + auth->urls.http.host + document;
  auto body = FetchDocument(upstream);
  if (!body) {
    NotReady(res, req);
    return;
  }
  auto value = jsonutil::Parse(*body, {.max_bytes = kMaxDocument});
  if (!value) {
    NotReady(res, req);
    return;
  }
  if (server.TokenGeneration() != auth->generation || !server.RemoteMode()) {
    Unauthorized(res, req);
    return;
  }
  if (document != "/json/protocol") {
    const std::string origin = DevToolsPublicOrigin(req, server.interfaces());
    const std::string base = GatewayBase(origin, auth->info.profile_id, req.Param("credential"));
    if (!RewriteDevToolsDiscovery(*value, auth->urls.ws, base)) {
      NotReady(res, req);
      return;
    }
  }
  WriteJSON(res, 200, jsonutil::Compact(*value));
}

}  // namespace wrenmoor::api
