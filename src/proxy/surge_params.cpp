// One Surge proxy with its parameters as a node: a Clash-style entry through
// the Clash converter, completed with what Clash has no key for.
#include <algorithm>
#include <initializer_list>

#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/link_readers.h"
#include "proxy/options.h"
#include "proxy/subscription_nodes.h"
#include "proxy/surge.h"

namespace wrenmoor::proxy {
namespace {

// Converts one parsed Surge proxy into a node in two stages. Parameters are first checked against
// a support table and written into a Clash-style entry, which NodeFromClash converts. The options
// of the resulting node are then completed from the same parameters and stored back with
// NodeWithOptions. Changes to the entry count only before the conversion, and option changes only
// after it. The first parameter that is unsupported or invalid fails the whole proxy.
base::Error Message(std::string_view text) { return base::Error::New(std::string(text)); }

struct SupportRule {
  std::initializer_list<std::string_view> parameters;
  std::initializer_list<std::string_view> types;  // empty: every proxy type
};

// Each parameter belongs in one row only: the lookup stops at the first row that names it, so a
// second row for other types would have no effect.
const SupportRule kSupport[] = {
    {{"tfo", "test-url", "test-udp", "test-timeout", "ip-version", "no-error-alert", "underlying-proxy"}, {}},
    {{"username"}, {"http", "https", "socks5", "vmess"}},
    {{"password"}, {"ss", "http", "https", "socks5", "trojan", "anytls", "hysteria2"}},
    {{"tls"}, {"vmess"}},
    {{"ws", "ws-path"}, {"vmess", "trojan"}},
    {{"sni", "alpn", "skip-cert-verify"}, {"https", "vmess", "trojan", "anytls", "hysteria2"}},
    {{"psk", "reuse", "version"}, {"snell"}},
    {{"obfs"}, {"ss", "snell", "hysteria2"}},
    {{"obfs-host"}, {"ss", "snell"}},
    {{"obfs-password"}, {"hysteria2"}},
    {{"udp-relay"}, {"ss", "socks5", "vmess", "trojan", "hysteria2"}},
    {{"encrypt-method"}, {"ss", "vmess"}},
    {{"vmess-aead"}, {"vmess"}},
    {{"port-hopping", "port-hopping-interval", "download-bandwidth"}, {"hysteria2"}},
};

bool In(std::initializer_list<std::string_view> names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Null means absent, which differs from a parameter given with an empty value. The pointer refers
// into `parameters`.
const std::string* Find(const SurgeParameters& parameters, std::string_view name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? nullptr : &it->second;
}

// Treats an absent parameter and an empty one alike.
std::string ValueOr(const SurgeParameters& parameters, std::string_view name) {
  const std::string* value = Find(parameters, name);
  return value != nullptr ? *value : std::string();
}

// "dual" gives an empty strategy, meaning no preference, while nullopt marks an unknown word.
std::optional<std::string_view> Strategy(std::string_view ip_version) {
  if (ip_version == "dual") return "";
  if (ip_version == "v4-only") return "ipv4_only";
  if (ip_version == "v6-only") return "ipv6_only";
  if (ip_version == "prefer-v4") return "prefer_ipv4";
  if (ip_version == "prefer-v6") return "prefer_ipv6";
  return std::nullopt;
}

// Absent text, text that is no number and numbers below 1 all give nullopt.
std::optional<std::int64_t> PositiveDecimal(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  auto n = base::ParseInt(*text);
  if (!n || *n < 1) return std::nullopt;
  return *n;
}

}  // namespace

// Compares exactly, so type and parameter must already be in lower case. A parameter found in no
// row is refused.
bool SurgeParameterSupported(std::string_view type, std::string_view parameter) {
  for (const SupportRule& rule : kSupport) {
    if (In(rule.parameters, parameter)) return rule.types.size() == 0 || In(rule.types, type);
  }
  return false;
}

base::Result<Node> NodeFromSurge(const std::string& name, const std::string& type, const std::string& server,
                                 std::int64_t port, const SurgeParameters& parameters) {
  // These two checks come before the support table, so that the missing setting is named even if
  // another parameter is unsupported.
  if (type == "snell" && ValueOr(parameters, "version").empty()) {
    return base::Fail(Message("Surge Snell 节点必须明确指定受支持的版本 4、5 或 6"));
  }
  if (type == "vmess" && !base::EqualFold(ValueOr(parameters, "vmess-aead"), "true")) {
    return base::Fail(Message("Surge VMess 节点需要明确启用 vmess-aead=true"));
  }
  for (const auto& [parameter, value] : parameters) {
    if (!SurgeParameterSupported(type, parameter)) return base::Fail(Message("Surge 节点包含暂不支持的连接参数"));
  }
  Json entry = {{"name", name},
                {"type", type},
                {"server", server},
                {"port", port},
                {"username", ValueOr(parameters, "username")},
                {"password", ValueOr(parameters, "password")}};
  // Flags are stored as JSON booleans, since BoolMemberIs is later asked about them. A flag that
  // was not given stays out of the entry.
  for (const char* flag : {"tls", "skip-cert-verify", "udp-relay", "tfo", "ws", "reuse", "vmess-aead"}) {
    const std::string* value = Find(parameters, flag);
    if (value == nullptr) continue;
    if (!base::EqualFold(*value, "true") && !base::EqualFold(*value, "false")) {
      return base::Fail(Message("Surge 布尔参数必须是 true 或 false"));
    }
    entry[flag] = base::EqualFold(*value, "true");
  }
  // Copies values under the Clash names where given: "sni" becomes "servername", and "username" is
  // also stored as "uuid".
  for (auto [from, to] :
       {std::pair{"encrypt-method", "cipher"}, std::pair{"sni", "servername"}, std::pair{"psk", "psk"},
        std::pair{"username", "uuid"}, std::pair{"obfs", "obfs"}, std::pair{"obfs-password", "obfs-password"}}) {
    if (const std::string* value = Find(parameters, from)) entry[to] = *value;
  }
  std::optional<std::int64_t> version;
  if (const std::string* text = Find(parameters, "version")) {
    auto n = base::ParseInt(*text);
    if (!n) return base::Fail(Message("Surge 协议版本无效"));
    // Snell version 5 is handled as 4, so "version=5" writes 4 into the entry and takes the branch
    // for versions other than 6 below.
    version = type == "snell" && *n == 5 ? 4 : *n;
    entry["version"] = *version;
  }
  // The list has to be quoted on the Surge line, as in alpn="h2,http/1.1", or its comma would
  // already have split the field.
  if (const std::string* alpn = Find(parameters, "alpn")) entry["alpn"] = base::Split(*alpn, ",");
  // Without ws=true a ws-path has no effect. An empty or absent path becomes "/".
  if (BoolMemberIs(entry, "ws", true)) {
    std::string path = ValueOr(parameters, "ws-path");
    if (path.empty()) path = "/";
    if (!path.starts_with('/')) return base::Fail(Message("Surge WebSocket 路径必须以 / 开头"));
    entry["network"] = "ws";
    entry["ws-opts"] = {{"path", path}};
  }
  if (type == "vmess") {
    const std::string cipher = ValueOr(parameters, "encrypt-method");
    // Overwrites the cipher copied above, to supply a default and to change
    // "chacha20-ietf-poly1305" into "chacha20-poly1305".
    entry["cipher"] = cipher.empty()                       ? "aes-128-gcm"
                      : cipher == "chacha20-ietf-poly1305" ? "chacha20-poly1305"
                                                           : cipher;
  }
  const std::string underlying = ValueOr(parameters, "underlying-proxy");
  if (const std::string* hopping = Find(parameters, "port-hopping")) {
    if (!underlying.empty()) return base::Fail(Message("Surge 跳跃端口不能与前置代理同时使用"));
    std::string ports = *hopping;
    // Surge separates port ranges with semicolons: "5000-6000;7000" becomes "5000-6000,7000".
    std::replace(ports.begin(), ports.end(), ';', ',');
    entry["ports"] = ports;
  }
  if (type == "snell") {
    if (version == 6) {
      if (Find(parameters, "obfs") != nullptr || Find(parameters, "obfs-host") != nullptr) {
        return base::Fail(Message("Surge 节点包含暂不支持的连接参数"));
      }
    } else {
      entry["obfs-opts"] = {{"mode", ValueOr(parameters, "obfs")}, {"host", ValueOr(parameters, "obfs-host")}};
    }
  }

  WRENMOOR_ASSIGN_OR_RETURN(Node node, NodeFromClash(entry));
  WRENMOOR_ASSIGN_OR_RETURN(Json options, Options(node));
  const std::string* udp_relay = Find(parameters, "udp-relay");
  const bool relay_true = udp_relay != nullptr && base::EqualFold(*udp_relay, "true");
  // An explicit tfo=false writes false; without the parameter the converted option is left as it
  // is.
  if (Find(parameters, "tfo") != nullptr) options["tcp_fast_open"] = BoolMemberIs(entry, "tfo", true);
  // For these two types UDP must be asked for: without udp-relay=true they are limited to TCP. The
  // other types are limited only by an explicit udp-relay=false.
  if (type == "ss" || type == "socks5") {
    if (!relay_true) options["network"] = "tcp";
  } else if (udp_relay != nullptr && !relay_true) {
    options["network"] = "tcp";
  }
  if (const std::string* ip_version = Find(parameters, "ip-version")) {
    auto strategy = Strategy(*ip_version);
    if (!strategy) return base::Fail(Message("Surge ip-version 参数无效"));
    // The word is checked in either case, but a proxy behind another one gets no resolver of its
    // own.
    if (underlying.empty()) options["domain_resolver"] = {{"server", "bootstrap"}, {"strategy", *strategy}};
  }
  // "off" went into the entry as if it were a server name, so the name is removed again and SNI is
  // disabled instead.
  if (ValueOr(parameters, "sni") == "off") {
    if (auto tls = options.find("tls"); tls != options.end() && tls->is_object()) {
      tls->erase("server_name");
      (*tls)["disable_sni"] = true;
    }
  }
  if (type == "ss") {
    if (const std::string obfs = ValueOr(parameters, "obfs"); !obfs.empty()) {
      if (obfs != "http" && obfs != "tls") return base::Fail(Message("Surge Shadowsocks 混淆方式无效"));
      // With obfs "http" and a host this builds "obfs=http;obfs-host=" followed by the host. An
      // obfs-host without obfs is not used.
      std::string plugin_options = "obfs=" + obfs;
      if (const std::string host = ValueOr(parameters, "obfs-host"); !host.empty()) {
        plugin_options += ";obfs-host=" + PluginOptionValue(host);
      }
      options["plugin"] = "obfs-local";
      options["plugin_opts"] = plugin_options;
    }
  }
  for (const char* key : {"download-bandwidth", "port-hopping-interval"}) {
    const std::string* text = Find(parameters, key);
    if (text == nullptr) continue;
    auto n = PositiveDecimal(text);
    if (type != "hysteria2" || !n) return base::Fail(Message("Surge Hysteria2 带宽或跳跃间隔无效"));
    if (std::string_view(key) == "download-bandwidth") {
      options["down_mbps"] = *n;
    } else {
      // The interval is stored as a duration in seconds, "30" becoming "30s", while the bandwidth
      // stays a number.
      options["hop_interval"] = *text + "s";
    }
  }
  return NodeWithOptions(std::move(node), options);
}

}  // namespace wrenmoor::proxy
