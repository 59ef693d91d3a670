#include "proxy/engine/options.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/duration.h"
#include "base/sprintf.h"
#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine {
namespace {

const Json kEmptyObject = Json::object();

base::Result<std::int64_t> AsInteger(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  return base::Fail(base::Error::New("not an integer"));
}

}  // namespace

ObjectReader::ObjectReader(const Json& object, std::string path) : object_(&object), path_(std::move(path)) {}

bool ObjectReader::Has(std::string_view key) const { return object_->is_object() && object_->contains(key); }

const Json* ObjectReader::Raw(std::string_view key) {
  if (!Has(key)) return nullptr;
  read_.emplace(key);
  return &(*object_)[std::string(key)];
}

void ObjectReader::TakeAll() {
  if (!object_->is_object()) return;
  for (const auto& [key, value] : object_->items()) read_.insert(key);
}

base::Error ObjectReader::Wrong(std::string_view key, std::string_view what) const {
  return base::Errorf("%s.%s: %s", path_, key, what);
}

base::Result<std::string> ObjectReader::Text(std::string_view key, std::string fallback) {
  const Json* value = Raw(key);
  if (!value) return fallback;
  if (!value->is_string()) return base::Fail(Wrong(key, "must be a text"));
  return value->get<std::string>();
}

base::Result<bool> ObjectReader::Bool(std::string_view key, bool fallback) {
  const Json* value = Raw(key);
  if (!value) return fallback;
  if (!value->is_boolean()) return base::Fail(Wrong(key, "must be true or false"));
  return value->get<bool>();
}

base::Result<std::int64_t> ObjectReader::Integer(std::string_view key, std::int64_t fallback) {
  const Json* value = Raw(key);
  if (!value) return fallback;
  auto number = AsInteger(*value);
  if (!number) return base::Fail(Wrong(key, "must be an integer"));
  return *number;
}

base::Result<std::uint16_t> ObjectReader::Port(std::string_view key) {
  auto number = Integer(key, 0);
  if (!number) return base::Fail(number.error());
  if (*number < 0 || *number > 65535) return base::Fail(Wrong(key, "port out of range"));
  return static_cast<std::uint16_t>(*number);
}

