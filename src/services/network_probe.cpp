/*
 * Finds the exit IP of a launch and turns it into a location. ProbeProfileLaunchNetwork chooses
 * the road: a primary endpoint is turned into engine nodes and tested under the stored network
 * policy, while a direct launch fetches the trace page with DirectHTTPGet. Both roads end in an IP
 * text that passes the same checks before the GeoLite lookup. The database, data directory and
 * context come from the caller, and the probe addresses are read anew for each probe, so results
 * are not kept between calls.
 */
#include "services/network_probe.h"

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
#include "services/direct_http.h"
#include "services/launch_identity.h"
#include "services/proxy_endpoints.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {

// An unset mode reads as empty and asks for nothing; one matching setting is enough. WebRTC needs
// the IP for two modes, "proxy" and "forward".
bool LaunchCheckNeedsIP(const chromium::Fingerprint& fp) {
  const std::string webrtc = fp.webrtc.mode.value_or("");
  return fp.timezone.mode.value_or("") == "ip" || fp.locale.mode.value_or("") == "ip" ||
         fp.geo.mode.value_or("") == "ip" || webrtc == "proxy" || webrtc == "forward";
}

// An endpoint in error gives false too, so the chain does not stand in for a broken setting. An
// explicit "direct" scheme counts as configured and gives false even when a chain is set.
bool LaunchCheckUsesProxyChain(const std::optional<chromium::ProxyEndpoint>& endpoint,
                               const chromium::LaunchSettings& settings) {
  const PrimaryEndpoint primary = PrimaryProxyEndpoint(endpoint);
  return primary.error.ok() && !primary.configured && !settings.proxy_chain.empty();
}

