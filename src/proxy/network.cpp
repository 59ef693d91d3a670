#include "proxy/network.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/strconv.h"
#include "base/strings.h"

namespace wrenmoor::proxy {
namespace {

using jsonutil::Json;

bool IsIP(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> list) {
  for (auto item : list) {
    if (value == item) return true;
  }
  return false;
}

std::string HostOf(const boost::urls::url_view& url) {
  std::string host = url.host_address();
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

base::Result<DNSEndpoint> DNSEndpointOf(std::string_view address, std::string_view scheme) {
  const base::Error malformed = base::Error::New("DNS 地址格式无效或与所选方式不匹配");
  std::string text(address);
  if (text.find("://") == std::string::npos) {
    if (IsIP(text) && text.find(':') != std::string::npos) text = "[" + text + "]";
    text = std::string(scheme) + "://" + text;
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || base::ToLower(std::string(parsed->scheme())) != scheme) return base::Fail(malformed);
  const auto& url = *parsed;
  std::string host = HostOf(url);
  if (host.empty() || url.has_userinfo() || url.has_fragment()) return base::Fail(malformed);
  std::int64_t port = 0;
  if (url.has_port()) {
    auto number = base::Atoi(std::string(url.port()));
    if (!number || *number < 1 || *number > 65535) return base::Fail(base::Error::New("DNS 端口必须为 1–65535"));
    port = *number;
  } else {
    port = scheme == "tls" ? 853 : scheme == "https" ? 443 : 53;
  }
  if (scheme != "https" && (!url.encoded_path().empty() || url.has_query())) {
    return base::Fail(base::Error::New("只有 DoH 地址可以包含路径或查询参数"));
  }
  return DNSEndpoint{host, port};
}

base::Result<Json> DNSServer(const NetworkSettings& settings) {
  WRENMOOR_ASSIGN_OR_RETURN(auto endpoint, DNSEndpointOf(settings.DNSAddress, settings.DNSMode));
  Json server = {{"type", settings.DNSMode},
                 {"tag", std::string(kBrowserDNSTag)},
                 {"server", endpoint.host},
                 {"server_port", endpoint.port},
                 {"domain_resolver", {{"server", std::string(kBootstrapDNSTag)}, {"strategy", "prefer_ipv4"}}}};
  if (settings.DNSMode == "https" || settings.DNSMode == "tls") server["tls"] = {{"enabled", true}};
  if (settings.DNSMode == "https") {
    std::string text = settings.DNSAddress;
    if (text.find("://") == std::string::npos) text = "https://" + text;
    auto parsed = boost::urls::parse_uri_reference(text);
    std::string path = parsed ? std::string(parsed->encoded_path()) : "";
    if (path.empty()) path = "/dns-query";
    if (parsed && parsed->has_query()) path += "?" + std::string(parsed->encoded_query());
    server["path"] = path;
  }
  return server;
}

base::Error ValidateFilterURL(std::string_view text) {
  const base::Error invalid = base::Error::New("广告过滤规则地址必须是有效的 HTTP 或 HTTPS 链接");
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return invalid;
  std::string scheme = base::ToLower(std::string(parsed->scheme()));
  if (scheme != "http" && scheme != "https") return invalid;
  if (HostOf(*parsed).empty() || parsed->has_userinfo() || parsed->has_fragment()) return invalid;
  return base::kOk;
}

NetworkSettings DefaultNetworkSettings() {
  NetworkSettings settings;
  settings.DNSMode = "system";
  settings.DNSAddress = std::string(kDefaultDNSAddress);
  settings.DNSBootstrap = std::string(kDefaultDNSBootstrap);
  settings.DNSStrategy = "prefer_ipv4";
  settings.DNSProxy = true;
  settings.DNSCache = true;
  settings.AdBlockEnabled = false;
  settings.AdBlockURL = std::string(kDefaultAdBlockURL);
  settings.AdBlockAutoUpdate = true;
  settings.AdBlockUpdateHours = 24;
  return settings;
}

base::Error NetworkSettings::Normalize() {
  if (AdBlockUpdateHours == 0) AdBlockUpdateHours = 24;
  if (AdBlockUpdateHours < 1 || AdBlockUpdateHours > 168) return base::Error::New("广告规则更新间隔必须为 1–168 小时");
  DNSMode = std::string(base::TrimSpace(DNSMode));
  DNSAddress = std::string(base::TrimSpace(DNSAddress));
  DNSBootstrap = std::string(base::TrimSpace(DNSBootstrap));
  AdBlockURL = std::string(base::TrimSpace(AdBlockURL));
  if (!OneOf(DNSMode, {"system", "https", "tls", "tcp", "udp"})) return base::Error::New("请选择有效的 DNS 方式");
  if (!OneOf(DNSStrategy, {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"})) {
    return base::Error::New("请选择有效的 DNS 解析策略");
  }
  if (DNSMode != "system") {
    auto server = DNSServer(*this);
    if (!server) return server.error();
  }
  if (!DNSBootstrap.empty()) {
    auto endpoint = DNSEndpointOf(DNSBootstrap, "udp");
    if (!endpoint || !IsIP(endpoint->host)) return base::Error::New("引导 DNS 必须使用有效的 IP 地址，可附带端口");
  }
  return ValidateFilterURL(AdBlockURL);
}

base::Error ApplyNetworkPolicy(Json& document, const NetworkPolicy* policy, std::string_view final_tag, bool has_hops) {
  if (!policy) return base::kOk;
  NetworkSettings settings = policy->Settings;
  WRENMOOR_RETURN_IF_ERROR(settings.Normalize());
  Json bootstrap = {{"type", "local"}, {"tag", std::string(kBootstrapDNSTag)}};
  if (!settings.DNSBootstrap.empty()) {
    WRENMOOR_ASSIGN_OR_RETURN(auto endpoint, DNSEndpointOf(settings.DNSBootstrap, "udp"));
    bootstrap = {{"type", "udp"},
                 {"tag", std::string(kBootstrapDNSTag)},
                 {"server", endpoint.host},
                 {"server_port", endpoint.port}};
  }
  Json servers = Json::array({bootstrap});
  // The bootstrap server resolves only the names of proxy and DNS servers;
  // site names go to the configured server or, in system mode, to this
  // machine's own resolver.
  if (settings.DNSMode == "system") {
    servers.push_back({{"type", "local"}, {"tag", std::string(kBrowserDNSTag)}});
  } else {
    WRENMOOR_ASSIGN_OR_RETURN(auto server, DNSServer(settings));
    if (settings.DNSProxy && has_hops) server["detour"] = std::string(final_tag);
    servers.push_back(std::move(server));
  }
  const std::string final_dns(kBrowserDNSTag);
  Json dns = {{"servers", std::move(servers)},
              {"final", final_dns},
              {"strategy", settings.DNSStrategy},
              {"disable_cache", !settings.DNSCache}};
  if (settings.AdBlockEnabled && policy->RuleSetPath.empty()) {
    return base::Error::New("广告过滤规则未下载，请先在代理设置中更新规则");
  }
  // System mode with a chain and a family only preferred: site names travel
  // the chain unresolved, and so do DNS queries, for the far end to answer.
  const bool only_preferred = settings.DNSStrategy == "prefer_ipv4" || settings.DNSStrategy == "prefer_ipv6";
  const bool names_through_chain = settings.DNSMode == "system" && has_hops && only_preferred;
  Json rules = Json::array();
  if (!names_through_chain) {
    rules.push_back({{"inbound", std::string(kBrowserInboundTag)}, {"port", 53}, {"action", "hijack-dns"}});
  }
  if (settings.AdBlockEnabled) {
    rules.push_back({{"inbound", std::string(kBrowserInboundTag)},
                     {"network", "tcp"},
                     {"port", Json::array({80, 443})},
                     {"action", "sniff"},
                     {"sniffer", Json::array({"http", "tls"})},
                     {"timeout", "300ms"}});
    rules.push_back({{"inbound", std::string(kBrowserInboundTag)},
                     {"rule_set", std::string(kAdBlockRuleSetTag)},
                     {"action", "reject"},
                     {"no_drop", true}});
  }
  if (!names_through_chain) {
    rules.push_back({{"inbound", std::string(kBrowserInboundTag)},
                     {"domain_regex", ".+"},
                     {"action", "resolve"},
                     {"server", final_dns},
                     {"strategy", settings.DNSStrategy}});
  }
  document["route"]["rules"] = std::move(rules);
  if (settings.AdBlockEnabled) {
    document["route"]["rule_set"] = Json::array({{{"type", "local"},
                                                  {"tag", std::string(kAdBlockRuleSetTag)},
                                                  {"format", "binary"},
                                                  {"path", policy->RuleSetPath}}});
    dns["rules"] =
        Json::array({{{"rule_set", std::string(kAdBlockRuleSetTag)}, {"action", "reject"}, {"no_drop", true}}});
  }
  document["dns"] = std::move(dns);
  return base::kOk;
}

}  // namespace wrenmoor::proxy
