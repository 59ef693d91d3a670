// The engine's typed options document: read once from its JSON text, every
// type resolved through the registry and every member checked, before any
// socket opens. Members the engine does not know are refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonutil/json.h"

namespace wrenmoor::proxy::engine {

class Registry;
using jsonutil::Json;

// What a registered type decodes its own members into.
struct TypedOptions {
  virtual ~TypedOptions() = default;
};

// Reads the members of one JSON object; Finish refuses the members nobody
// asked for. Numbers may be integers or integral doubles.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string path);

  bool Has(std::string_view key) const;
  base::Result<std::string> Text(std::string_view key, std::string fallback = "");
  base::Result<bool> Bool(std::string_view key, bool fallback = false);
  base::Result<std::int64_t> Integer(std::string_view key, std::int64_t fallback = 0);
  base::Result<std::uint16_t> Port(std::string_view key);
  // A text or a list of texts.
  base::Result<std::vector<std::string>> Texts(std::string_view key);
  // A number or a list of numbers, each a port.
  base::Result<std::vector<std::uint16_t>> Ports(std::string_view key);
  // A duration text such as "300ms"; `fallback` when absent.
  base::Result<std::chrono::nanoseconds> Duration(std::string_view key, std::chrono::nanoseconds fallback);
  // The member as an object reader; absent: an empty object.
  base::Result<ObjectReader> Object(std::string_view key);
  // The member as a list of object readers; absent: none.
  base::Result<std::vector<ObjectReader>> Objects(std::string_view key);
  // Marks a member as read without decoding it.
  const Json* Raw(std::string_view key);
  // Marks every member as read.
  void TakeAll();
  base::Error Finish() const;
  const std::string& Path() const { return path_; }

 private:
  base::Error Wrong(std::string_view key, std::string_view what) const;

  const Json* object_;
  std::string path_;
  std::set<std::string, std::less<>> read_;
};

struct DomainResolverOptions {
  std::string server;    // a DNS server tag; empty: the route's default
  std::string strategy;  // "", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
};
base::Result<DomainResolverOptions> ReadDomainResolver(ObjectReader& reader);

struct InboundOptions {
  std::string type;
  std::string tag;
  std::shared_ptr<const TypedOptions> typed;
};

struct OutboundOptions {
  std::string type;
  std::string tag;
  std::string detour;  // the outbound this one dials through
  DomainResolverOptions domain_resolver;
  std::chrono::nanoseconds connect_timeout{0};  // 0: the default
  bool tcp_fast_open = false;                   // on the sockets it dials itself
  std::shared_ptr<const TypedOptions> typed;
};

struct DnsServerOptions {
  std::string type;
  std::string tag;
  std::string detour;
  std::string server;
  std::uint16_t server_port = 0;
  DomainResolverOptions domain_resolver;
  std::shared_ptr<const TypedOptions> typed;
};

struct DnsRuleOptions {
  std::vector<std::string> rule_set;
  std::string action;  // "reject"
  bool no_drop = false;
};

struct DnsOptions {
  std::vector<DnsServerOptions> servers;
  std::string final;
  std::string strategy;
  bool disable_cache = false;
  std::vector<DnsRuleOptions> rules;
};

struct RouteRuleOptions {
  std::vector<std::string> inbound;
  std::vector<std::string> network;
  std::vector<std::uint16_t> port;
  std::vector<std::string> rule_set;
  std::vector<std::string> domain_regex;
  std::string action;  // "route", "hijack-dns", "sniff", "reject", "resolve"
  std::string outbound;
  std::vector<std::string> sniffer;
  std::chrono::nanoseconds timeout{0};
  std::string server;
  std::string strategy;
  bool no_drop = false;
};

struct RuleSetOptions {
  std::string type;  // "local"
  std::string tag;
  std::string format;  // "binary"
  std::string path;
};

struct RouteOptions {
  std::string final;
  bool auto_detect_interface = false;
  DomainResolverOptions default_domain_resolver;
  std::vector<RouteRuleOptions> rules;
  std::vector<RuleSetOptions> rule_set;
};

struct LogOptions {
  bool disabled = false;
  std::string level = "info";
  bool timestamp = false;
  std::string output;
};

struct CacheFileOptions {
  bool enabled = false;
  std::string path;
};

struct Options {
  LogOptions log;
  DnsOptions dns;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
  CacheFileOptions cache_file;
};

// Reads the document. Every type must be registered; every reference (tags
// of outbounds, DNS servers and rule sets) must resolve.
base::Result<Options> ReadOptions(std::string_view json_text, const Registry& registry);

}  // namespace wrenmoor::proxy::engine
