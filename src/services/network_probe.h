// The exit of a launch: whether the launch needs the exit IP, whether it
// goes through the launch settings' chain, and the probe that finds the
// exit IP and its location (through the proxy engine for a proxy, through a
// client of its own that uses no proxy for a direct launch).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "chromium/launch.h"
#include "db/proxy.h"
#include "proxy/node.h"
#include "proxy/probe.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::geo {
struct GeoIPResult;
}

namespace wrenmoor::services {

inline constexpr std::string_view kNetworkSettingsKey = "proxy:network-settings";
inline constexpr std::chrono::seconds kLaunchProbeTimeout{12};

// The settings derive from the exit IP.
bool LaunchCheckNeedsIP(const chromium::Fingerprint& fp);
// No endpoint of the profile's own, and a chain in the launch settings.
bool LaunchCheckUsesProxyChain(const std::optional<chromium::ProxyEndpoint>& endpoint,
                               const chromium::LaunchSettings& settings);

// The saved proxy with the rest of its resolved chain as upstreams.
base::Result<chromium::ProxyEndpoint> ProxyEndpointWithUpstream(db::DB& database, const db::Proxy& proxy);
// The launch's hops as engine nodes, each validated on its own.
base::Result<std::vector<proxy::Node>> ProxyNodesFromEndpoint(const std::optional<chromium::ProxyEndpoint>& endpoint);
base::Result<proxy::TestResult> TestNodesWithNetworkPolicy(const base::Context::Ptr& ctx, db::DB& database,
                                                           const std::string& data_dir,
                                                           const std::vector<proxy::Node>& nodes);

struct HTTPAnswer {
  int status = 0;
  std::string body{};
};
using HTTPGet = std::function<base::Result<HTTPAnswer>(const base::Context::Ptr& ctx, std::string_view url,
                                                       std::string_view user_agent)>;
// One GET through a libcurl handle of its own that uses no proxy (the
// environment's proxy settings ignored), ends within `timeout` and closes
// its connection on return; HTTPS trusts `ca_pem` when set.
base::Result<HTTPAnswer> DirectHTTPGet(const base::Context::Ptr& ctx, std::string_view url, std::string_view user_agent,
                                       std::chrono::milliseconds timeout, const std::string& ca_pem);
// The public IP from a CDN trace page: the text after "ip=" of the first
// line that begins with it.
base::Result<std::string> FetchCurrentIP(const base::Context::Ptr& ctx, const HTTPGet& get, std::string_view trace_url);

// A GeoLite record as an exit location, with whether its coordinates are known.
db::ProxyGeo ExitLocationOf(const geo::GeoIPResult& found);

// The exit location of a launch through `endpoint` (none: direct).
base::Result<db::ProxyGeo> ProbeProfileLaunchNetwork(const base::Context::Ptr& ctx, db::DB& database,
                                                     const std::string& data_dir,
                                                     const std::optional<chromium::ProxyEndpoint>& endpoint);

}  // namespace wrenmoor::services