base::Result<std::vector<std::string>> ObjectReader::Texts(std::string_view key) {
  std::vector<std::string> out;
  const Json* value = Raw(key);
  if (!value) return out;
  if (value->is_string()) {
    out.push_back(value->get<std::string>());
    return out;
  }
  if (!value->is_array()) return base::Fail(Wrong(key, "must be a text or a list of texts"));
  for (const auto& item : *value) {
    if (!item.is_string()) return base::Fail(Wrong(key, "must be a text or a list of texts"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

base::Result<std::vector<std::uint16_t>> ObjectReader::Ports(std::string_view key) {
  std::vector<std::uint16_t> out;
  const Json* value = Raw(key);
  if (!value) return out;
  auto one = [&](const Json& item) -> base::Error {
    auto number = AsInteger(item);
    if (!number || *number < 0 || *number > 65535) return Wrong(key, "must be a port or a list of ports");
    out.push_back(static_cast<std::uint16_t>(*number));
    return base::kOk;
  };
  if (value->is_array()) {
    for (const auto& item : *value) WRENMOOR_RETURN_IF_ERROR(one(item));
  } else {
    WRENMOOR_RETURN_IF_ERROR(one(*value));
  }
  return out;
}

base::Result<std::chrono::nanoseconds> ObjectReader::Duration(std::string_view key, std::chrono::nanoseconds fallback) {
  const Json* value = Raw(key);
  if (!value) return fallback;
  if (!value->is_string()) return base::Fail(Wrong(key, "must be a duration text"));
  auto parsed = base::ParseDuration(value->get<std::string>());
  if (!parsed) return base::Fail(Wrong(key, parsed.error().message()));
  return *parsed;
}

base::Result<ObjectReader> ObjectReader::Object(std::string_view key) {
  const Json* value = Raw(key);
  if (!value) return ObjectReader(kEmptyObject, path_ + "." + std::string(key));
  if (!value->is_object()) return base::Fail(Wrong(key, "must be an object"));
  return ObjectReader(*value, path_ + "." + std::string(key));
}

base::Result<std::vector<ObjectReader>> ObjectReader::Objects(std::string_view key) {
  std::vector<ObjectReader> out;
  const Json* value = Raw(key);
  if (!value) return out;
  if (!value->is_array()) return base::Fail(Wrong(key, "must be a list of objects"));
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    std::string path = base::Sprintf("%s.%s[%d]", path_, key, i);
    if (!item.is_object()) return base::Fail(base::Errorf("%s: must be an object", path));
    out.emplace_back(item, std::move(path));
  }
  return out;
}

base::Error ObjectReader::Finish() const {
  if (!object_->is_object()) return base::kOk;
  for (const auto& [key, value] : object_->items()) {
    if (!read_.contains(key)) return base::Errorf("%s: unknown member %q", path_, key);
  }
  return base::kOk;
}

namespace {

constexpr std::string_view kStrategies[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

template <std::size_t N>
bool OneOf(std::string_view value, const std::string_view (&known)[N]) {
  return std::find(std::begin(known), std::end(known), value) != std::end(known);
}

base::Error CheckStrategy(const std::string& strategy, const std::string& path) {
  if (OneOf(strategy, kStrategies)) return base::kOk;
  return base::Errorf("%s: unknown strategy %q", path, strategy);
}

constexpr auto kNoCommonMembers = [](ObjectReader&, const auto&) -> base::Error { return base::kOk; };

// A list of typed objects: "type" and "tag", the members that `common`
// reads of every kind, then those of the type through its factory.
template <class Entry, class Find, class Common = decltype(kNoCommonMembers)>
base::Result<std::vector<Entry>> ReadTyped(ObjectReader& parent, std::string_view key, std::string_view kind, Find find,
                                           Common common = kNoCommonMembers) {
  WRENMOOR_ASSIGN_OR_RETURN(auto readers, parent.Objects(key));
  std::vector<Entry> entries;
  for (auto& reader : readers) {
    Entry entry;
    WRENMOOR_ASSIGN_OR_RETURN(entry.type, reader.Text("type"));
    WRENMOOR_ASSIGN_OR_RETURN(entry.tag, reader.Text("tag"));
    const auto* factory = find(entry.type);
    if (!factory) return base::Fail(base::Errorf("%s: unknown %s type %q", reader.Path(), kind, entry.type));
    WRENMOOR_RETURN_IF_ERROR(common(reader, entry));
    WRENMOOR_ASSIGN_OR_RETURN(entry.typed, factory->decode(reader, entry));
    WRENMOOR_RETURN_IF_ERROR(reader.Finish());
    entries.push_back(std::move(entry));
  }
  return entries;
}

base::Result<LogOptions> ReadLog(ObjectReader reader) {
  LogOptions log;
  WRENMOOR_ASSIGN_OR_RETURN(log.disabled, reader.Bool("disabled"));
  WRENMOOR_ASSIGN_OR_RETURN(log.level, reader.Text("level", "info"));
  WRENMOOR_ASSIGN_OR_RETURN(log.timestamp, reader.Bool("timestamp"));
  WRENMOOR_ASSIGN_OR_RETURN(log.output, reader.Text("output"));
  WRENMOOR_RETURN_IF_ERROR(reader.Finish());
  return log;
}

base::Result<DnsOptions> ReadDns(ObjectReader reader, const Registry& registry) {
  DnsOptions dns;
  WRENMOOR_ASSIGN_OR_RETURN(
      dns.servers, ReadTyped<DnsServerOptions>(reader, "servers", "DNS server",
                                               [&](std::string_view type) { return registry.FindDnsTransport(type); }));
  WRENMOOR_ASSIGN_OR_RETURN(dns.final, reader.Text("final"));
  WRENMOOR_ASSIGN_OR_RETURN(dns.strategy, reader.Text("strategy"));
  WRENMOOR_RETURN_IF_ERROR(CheckStrategy(dns.strategy, reader.Path() + ".strategy"));
  WRENMOOR_ASSIGN_OR_RETURN(dns.disable_cache, reader.Bool("disable_cache"));
  WRENMOOR_ASSIGN_OR_RETURN(auto rules, reader.Objects("rules"));
  for (auto& rule_reader : rules) {
    DnsRuleOptions rule;
    WRENMOOR_ASSIGN_OR_RETURN(rule.rule_set, rule_reader.Texts("rule_set"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.action, rule_reader.Text("action", "route"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.no_drop, rule_reader.Bool("no_drop"));
    if (rule.action != "reject") {
      return base::Fail(base::Errorf("%s: unknown DNS rule action %q", rule_reader.Path(), rule.action));
    }
    WRENMOOR_RETURN_IF_ERROR(rule_reader.Finish());
    dns.rules.push_back(std::move(rule));
  }
  WRENMOOR_RETURN_IF_ERROR(reader.Finish());
  return dns;
}

constexpr std::string_view kRouteActions[] = {"route", "hijack-dns", "sniff", "reject", "resolve"};
constexpr std::string_view kSniffers[] = {"http", "tls"};
constexpr std::string_view kNetworks[] = {"tcp", "udp"};

base::Result<RouteOptions> ReadRoute(ObjectReader reader) {
  RouteOptions route;
  WRENMOOR_ASSIGN_OR_RETURN(route.final, reader.Text("final"));
  WRENMOOR_ASSIGN_OR_RETURN(route.auto_detect_interface, reader.Bool("auto_detect_interface"));
  WRENMOOR_ASSIGN_OR_RETURN(auto resolver, reader.Object("default_domain_resolver"));
  WRENMOOR_ASSIGN_OR_RETURN(route.default_domain_resolver, ReadDomainResolver(resolver));
  WRENMOOR_ASSIGN_OR_RETURN(auto rules, reader.Objects("rules"));
  for (auto& r : rules) {
    RouteRuleOptions rule;
    WRENMOOR_ASSIGN_OR_RETURN(rule.inbound, r.Texts("inbound"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.network, r.Texts("network"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.port, r.Ports("port"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.rule_set, r.Texts("rule_set"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.domain_regex, r.Texts("domain_regex"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.action, r.Text("action", "route"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.outbound, r.Text("outbound"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.sniffer, r.Texts("sniffer"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.timeout, r.Duration("timeout", std::chrono::milliseconds(300)));
    WRENMOOR_ASSIGN_OR_RETURN(rule.server, r.Text("server"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.strategy, r.Text("strategy"));
    WRENMOOR_ASSIGN_OR_RETURN(rule.no_drop, r.Bool("no_drop"));
    WRENMOOR_RETURN_IF_ERROR(CheckStrategy(rule.strategy, r.Path() + ".strategy"));
    if (!OneOf(rule.action, kRouteActions))
      return base::Fail(base::Errorf("%s: unknown action %q", r.Path(), rule.action));
    for (const auto& sniffer : rule.sniffer) {
      if (!OneOf(sniffer, kSniffers)) return base::Fail(base::Errorf("%s: unknown sniffer %q", r.Path(), sniffer));
    }
    for (const auto& network : rule.network) {
      if (!OneOf(network, kNetworks)) return base::Fail(base::Errorf("%s: unknown network %q", r.Path(), network));
    }
    WRENMOOR_RETURN_IF_ERROR(r.Finish());
    route.rules.push_back(std::move(rule));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto sets, reader.Objects("rule_set"));
  for (auto& r : sets) {
    RuleSetOptions set;
    WRENMOOR_ASSIGN_OR_RETURN(set.type, r.Text("type"));
    WRENMOOR_ASSIGN_OR_RETURN(set.tag, r.Text("tag"));
    WRENMOOR_ASSIGN_OR_RETURN(set.format, r.Text("format"));
    WRENMOOR_ASSIGN_OR_RETURN(set.path, r.Text("path"));
    if (set.type != "local") return base::Fail(base::Errorf("%s: unknown rule set type %q", r.Path(), set.type));
    if (set.format != "binary") {
      return base::Fail(base::Errorf("%s: unknown rule set format %q", r.Path(), set.format));
    }
    if (set.tag.empty() || set.path.empty()) return base::Fail(base::Errorf("%s: tag and path are required", r.Path()));
    WRENMOOR_RETURN_IF_ERROR(r.Finish());
    route.rule_set.push_back(std::move(set));
  }
  WRENMOOR_RETURN_IF_ERROR(reader.Finish());
  return route;
}

template <class T>
bool HasTag(const std::vector<T>& items, std::string_view tag) {
  for (const auto& item : items) {
    if (item.tag == tag) return true;
  }
  return false;
}

base::Error CheckReferences(const Options& options) {
  std::set<std::string, std::less<>> seen;
  for (const auto& outbound : options.outbounds) {
    if (outbound.tag.empty()) return base::Error::New("outbound without a tag");
    if (!seen.insert(outbound.tag).second) return base::Errorf("duplicate outbound tag %q", outbound.tag);
  }
  for (const auto& outbound : options.outbounds) {
    if (!outbound.detour.empty() && !HasTag(options.outbounds, outbound.detour)) {
      return base::Errorf("outbound %q: detour %q not found", outbound.tag, outbound.detour);
    }
    if (outbound.detour == outbound.tag && !outbound.detour.empty()) {
      return base::Errorf("outbound %q: detour to itself", outbound.tag);
    }
    if (!outbound.domain_resolver.server.empty() && !HasTag(options.dns.servers, outbound.domain_resolver.server)) {
      return base::Errorf("outbound %q: DNS server %q not found", outbound.tag, outbound.domain_resolver.server);
    }
  }
  std::set<std::string, std::less<>> dns_tags;
  for (const auto& server : options.dns.servers) {
    if (server.tag.empty()) return base::Error::New("DNS server without a tag");
    if (!dns_tags.insert(server.tag).second) return base::Errorf("duplicate DNS server tag %q", server.tag);
    if (!server.detour.empty() && !HasTag(options.outbounds, server.detour)) {
      return base::Errorf("DNS server %q: detour %q not found", server.tag, server.detour);
    }
    if (!server.domain_resolver.server.empty() && !HasTag(options.dns.servers, server.domain_resolver.server)) {
      return base::Errorf("DNS server %q: DNS server %q not found", server.tag, server.domain_resolver.server);
    }
  }
  if (!options.dns.final.empty() && !HasTag(options.dns.servers, options.dns.final)) {
    return base::Errorf("dns.final: DNS server %q not found", options.dns.final);
  }
  const auto& resolver = options.route.default_domain_resolver.server;
  if (!resolver.empty() && !HasTag(options.dns.servers, resolver)) {
    return base::Errorf("route.default_domain_resolver: DNS server %q not found", resolver);
  }
  if (!options.route.final.empty() && !HasTag(options.outbounds, options.route.final)) {
    return base::Errorf("route.final: outbound %q not found", options.route.final);
  }
  for (const auto& rule : options.route.rules) {
    if (!rule.outbound.empty() && !HasTag(options.outbounds, rule.outbound)) {
      return base::Errorf("route rule: outbound %q not found", rule.outbound);
    }
    if (!rule.server.empty() && !HasTag(options.dns.servers, rule.server)) {
      return base::Errorf("route rule: DNS server %q not found", rule.server);
    }
    for (const auto& set : rule.rule_set) {
      if (!HasTag(options.route.rule_set, set)) return base::Errorf("route rule: rule set %q not found", set);
    }
  }
  for (const auto& rule : options.dns.rules) {
    for (const auto& set : rule.rule_set) {
      if (!HasTag(options.route.rule_set, set)) return base::Errorf("DNS rule: rule set %q not found", set);
    }
  }
  return base::kOk;
}

}  // namespace

base::Result<DomainResolverOptions> ReadDomainResolver(ObjectReader& reader) {
  DomainResolverOptions resolver;
  WRENMOOR_ASSIGN_OR_RETURN(resolver.server, reader.Text("server"));
  WRENMOOR_ASSIGN_OR_RETURN(resolver.strategy, reader.Text("strategy"));
  WRENMOOR_RETURN_IF_ERROR(CheckStrategy(resolver.strategy, reader.Path() + ".strategy"));
  WRENMOOR_RETURN_IF_ERROR(reader.Finish());
  return resolver;
}

base::Result<Options> ReadOptions(std::string_view json_text, const Registry& registry) {
  auto document = jsonutil::Parse(json_text);
  if (!document) return base::Fail(document.error());
  if (!document->is_object()) return base::Fail(base::Error::New("options: must be an object"));
  ObjectReader root(*document, "options");
  Options options;
  WRENMOOR_ASSIGN_OR_RETURN(auto log, root.Object("log"));
  WRENMOOR_ASSIGN_OR_RETURN(options.log, ReadLog(log));
  WRENMOOR_ASSIGN_OR_RETURN(auto dns, root.Object("dns"));
  WRENMOOR_ASSIGN_OR_RETURN(options.dns, ReadDns(dns, registry));

  WRENMOOR_ASSIGN_OR_RETURN(
      options.inbounds, ReadTyped<InboundOptions>(root, "inbounds", "inbound",
                                                  [&](std::string_view type) { return registry.FindInbound(type); }));
  auto outbound_members = [](ObjectReader& reader, OutboundOptions& outbound) -> base::Error {
    WRENMOOR_ASSIGN_OR_RETURN(outbound.detour, reader.Text("detour"));
    if (reader.Has("domain_resolver")) {
      const Json* raw = reader.Raw("domain_resolver");
      if (raw->is_string()) {
        outbound.domain_resolver.server = raw->get<std::string>();
      } else {
        if (!raw->is_object()) return base::Errorf("%s.domain_resolver: must be an object", reader.Path());
        ObjectReader resolver(*raw, reader.Path() + ".domain_resolver");
        WRENMOOR_ASSIGN_OR_RETURN(outbound.domain_resolver, ReadDomainResolver(resolver));
      }
    }
    WRENMOOR_ASSIGN_OR_RETURN(outbound.connect_timeout,
                              reader.Duration("connect_timeout", std::chrono::nanoseconds(0)));
    WRENMOOR_ASSIGN_OR_RETURN(outbound.tcp_fast_open, reader.Bool("tcp_fast_open"));
    return base::kOk;
  };
  WRENMOOR_ASSIGN_OR_RETURN(options.outbounds,
                            ReadTyped<OutboundOptions>(
                                root, "outbounds", "outbound",
                                [&](std::string_view type) { return registry.FindOutbound(type); }, outbound_members));

  WRENMOOR_ASSIGN_OR_RETURN(auto route, root.Object("route"));
  WRENMOOR_ASSIGN_OR_RETURN(options.route, ReadRoute(route));

  WRENMOOR_ASSIGN_OR_RETURN(auto experimental, root.Object("experimental"));
  WRENMOOR_ASSIGN_OR_RETURN(auto cache, experimental.Object("cache_file"));
  WRENMOOR_ASSIGN_OR_RETURN(options.cache_file.enabled, cache.Bool("enabled"));
  WRENMOOR_ASSIGN_OR_RETURN(options.cache_file.path, cache.Text("path"));
  WRENMOOR_RETURN_IF_ERROR(cache.Finish());
  WRENMOOR_RETURN_IF_ERROR(experimental.Finish());
  WRENMOOR_RETURN_IF_ERROR(root.Finish());
  WRENMOOR_RETURN_IF_ERROR(CheckReferences(options));
  return options;
}

}  // namespace wrenmoor::proxy::engine
