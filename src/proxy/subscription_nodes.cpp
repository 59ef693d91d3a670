#include "proxy/subscription_nodes.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/link_readers.h"

namespace wrenmoor::proxy {
namespace {

base::Error Message(std::string_view text) { return base::Error::New(std::string(text)); }

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// The member, or null when it is absent.
Json MemberOrNull(const Json& object, std::string_view key) {
  // The value is copied. A missing member ends up as an explicit null in the options, so the key
  // is there either way.
  const Json* value = Member(object, key);
  return value != nullptr ? *value : Json(nullptr);
}

Json UDPOverTCP() { return Json{{"enabled", true}, {"version", 2}}; }

// "30" (or the number 30) as "30s"; "1m" unchanged.
std::string SessionDuration(const Json* value) {
  std::string text = PlainText(value);
  if (base::ParseFloat(text)) text += "s";
  return text;
}

// The two passwords change places: the plugin's becomes the node's password, while the Shadowsocks
// one moves into the nested "shadowsocks" object beside its method. Name, server, port and
// username stay those of the entry.
base::Result<Node> ShadowTLSWithShadowsocks(const Node& fields, const Json& options, const Json& entry) {
  const Json* plugin_opts = Member(entry, "plugin-opts");
  // Missing plugin options, or ones that are not an object, count as empty: no plugin password, no
  // server name and version 3.
  const Json plugin = plugin_opts != nullptr && plugin_opts->is_object() ? *plugin_opts : Json::object();
  Node node{fields.Name, "shadowtls",     fields.Host,
            fields.Port, fields.Username, std::string(TextMember(plugin, "password")),
            ""};
  Json tls = {{"enabled", true}};
  if (auto host = TextMember(plugin, "host"); !host.empty()) tls["server_name"] = host;
  // Written only when verification is switched off, unlike in ClashTLS, which puts the flag into
  // its result either way.
  if (BoolMemberIs(plugin, "skip-cert-verify", true)) tls["insecure"] = true;
  Json inner = {{"method", MemberOrNull(options, "method")}, {"password", fields.Password}};
  if (const Json* uot = Member(options, "udp_over_tcp")) inner["udp_over_tcp"] = *uot;
  const Json stls = {{"version", Member(plugin, "version") != nullptr ? IntegerField(plugin, "version") : 3},
                     {"tls", std::move(tls)},
                     {"shadowsocks", std::move(inner)}};
  return NodeWithOptions(std::move(node), stls);
}

// Clash's obfs plugin options (mode, host) as obfs-local's.
std::string SimpleObfsOptions(const Json& opts) {
  // The mode is written even when empty, the host only when given. With mode http and host
  // h.example the text is "obfs=http;obfs-host=h.example", provided PluginOptionValue leaves both
  // values as they are.
  std::string text = "obfs=" + PluginOptionValue(TextMember(opts, "mode"));
  if (auto host = TextMember(opts, "host"); !host.empty()) text += ";obfs-host=" + PluginOptionValue(host);
  return text;
}

// Clash's v2ray-plugin options (mode, tls, host, path, mux) as the plugin's.
std::string V2RayPluginOptions(const Json& opts) {
  // Collected as parts so that absent options leave no stray semicolons. The tls flag has no
  // value, and mux appears only when the entry says false outright: mode websocket with tls true
  // and mux false gives "mode=websocket;tls;mux=0", an absent mux adds nothing.
  std::vector<std::string> parts;
  if (auto mode = TextMember(opts, "mode"); !mode.empty()) parts.push_back("mode=" + PluginOptionValue(mode));
  if (BoolMemberIs(opts, "tls", true)) parts.push_back("tls");
  if (auto host = TextMember(opts, "host"); !host.empty()) parts.push_back("host=" + PluginOptionValue(host));
  if (auto path = TextMember(opts, "path"); !path.empty()) parts.push_back("path=" + PluginOptionValue(path));
  if (BoolMemberIs(opts, "mux", false)) parts.push_back("mux=0");
  return base::Join(parts, ";");
}

// Builds the TLS options from the entry's own members; whether a node gets TLS at all is decided
// by the caller. A "servername" wins over "sni", and without either no server name is set.
Json ClashTLS(const Json& entry) {
  Json tls = {{"enabled", true}, {"insecure", BoolMemberIs(entry, "skip-cert-verify", true)}};
  std::string_view server_name = TextMember(entry, "servername");
  if (server_name.empty()) server_name = TextMember(entry, "sni");
  if (!server_name.empty()) tls["server_name"] = server_name;
  if (const Json* alpn = Member(entry, "alpn")) tls["alpn"] = *alpn;
  if (auto fingerprint = TextMember(entry, "client-fingerprint"); !fingerprint.empty()) {
    tls["utls"] = {{"enabled", true}, {"fingerprint", fingerprint}};
  }
  // Missing Reality keys are stored as null and not left out, so the block still says that Reality
  // was asked for.
  if (const Json* reality = Member(entry, "reality-opts"); reality != nullptr && reality->is_object()) {
    tls["reality"] = {{"enabled", true},
                      {"public_key", MemberOrNull(*reality, "public-key")},
                      {"short_id", MemberOrNull(*reality, "short-id")}};
  }
  // Present ECH options are not enough; they count only with "enable" set to true.
  if (const Json* ech = Member(entry, "ech-opts");
      ech != nullptr && ech->is_object() && BoolMemberIs(*ech, "enable", true)) {
    tls["ech"] = {{"enabled", true}, {"query_server_name", MemberOrNull(*ech, "query-server-name")}};
  }
  return tls;
}

// Copies the entry's member to the option when present and not null.
void CopyPresent(const Json& from, std::string_view key, Json& options, const char* option) {
  if (const Json* value = Member(from, key); value != nullptr && !value->is_null()) options[option] = *value;
}

}  // namespace

base::Result<Node> NodeFromClash(const Json& entry) {
  std::string protocol(TextMember(entry, "type"));
  if (protocol == "ss") protocol = "shadowsocks";
  Node node{std::string(TextMember(entry, "name")),
            protocol,
            std::string(TextMember(entry, "server")),
            IntegerField(entry, "port"),
            std::string(TextMember(entry, "username")),
            std::string(TextMember(entry, "password")),
            ""};
  Json options = Json::object();
  if (protocol == "vmess" || protocol == "vless") node.Username = TextMember(entry, "uuid");
  if (protocol == "vmess") {
    options["security"] = TextMember(entry, "cipher");
    options["alter_id"] = IntegerField(entry, "alterId");
  }
  if (protocol == "shadowsocks") {
    options["method"] = TextMember(entry, "cipher");
    if (BoolMemberIs(entry, "udp-over-tcp", true)) options["udp_over_tcp"] = UDPOverTCP();
    const std::string_view plugin = TextMember(entry, "plugin");
    if (plugin == "shadow-tls" || plugin == "shadowtls") return ShadowTLSWithShadowsocks(node, options, entry);
    if (plugin == "obfs" || plugin == "v2ray-plugin") {
      const Json* plugin_opts = Member(entry, "plugin-opts");
      const Json none = Json::object();
      const Json& opts = plugin_opts != nullptr && plugin_opts->is_object() ? *plugin_opts : none;
      options["plugin"] = plugin == "obfs" ? "obfs-local" : "v2ray-plugin";
      options["plugin_opts"] = plugin == "obfs" ? SimpleObfsOptions(opts) : V2RayPluginOptions(opts);
    } else if (!plugin.empty()) {
      return base::Fail(Message("不支持此 Shadowsocks 插件"));
    }
  }
  if (protocol == "ssh") {
    // The key itself; a file name is never opened for a subscription.
    if (auto key = TextMember(entry, "private-key"); key.find("PRIVATE KEY") != std::string_view::npos) {
      options["private_key"] = key;
    }
    if (auto passphrase = TextMember(entry, "private-key-passphrase"); !passphrase.empty()) {
      options["private_key_passphrase"] = passphrase;
    }
    for (auto [key, option] :
         {std::pair{"host-key", "host_key"}, std::pair{"host-key-algorithms", "host_key_algorithms"}}) {
      if (const Json* value = Member(entry, key); value != nullptr && (value->is_array() || value->is_string())) {
        options[option] = *value;
      }
    }
  }
  if (protocol == "snell") {
    node.Password = TextMember(entry, "psk");
    if (Member(entry, "version") != nullptr) options["version"] = IntegerField(entry, "version");
    if (const Json* obfs = Member(entry, "obfs-opts"); obfs != nullptr && obfs->is_object()) {
      CopyPresent(*obfs, "mode", options, "obfs_mode");
      CopyPresent(*obfs, "host", options, "obfs_host");
    }
    CopyPresent(entry, "userkey", options, "userkey");
    CopyPresent(entry, "reuse", options, "reuse");
    CopyPresent(entry, "mode", options, "mode");
  }
  if (protocol == "anytls") {
    if (const Json* value = Member(entry, "idle-session-check-interval")) {
      options["idle_session_check_interval"] = SessionDuration(value);
    }
    if (const Json* value = Member(entry, "idle-session-timeout"))
      options["idle_session_timeout"] = SessionDuration(value);
    if (const Json* value = Member(entry, "min-idle-session")) options["min_idle_session"] = *value;
  }
  if (IsOneOf(protocol, {"trojan", "hysteria2", "https", "anytls", "shadowtls"}) || BoolMemberIs(entry, "tls", true)) {
    options["tls"] = ClashTLS(entry);
  }
  if (auto flow = TextMember(entry, "flow"); !flow.empty()) options["flow"] = flow;
  const std::string_view network = TextMember(entry, "network");
  const Json* ws = Member(entry, "ws-opts");
  const Json* headers = ws != nullptr ? Member(*ws, "headers") : nullptr;
  const Json* grpc = Member(entry, "grpc-opts");
  std::string_view path = ws != nullptr ? TextMember(*ws, "path") : "";
  std::string_view host = headers != nullptr ? TextMember(*headers, "Host") : "";
  // h2 nodes carry their path and hosts (a list) in h2-opts.
  const Json* h2 = network == "h2" ? Member(entry, "h2-opts") : nullptr;
  Json h2_hosts = Json::array();
  if (h2 != nullptr && h2->is_object()) {
    path = TextMember(*h2, "path");
    if (const Json* hosts = Member(*h2, "host"); hosts != nullptr && hosts->is_array()) {
      for (const auto& item : *hosts) {
        if (item.is_string() && !item.get_ref<const std::string&>().empty()) h2_hosts.push_back(item);
      }
    } else if (hosts != nullptr && hosts->is_string() && !hosts->get_ref<const std::string&>().empty()) {
      h2_hosts.push_back(*hosts);
    }
    host = h2_hosts.empty() ? "" : std::string_view(h2_hosts.front().get_ref<const std::string&>());
  }
  WRENMOOR_RETURN_IF_ERROR(
      SetNodeTransport(options, network, path, host, grpc != nullptr ? TextMember(*grpc, "grpc-service-name") : ""));
  if (h2_hosts.size() > 1) options["transport"]["host"] = h2_hosts;
  if (protocol == "hysteria2") {
    if (auto ports = TextMember(entry, "ports"); !ports.empty()) {
      WRENMOOR_ASSIGN_OR_RETURN(auto entries, HoppingPorts(ports));
      options["server_ports"] = std::move(entries);
    }
    if (auto obfs = TextMember(entry, "obfs"); !obfs.empty()) {
      options["obfs"] = {{"type", obfs}, {"password", MemberOrNull(entry, "obfs-password")}};
    }
  }
  return NodeWithOptions(std::move(node), options);
}

// The named members become node fields and the rest are copied into the options without
// interpretation, which leaves judging them to NodeWithOptions.
base::Result<Node> NodeFromOutbound(const Json& outbound) {
  std::string protocol(TextMember(outbound, "type"));
  // PlainText makes the number 4 and the text "4" alike, so both mean socks4; "4a", 5 or no
  // version mean socks5. The version member itself also stays among the options.
  if (protocol == "socks") protocol = PlainText(Member(outbound, "version")) == "4" ? "socks4" : "socks5";
  Node node{std::string(TextMember(outbound, "tag")),
            protocol,
            std::string(TextMember(outbound, "server")),
            IntegerField(outbound, "server_port"),
            std::string(TextMember(outbound, "username")),
            std::string(TextMember(outbound, "password")),
            ""};
  // Only SSH has a default port; an outbound of another type keeps 0 here.
  if (protocol == "ssh" && node.Port == 0) node.Port = 22;
  if (protocol == "vmess" || protocol == "vless") node.Username = TextMember(outbound, "uuid");
  if (protocol == "ssh") {
    // SSH names its account "user"; a "username" member is overwritten, and "root" stands in when
    // "user" is empty or missing.
    node.Username = TextMember(outbound, "user");
    if (node.Username.empty()) node.Username = "root";
  }
  if (protocol == "snell") node.Password = TextMember(outbound, "psk");
  Json options = Json::object();
  if (outbound.is_object()) {
    for (const auto& [key, value] : outbound.items()) {
      // These names are left out for every protocol, including those that do not use them: a vless
      // outbound's "username" is lost, as its "uuid" took the field.
      if (IsOneOf(key, {"tag", "type", "server", "server_port", "username", "password", "uuid", "user", "psk"}))
        continue;
      options[key] = value;
    }
  }
  return NodeWithOptions(std::move(node), options);
}

// Keeps its own copies of the tags and the default resolver, so the object does not depend on the
// document afterwards. Sections that are absent or of the wrong kind are passed over and count as
// empty.
SubscriptionDNS::SubscriptionDNS(const Json& document) {
  if (const Json* dns = Member(document, "dns"); dns != nullptr && dns->is_object()) {
    if (const Json* servers = Member(*dns, "servers"); servers != nullptr && servers->is_array()) {
      for (std::size_t i = 0; i < servers->size(); ++i) {
        const Json& server = (*servers)[i];
        if (!server.is_object()) continue;
        std::string tag(TextMember(server, "tag"));
        // The position counts all array items, also those that are not objects. A "local" server
        // followed by an untagged one gives the tags "local" and "1"; an explicit "1" elsewhere
        // would then make "1" ambiguous.
        if (tag.empty()) tag = base::FormatUint(i);
        ++tag_counts_[tag];
      }
    }
  }
  if (const Json* route = Member(document, "route"); route != nullptr && route->is_object()) {
    if (const Json* resolver = Member(*route, "default_domain_resolver")) default_resolver_ = *resolver;
  }
}

namespace {

// An empty object does not count as absent; it goes on to NormalizeResolver and fails there for
// want of a server.
bool NoResolver(const Json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

}  // namespace

// Needs a JSON object, since members are erased and assigned by key.
base::Result<Json> SubscriptionDNS::NormalizeOutbound(const Json& outbound) const {
  Json copy = outbound;
  const Json* resolver = Member(copy, "domain_resolver");
  if (NoResolver(resolver) && default_resolver_) resolver = &*default_resolver_;
  // Asked a second time because the default resolver may itself be null or empty. The member is
  // then erased, so no null or empty resolver reaches the options.
  if (NoResolver(resolver)) {
    copy.erase("domain_resolver");
    return copy;
  }
  WRENMOOR_ASSIGN_OR_RETURN(Json normalized, NormalizeResolver(*resolver));
  // The normalised resolver is a separate value, so it can safely replace the member that the
  // pointer may still refer to.
  copy["domain_resolver"] = std::move(normalized);
  return copy;
}

// Checks the reference against the subscription's servers first and only then swaps the server.
// With one server "local", the text "local" becomes {"server":"bootstrap"}; members of an object
// such as "strategy" are kept.
base::Result<Json> SubscriptionDNS::NormalizeResolver(const Json& resolver) const {
  Json result;
  if (resolver.is_string()) {
    result = {{"server", resolver}};
  } else if (resolver.is_object()) {
    result = resolver;
  } else {
    return base::Fail(Message("订阅 DNS 解析器参数格式无效"));
  }
  const std::string server(TextMember(result, "server"));
  if (server.empty()) return base::Fail(Message("订阅 DNS 解析器缺少有效的服务器标签"));
  auto it = tag_counts_.find(server);
  const int count = it == tag_counts_.end() ? 0 : it->second;
  if (count > 1) return base::Fail(Message("订阅 DNS 解析器引用了重复的服务器标签"));
  // The tag "bootstrap" is accepted although the document does not define it; defined twice, it
  // has already failed as a duplicate.
  if (count == 0 && server != "bootstrap") return base::Fail(Message("订阅 DNS 解析器引用了不存在的服务器标签"));
  result["server"] = "bootstrap";
  // Wrapped as node options because the validator looks for the resolver under that key. Running
  // after the swap, it judges the very object that is returned, extra members included.
  const Json options = {{"domain_resolver", result}};
  WRENMOOR_RETURN_IF_ERROR(ValidateNodeDomainResolver(options));
  return result;
}

base::Result<Node> NodeFromSubscriptionOutbound(const Json& outbound, const OutboundTags& tags,
                                                const SubscriptionDNS& dns) {
  WRENMOOR_ASSIGN_OR_RETURN(Json normalized, dns.NormalizeOutbound(outbound));
  // Without a detour the empty name is looked up, which finds nothing because the map holds
  // non-empty tags only.
  auto target = tags.find(TextMember(normalized, "detour"));
  if (TextMember(normalized, "type") != "shadowsocks" || target == tags.end() ||
      TextMember(*target->second, "type") != "shadowtls") {
    return NodeFromOutbound(normalized);
  }
  // The merged node starts from a copy of the ShadowTLS outbound, which supplies server, port,
  // password, TLS and resolver; only the name comes from the Shadowsocks side. The copy lets
  // several Shadowsocks outbounds share one ShadowTLS outbound.
  WRENMOOR_ASSIGN_OR_RETURN(Json copy, dns.NormalizeOutbound(*target->second));
  if (const Json* tag = Member(normalized, "tag")) {
    copy["tag"] = *tag;
  } else {
    copy.erase("tag");
  }
  // Each Shadowsocks member must be known here, so that a setting the merged node cannot carry
  // fails instead of vanishing. The resolver is on the list because normalising may just have
  // added it; like the inner server and port, it is accepted but not carried over.
  for (const auto& [key, value] : normalized.items()) {
    if (key == "network") {
      if (!value.is_string() || value.get_ref<const std::string&>() != "tcp") {
        return base::Fail(Message("ShadowTLS 内层 network 仅支持 tcp，UDP 请配置 UDP over TCP"));
      }
    } else if (!IsOneOf(key, {"tag", "type", "detour", "method", "server", "server_port", "password", "udp_over_tcp",
                              "domain_resolver"})) {
      return base::Fail(Message("ShadowTLS 内层包含未支持的 Shadowsocks 参数"));
    }
  }
  Json inner = {{"method", MemberOrNull(normalized, "method")}, {"password", MemberOrNull(normalized, "password")}};
  if (const Json* uot = Member(normalized, "udp_over_tcp")) inner["udp_over_tcp"] = *uot;
  copy["shadowsocks"] = std::move(inner);
  return NodeFromOutbound(copy);
}

}  // namespace wrenmoor::proxy
