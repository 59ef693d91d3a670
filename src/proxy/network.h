// The user's network policy for all proxy traffic: how names are resolved,
// which address family is preferred, DNS caching and ad-blocking; its
// checks and its keys in the engine's options document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/fields.h"
#include "jsonutil/json.h"

namespace wrenmoor::proxy {

struct NetworkSettings {
  std::string DNSMode;  // "system", "https", "tls", "tcp", "udp"
  std::string DNSAddress;
  std::string DNSBootstrap;
  std::string DNSStrategy;  // "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
  bool DNSProxy = false;
  bool DNSCache = false;
  bool AdBlockEnabled = false;
  std::string AdBlockURL;
  bool AdBlockAutoUpdate = false;
  std::int64_t AdBlockUpdateHours = 0;  // 1..168; 0 stands for 24

  // Trims and checks the settings in place; the first failure.
  base::Error Normalize();

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<NetworkSettings>) {
  using S = NetworkSettings;
  return std::tuple{jsonutil::Field("dns_mode", &S::DNSMode),
                    jsonutil::Field("dns_address", &S::DNSAddress),
                    jsonutil::Field("dns_bootstrap", &S::DNSBootstrap),
                    jsonutil::Field("dns_strategy", &S::DNSStrategy),
                    jsonutil::Field("dns_proxy", &S::DNSProxy),
                    jsonutil::Field("dns_cache", &S::DNSCache),
                    jsonutil::Field("ad_block_enabled", &S::AdBlockEnabled),
                    jsonutil::Field("ad_block_url", &S::AdBlockURL),
                    jsonutil::Field("ad_block_auto_update", &S::AdBlockAutoUpdate),
                    jsonutil::Field("ad_block_update_hours", &S::AdBlockUpdateHours)};
}

// The public resolver and the DNS filter list the defaults name.
inline constexpr std::string_view kDefaultDNSAddress = "https://1.1.1.1/dns-query";
inline constexpr std::string_view kDefaultDNSBootstrap = "1.1.1.1";
inline constexpr std::string_view kDefaultAdBlockURL =
    "https://adguardteam.github.io/AdGuardSDNSFilter/Filters/filter.txt";

// The settings of a run that was given no policy: system DNS, the public
// resolver as bootstrap, IPv4 first, DNS through the proxy and cached,
// ad-blocking off with the published list updated every 24 hours.
NetworkSettings DefaultNetworkSettings();

struct NetworkPolicy {
  NetworkSettings Settings;
  std::string RuleSetPath;    // the compiled ad-block rule set; required with ad-blocking
  std::string KernelLogPath;  // the engine log file; empty: no engine log

  friend bool operator==(const NetworkPolicy&, const NetworkPolicy&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<NetworkPolicy>) {
  using P = NetworkPolicy;
  return std::tuple{jsonutil::Field("settings", &P::Settings),
                    jsonutil::Field("rule_set_path", &P::RuleSetPath, jsonutil::kOmitEmpty),
                    jsonutil::Field("kernel_log_path", &P::KernelLogPath, jsonutil::kOmitEmpty)};
}

// Fixed names of the options document.
inline constexpr std::string_view kBootstrapDNSTag = "bootstrap";
inline constexpr std::string_view kBrowserDNSTag = "browser-dns";
inline constexpr std::string_view kBrowserInboundTag = "browser";
inline constexpr std::string_view kAdBlockRuleSetTag = "adguard-dns";

struct DNSEndpoint {
  std::string host;  // without brackets
  std::int64_t port = 0;
};

// The host and port of a DNS address for the scheme ("udp", "tcp", "tls",
// "https"): a host with optional port or a URL of that scheme.
base::Result<DNSEndpoint> DNSEndpointOf(std::string_view address, std::string_view scheme);

// The options object of the configured server ("browser-dns").
base::Result<jsonutil::Json> DNSServer(const NetworkSettings& settings);

// Adds the policy's keys to the options document (nothing without a
// policy): the DNS servers, rules, route rules and the ad-block rule set.
base::Error ApplyNetworkPolicy(jsonutil::Json& document, const NetworkPolicy* policy, std::string_view final_tag,
                               bool has_hops);

// None for an HTTP or HTTPS filter list URL.
base::Error ValidateFilterURL(std::string_view text);

}  // namespace wrenmoor::proxy