namespace {

// Options of "{}" become an empty text, so a proxy with an empty object looks the same as one
// without options. The upstreams stay empty for the caller to fill.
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

// Turns "[::1]" into "::1" and leaves "example.com" as it is. The two ends are handled separately.
std::string_view WithoutBrackets(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

}  // namespace

// A proxy without an upstream returns early and does not touch the database.
base::Result<chromium::ProxyEndpoint> ProxyEndpointWithUpstream(db::DB& database, const db::Proxy& proxy) {
  chromium::ProxyEndpoint endpoint = EndpointOf(proxy);
  if (proxy.UpstreamProxyID.empty()) return endpoint;
  auto chain = db::Proxies(database).ResolveProxyChain(proxy.ID);
  if (!chain.has_value()) return base::Fail(chain.error());
  // The last entry is left out because it stands for the proxy itself: a chain of A, B, P gives
  // the upstreams A and B. Writing i + 1 < size, and not i < size - 1, keeps an empty chain from
  // wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < chain->size(); ++i) endpoint.upstreams.push_back(EndpointOf((*chain)[i]));
  return endpoint;
}

base::Result<std::vector<proxy::Node>> ProxyNodesFromEndpoint(const std::optional<chromium::ProxyEndpoint>& endpoint) {
  auto hops = EffectiveProxyEndpoints(endpoint);
  if (!hops.has_value()) return base::Fail(hops.error());
  // No hops means a direct launch, which is an error here because there is no proxy to test.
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
    // A fresh state for each hop keeps one hop's validation from affecting the next. The first hop
    // that fails discards the whole list.
    proxy::NodeChainValidation run;
    if (auto err = proxy::ValidateWithChain(node, run)) return base::Fail(err);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

base::Result<proxy::TestResult> TestNodesWithNetworkPolicy(const base::Context::Ptr& ctx, db::DB& database,
                                                           const std::string& data_dir,
                                                           const std::vector<proxy::Node>& nodes) {
  // Read on each call, so a changed policy applies to the next test without a restart.
  auto policy = ReadProxyNetworkPolicy(database, data_dir);
  if (!policy) return base::Fail(policy.error());
  const proxy::ProbeEndpoints endpoints = proxy::GetProbeEndpoints();
  // The engine takes a list of pointers; this one points at the local policy, which lives until
  // the call has returned.
  const proxy::NetworkPolicy* policies[] = {&*policy};
  return proxy::TestNodesWithURLs(ctx, nodes, endpoints.latency_url, endpoints.trace_url, policies);
}

namespace {
constexpr std::size_t kTraceBodyLimit = 64 * 1024;
}  // namespace

base::Result<HTTPAnswer> DirectHTTPGet(const base::Context::Ptr& ctx, std::string_view url, std::string_view user_agent,
                                       std::chrono::milliseconds timeout, const std::string& ca_pem) {
  // One shared value lets the code after the transfer tell its own cut-off from a transport
  // failure.
  static const base::Error kTooLong = base::Error::New("response body too large");
  HTTPAnswer answer;
  DirectRequest request{
      .url = std::string(url), .user_agent = std::string(user_agent), .timeout = timeout, .ca_pem = ca_pem};
  // The status is ignored here, so the body of an error answer is collected too; FetchCurrentIP
  // judges the status afterwards.
  request.on_body = [&](int, std::string_view chunk) -> base::Error {
    // Checked before appending, so the body does not grow past 65,536 bytes: with 65,000 held, a
    // chunk of 536 fits and one of 537 ends the transfer.
    if (answer.body.size() + chunk.size() > kTraceBodyLimit) return kTooLong;
    answer.body.append(chunk);
    return {};
  };
  auto status = DirectHTTP(ctx, request);
  if (!status.has_value()) {
    const base::Error& err = status.error();
    // The size limit, a deadline and a cancelled context are passed on as they are, so callers can
    // recognise them; other failures get a prefix saying where they arose.
    if (err == kTooLong || err.Is(base::ErrDeadlineExceeded) || ctx->Err()) return base::Fail(err);
    return base::Fail(base::Wrap(err, "HTTP request"));
  }
  answer.status = *status;
  return answer;
}

// The transport is passed in, and the status is judged before the body: a 502 that carries a valid
// "ip=" line gives "HTTP 502" and no IP. Statuses up to 399 are accepted.
base::Result<std::string> FetchCurrentIP(const base::Context::Ptr& ctx, const HTTPGet& get,
                                         std::string_view trace_url) {
  auto answer = get(ctx, trace_url, "Wrenmoor/1.0");
  if (!answer.has_value()) return base::Fail(answer.error());
  if (answer->status < 200 || answer->status > 399) return base::Fail(base::Errorf("HTTP %d", answer->status));
  return ParseTraceIP(answer->body);
}

db::ProxyGeo ExitLocationOf(const geo::GeoIPResult& found) {
  db::ProxyGeo location;
  location.IP = found.ip;
  location.CountryCode = found.country_code;
  location.Country = found.country;
  location.Region = found.region;
  location.City = found.city;
  location.Latitude = found.latitude;
  location.Longitude = found.longitude;
  location.TimeZone = found.time_zone;
  // The flags travel with the numbers because 0.0 is a valid coordinate and cannot mean "unknown".
  location.HasLatitude = found.has_latitude;
  location.HasLongitude = found.has_longitude;
  return location;
}

base::Result<db::ProxyGeo> ProbeProfileLaunchNetwork(const base::Context::Ptr& ctx, db::DB& database,
                                                     const std::string& data_dir,
                                                     const std::optional<chromium::ProxyEndpoint>& endpoint) {
  const PrimaryEndpoint primary = PrimaryProxyEndpoint(endpoint);
  if (primary.error) return base::Fail(primary.error);
  const std::string channel = endpoint ? endpoint->ip_channel : std::string();
  // Checked before any request goes out, for direct launches as well. An empty channel is treated
  // like "geolite2".
  if (!channel.empty() && channel != "geolite2") {
    return base::Fail(base::Error::New("当前 IP 查询渠道尚未接入，请选择 GeoLite2"));
  }
  // The country is filled on the proxy road alone; the direct road takes just the IP from the
  // trace page and leaves it empty.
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
    // Adapts DirectHTTPGet to the three arguments of HTTPGet by adding the timeout and the
    // certificates. It refers to the local endpoints and is used only inside this block.
    HTTPGet get = [&](const base::Context::Ptr& c, std::string_view url, std::string_view agent) {
      return DirectHTTPGet(c, url, agent, kLaunchProbeTimeout, endpoints.ca_pem);
    };
    auto current = FetchCurrentIP(ctx, get, endpoints.trace_url);
    if (!current.has_value()) return base::Fail(current.error());
    ip = std::move(*current);
  }
  const std::string exit_ip = NormalizedLaunchIP(ip);
  if (exit_ip.empty() || ip != base::TrimSpace(ip)) return base::Fail(base::Error::New("网络服务未返回有效出口 IP"));
  // A missing GeoLite record is no failure: the launch still gets the IP as it was reported, with
  // the country if the proxy test gave one.
  if (auto found = geo::LookupIP(data_dir, exit_ip)) return ExitLocationOf(*found);
  db::ProxyGeo location;
  location.IP = ip;
  location.CountryCode = country;
  return location;
}

}  // namespace wrenmoor::services
