#include "services/network_probe.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/proxies.h"
#include "geo/geolite.h"
#include "jsonutil/record.h"
#include "proxy/adblock.h"
#include "proxy/network.h"
#include "proxy/options.h"
#include "services/launch_identity.h"
#include "services/proxy_endpoints.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {

bool LaunchCheckNeedsIP(const chromium::Fingerprint& fp) {
  const std::string webrtc = fp.webrtc.mode.value_or("");
  return fp.timezone.mode.value_or("") == "ip" || fp.locale.mode.value_or("") == "ip" ||
         fp.geo.mode.value_or("") == "ip" || webrtc == "proxy" || webrtc == "forward";
}

bool LaunchCheckUsesProxyChain(const std::optional<chromium::ProxyEndpoint>& endpoint,
                               const chromium::LaunchSettings& settings) {
  const PrimaryEndpoint primary = PrimaryProxyEndpoint(endpoint);
  return primary.error.ok() && !primary.configured && !settings.proxy_chain.empty();
}

namespace {

chromium::ProxyEndpoint EndpointOf(const db::Proxy& p) {
  chromium::ProxyEndpoint endpoint;
  endpoint.scheme = p.Protocol;
  endpoint.host = p.Host;
  endpoint.port = p.Port;
  endpoint.username = p.Username;
  endpoint.password = p.Password;
  endpoint.config_json = p.ConfigJSON == "{}" ? std::string() : p.ConfigJSON;
  return endpoint;
}

std::string_view WithoutBrackets(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

}  // namespace

base::Result<chromium::ProxyEndpoint> ProxyEndpointWithUpstream(db::DB& database, const db::Proxy& proxy) {
  chromium::ProxyEndpoint endpoint = EndpointOf(proxy);
  if (proxy.UpstreamProxyID.empty()) return endpoint;
  auto chain = db::Proxies(database).ResolveProxyChain(proxy.ID);
  if (!chain.has_value()) return base::Fail(chain.error());
  for (std::size_t i = 0; i + 1 < chain->size(); ++i) endpoint.upstreams.push_back(EndpointOf((*chain)[i]));
  return endpoint;
}

base::Result<std::vector<proxy::Node>> ProxyNodesFromEndpoint(const std::optional<chromium::ProxyEndpoint>& endpoint) {
  auto hops = EffectiveProxyEndpoints(endpoint);
  if (!hops.has_value()) return base::Fail(hops.error());
  if (hops->empty()) return base::Fail(base::Error::New("此环境使用直连，没有可检测的代理"));
  std::vector<proxy::Node> nodes;
  for (const auto& hop : *hops) {
    proxy::Node node;
    node.Protocol = hop.scheme;
    node.Host = std::string(WithoutBrackets(hop.host));
    node.Port = hop.port;
    node.Username = hop.username;
    node.Password = hop.password;
    node.ConfigJSON = hop.config_json == "{}" ? std::string() : hop.config_json;
    proxy::NodeChainValidation run;
    if (auto err = proxy::ValidateWithChain(node, run)) return base::Fail(err);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

base::Result<proxy::TestResult> TestNodesWithNetworkPolicy(const base::Context::Ptr& ctx, db::DB& database,
                                                           const std::string& data_dir,
                                                           const std::vector<proxy::Node>& nodes) {
  auto policy = ReadProxyNetworkPolicy(database, data_dir);
  if (!policy) return base::Fail(policy.error());
  const proxy::ProbeEndpoints endpoints = proxy::GetProbeEndpoints();
  const proxy::NetworkPolicy* policies[] = {&*policy};
  return proxy::TestNodesWithURLs(ctx, nodes, endpoints.latency_url, endpoints.trace_url, policies);
}

namespace {

constexpr std::size_t kTraceBodyLimit = 64 * 1024;

struct Transfer {
  std::string body{};
  bool too_long = false;
  const base::Context* ctx = nullptr;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->body.size() + n > kTraceBodyLimit) {
    transfer->too_long = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

struct CurlHandle {
  CurlHandle() : handle(curl_easy_init()) {}
  ~CurlHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  CURL* handle;
};

}  // namespace

base::Result<HTTPAnswer> DirectHTTPGet(const base::Context::Ptr& ctx, std::string_view url, std::string_view user_agent,
                                       std::chrono::milliseconds timeout, const std::string& ca_pem) {
  if (auto err = ctx->Err()) return base::Fail(err);
  const auto now = base::Context::Clock::now();
  const auto deadline = ctx->Earlier(now + timeout);
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (budget.count() <= 0) return base::Fail(base::ErrDeadlineExceeded);

  CurlHandle curl;
  if (curl.handle == nullptr) return base::Fail(base::Error::New("start an HTTP request"));
  Transfer transfer{.ctx = ctx.get()};
  const std::string target(url), agent(user_agent);
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  // An empty proxy switches off every proxy, the environment's included.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_blob ca{};
  if (!ca_pem.empty()) {
    ca.data = const_cast<char*>(ca_pem.data());
    ca.len = ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (auto err = ctx->Err()) return base::Fail(err);
    if (code == CURLE_OPERATION_TIMEDOUT) return base::Fail(base::ErrDeadlineExceeded);
    if (transfer.too_long) return base::Fail(base::Error::New("response body too large"));
    return base::Fail(base::Wrap(base::Error::New(curl_easy_strerror(code)), "HTTP request"));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HTTPAnswer{static_cast<int>(status), std::move(transfer.body)};
}

base::Result<std::string> FetchCurrentIP(const base::Context::Ptr& ctx, const HTTPGet& get,
                                         std::string_view trace_url) {
  auto answer = get(ctx, trace_url, "Wrenmoor/1.0");
  if (!answer.has_value()) return base::Fail(answer.error());
  if (answer->status < 200 || answer->status > 399) return base::Fail(base::Errorf("HTTP %d", answer->status));
  for (const std::string& line : base::Split(answer->body, "\n")) {
    if (line.starts_with("ip=")) {
      std::string_view ip = std::string_view(line).substr(3);
      if (ip.ends_with('\r')) ip.remove_suffix(1);
      return std::string(ip);
    }
  }
  return base::Fail(base::Error::New("ip not found"));
}

base::Result<db::ProxyGeo> ProbeProfileLaunchNetwork(const base::Context::Ptr& ctx, db::DB& database,
                                                     const std::string& data_dir,
                                                     const std::optional<chromium::ProxyEndpoint>& endpoint) {
  const PrimaryEndpoint primary = PrimaryProxyEndpoint(endpoint);
  if (primary.error) return base::Fail(primary.error);
  const std::string channel = endpoint ? endpoint->ip_channel : std::string();
  if (!channel.empty() && channel != "geolite2") {
    return base::Fail(base::Error::New("当前 IP 查询渠道尚未接入，请选择 GeoLite2"));
  }
  std::string ip, country;
  if (primary.endpoint) {
    auto nodes = ProxyNodesFromEndpoint(primary.endpoint);
    if (!nodes.has_value()) return base::Fail(nodes.error());
    auto result = TestNodesWithNetworkPolicy(ctx, database, data_dir, *nodes);
    if (!result.has_value()) return base::Fail(result.error());
    ip = result->IP;
    country = result->Country;
  } else {
    const proxy::ProbeEndpoints endpoints = proxy::GetProbeEndpoints();
    HTTPGet get = [&](const base::Context::Ptr& c, std::string_view url, std::string_view agent) {
      return DirectHTTPGet(c, url, agent, kLaunchProbeTimeout, endpoints.ca_pem);
    };
    auto current = FetchCurrentIP(ctx, get, endpoints.trace_url);
    if (!current.has_value()) return base::Fail(current.error());
    ip = std::move(*current);
  }
  const std::string exit_ip = NormalizedLaunchIP(ip);
  if (exit_ip.empty() || ip != base::TrimSpace(ip)) return base::Fail(base::Error::New("网络服务未返回有效出口 IP"));
  db::ProxyGeo location;
  if (auto found = geo::LookupIP(data_dir, exit_ip)) {
    location.IP = found->ip;
    location.CountryCode = found->country_code;
    location.Country = found->country;
    location.Region = found->region;
    location.City = found->city;
    location.Latitude = found->latitude;
    location.Longitude = found->longitude;
    location.TimeZone = found->time_zone;
    return location;
  }
  location.IP = ip;
  location.CountryCode = country;
  return location;
}

}  // namespace wrenmoor::services
