// Validation of a node, its options and its upstream tree.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "base/duration.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "jsonutil/record.h"
#include "proxy/options.h"

namespace wrenmoor::proxy {

const base::Error ErrInvalidNodeConfig = base::Error::New("代理节点配置无效");

namespace {

using Keys = std::span<const std::string_view>;

constexpr std::string_view kOptionKeys[] = {"tls",
                                            "transport",
                                            "flow",
                                            "packet_encoding",
                                            "security",
                                            "alter_id",
                                            "method",
                                            "server_ports",
                                            "hop_interval",
                                            "up_mbps",
                                            "down_mbps",
                                            "obfs",
                                            "network",
                                            "multiplex",
                                            "udp_over_tcp",
                                            "version",
                                            "connect_timeout",
                                            "idle_session_check_interval",
                                            "idle_session_timeout",
                                            "min_idle_session",
                                            "client_metadata",
                                            "userkey",
                                            "reuse",
                                            "obfs_mode",
                                            "obfs_host",
                                            "mode",
                                            "shadowsocks",
                                            "hop_interval_max",
                                            "bbr_profile",
                                            "brutal_debug",
                                            "disable_chrome_parrot",
                                            "global_padding",
                                            "authenticated_length",
                                            "plugin",
                                            "plugin_opts",
                                            "private_key",
                                            "private_key_passphrase",
                                            "host_key",
                                            "host_key_algorithms",
                                            "client_version",
                                            "cipher",
                                            "mac",
                                            "kex_algorithm",
                                            "upstreams",
                                            "tcp_fast_open",
                                            "domain_resolver"};

constexpr std::string_view kTLSKeys[] = {"enabled",
                                         "server_name",
                                         "insecure",
                                         "alpn",
                                         "utls",
                                         "reality",
                                         "ech",
                                         "disable_sni",
                                         "min_version",
                                         "max_version",
                                         "certificate",
                                         "certificate_public_key_sha256",
                                         "engine",
                                         "cipher_suites",
                                         "curve_preferences",
                                         "client_certificate",
                                         "client_key",
                                         "fragment",
                                         "fragment_fallback_delay",
                                         "record_fragment",
                                         "handshake_timeout"};
constexpr std::string_view kUTLSKeys[] = {"enabled", "fingerprint"};
constexpr std::string_view kRealityKeys[] = {"enabled", "public_key", "short_id"};
constexpr std::string_view kECHKeys[] = {"enabled", "config", "query_server_name"};
constexpr std::string_view kTransportKeys[] = {
    "type",         "path",         "headers",      "max_early_data",        "early_data_header_name",
    "service_name", "idle_timeout", "ping_timeout", "permit_without_stream", "host",
    "method"};
constexpr std::string_view kObfsKeys[] = {"type", "password", "min_packet_size", "max_packet_size"};
constexpr std::string_view kMultiplexKeys[] = {"enabled",     "protocol", "max_connections", "min_streams",
                                               "max_streams", "padding",  "brutal"};
constexpr std::string_view kBrutalKeys[] = {"enabled", "up_mbps", "down_mbps"};
constexpr std::string_view kUDPOverTCPKeys[] = {"enabled", "version"};
constexpr std::string_view kShadowsocksKeys[] = {"method", "password", "udp_over_tcp"};
constexpr std::string_view kDomainResolverKeys[] = {
    "server", "strategy", "timeout", "disable_cache", "disable_optimistic_cache", "rewrite_ttl", "client_subnet"};
constexpr std::string_view kStrategies[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

constexpr int kMaxHops = 8;
constexpr std::size_t kMaxUpstreams = 7;

bool Contains(Keys keys, std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// The host as identities compare it: lower case, one trailing dot removed.
std::string IdentityHost(std::string_view host) {
  std::string lower = base::ToLower(host);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower;
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IP address (an IPv6 one possibly with a zone) or an address prefix.
bool IsAddressOrPrefix(std::string_view text) {
  auto address = [](std::string s, bool allow_zone) {
    unsigned char buf[16];
    if (s.find(':') != std::string::npos) {
      if (auto zone = s.find('%'); zone != std::string::npos) {
        if (!allow_zone || zone + 1 == s.size()) return 0;
        s.resize(zone);
      }
      return inet_pton(AF_INET6, s.c_str(), buf) == 1 ? 128 : 0;
    }
    return inet_pton(AF_INET, s.c_str(), buf) == 1 ? 32 : 0;
  };
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    const int bits = address(std::string(text.substr(0, slash)), false);
    std::string_view length = text.substr(slash + 1);
    if (bits == 0 || !IsDecimal(length) || length.size() > 3) return false;
    return std::stoi(std::string(length)) <= bits;
  }
  return address(std::string(text), true) != 0;
}

// Whether the resolver object has the member types the engine reads.
bool DecodesAsDomainResolver(const Json& resolver) {
  for (const auto& [key, value] : resolver.items()) {
    if (value.is_null()) continue;
    if (key == "server" || key == "strategy") {
      if (!value.is_string()) return false;
    } else if (key == "timeout") {
      if (!value.is_string()) return false;
      auto d = base::ParseDuration(value.get_ref<const std::string&>());
      if (!d || d->count() < 0) return false;
    } else if (key == "disable_cache" || key == "disable_optimistic_cache") {
      if (!value.is_boolean()) return false;
    } else if (key == "rewrite_ttl") {
      if (!value.is_number()) return false;
      const double ttl = value.get<double>();
      if (ttl < 0 || ttl > 4294967295.0 || std::floor(ttl) != ttl) return false;
    } else if (key == "client_subnet") {
      if (!value.is_string() || !IsAddressOrPrefix(value.get_ref<const std::string&>())) return false;
    }
  }
  return true;
}

// The plain text of a member read as an integer, when it reads as one.
std::optional<std::int64_t> ReadInteger(const Json& options, std::string_view key) {
  auto n = base::ParseInt(PlainText(Member(options, key)));
  if (!n) return std::nullopt;
  return *n;
}

bool IsPositiveDuration(const Json& options, std::string_view key) {
  auto d = base::ParseDuration(PlainText(Member(options, key)));
  return d && d->count() >= 1;
}

bool IsOneOf(std::string_view protocol, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), protocol) != names.end();
}

base::Error CheckProtocolRules(const Node& node, const Json& options) {
  const std::string& p = node.Protocol;
  if (p == "socks4" && node.Username.find('\0') != std::string::npos) return InvalidNode("SOCKS4 用户名无效");
  if ((p == "http" || p == "https") && node.Username.find(':') != std::string::npos) {
    return InvalidNode("HTTP 代理用户名不能包含冒号");
  }
  if (p == "ssh") {
    if (base::TrimSpace(node.Username).empty() ||
        node.Username.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return InvalidNode("SSH 用户名不能为空或包含控制字符");
    }
    const Json* key = Member(options, "private_key");
    const bool has_key = key != nullptr && ((key->is_string() && !key->get_ref<const std::string&>().empty()) ||
                                            (key->is_array() && !key->empty()));
    if (node.Password.empty() && !has_key) return InvalidNode("SSH 需要密码或私钥");
  }
  if ((p == "vless" || p == "vmess") && !base::ParseUUID(node.Username)) return InvalidNode("UUID 无效");
  if (IsOneOf(p, {"snell", "trojan", "anytls", "hysteria2"}) && node.Password.empty()) {
    return InvalidNode("节点密码不能为空");
  }
  if (p == "shadowsocks") {
    const std::string_view method = TextMember(options, "method");
    if (method.empty()) return InvalidNode("Shadowsocks 加密方式不能为空");
    if (node.Password.empty() && method != "none") return InvalidNode("节点密码不能为空");
  }
  if (p == "snell") {
    if (Member(options, "version") != nullptr) {
      const std::int64_t version = IntegerField(options, "version");
      if (version != 4 && version != 6) return InvalidNode("Snell 版本仅支持 4 或 6");
      if (version == 6 && (node.Password.size() < 12 || node.Password.size() > 255)) {
        return InvalidNode("Snell v6 PSK 长度必须是 12 到 255 字节");
      }
    }
  }
  if (p == "anytls") {
    for (std::string_view key : {"idle_session_check_interval", "idle_session_timeout"}) {
      if (Member(options, key) != nullptr && !IsPositiveDuration(options, key)) {
        return InvalidNode("AnyTLS 会话时间必须是正数时长，如 30s");
      }
    }
    if (Member(options, "min_idle_session") != nullptr) {
      auto count = ReadInteger(options, "min_idle_session");
      if (!count || *count < 0) return InvalidNode("AnyTLS 空闲会话数量必须是非负整数");
    }
  }
  if (p == "shadowtls") {
    const std::int64_t version = IntegerField(options, "version");
    if (Member(options, "version") != nullptr && (version < 1 || version > 3)) {
      return InvalidNode("ShadowTLS 版本仅支持 1、2、3");
    }
    if (version != 1 && node.Password.empty()) return InvalidNode("ShadowTLS 密码不能为空");
    const Json* inner = Member(options, "shadowsocks");
    const std::string_view method = inner != nullptr ? TextMember(*inner, "method") : std::string_view();
    if (inner == nullptr || !inner->is_object() || method.empty() ||
        (method != "none" && TextMember(*inner, "password").empty())) {
      return InvalidNode("ShadowTLS 需要内层 Shadowsocks 加密方式和密码");
    }
  }
  if (p == "anytls" || p == "shadowtls") {
    const Json* tls = Member(options, "tls");
    if (tls != nullptr && BoolMemberIs(*tls, "enabled", false)) return InvalidNode("此协议必须启用 TLS");
  }
  return {};
}

base::Error CheckPlugin(const Json& options) {
  const std::string_view plugin = TextMember(options, "plugin");
  if (plugin.empty()) return {};
  if (plugin != "obfs-local" && plugin != "v2ray-plugin") return InvalidNode("仅支持内核内置的 Shadowsocks 插件");
  auto plugin_options = ParsePluginOptions(TextMember(options, "plugin_opts"));
  if (!plugin_options) return InvalidNode("Shadowsocks 插件参数无效");
  if (FindPluginOption(*plugin_options, "cert") != nullptr) {
    return InvalidNode("订阅和协议参数不允许访问本地证书文件");
  }
  return {};
}

// The nested key sets of one parent, and of its children when it is an object.
base::Error CheckNested(const Json& options, std::string_view key, Keys allowed,
                        std::initializer_list<std::pair<std::string_view, Keys>> children = {}) {
  WRENMOOR_RETURN_IF_ERROR(ValidateOptionKeys(options, key, allowed));
  const Json* parent = Member(options, key);
  if (parent == nullptr) return {};
  for (const auto& [child, child_keys] : children)
    WRENMOOR_RETURN_IF_ERROR(ValidateOptionKeys(*parent, child, child_keys));
  return {};
}

base::Error ValidateInto(const Node& node, NodeChainValidation& run, OptionsTree& tree);

// The rules of the options object, in order; the upstream entries join the run.
base::Error CheckOptions(const Node& node, OptionsTree& tree, NodeChainValidation& run) {
  const Json& options = tree.options;
  for (const auto& [key, value] : options.items()) {
    if (!Contains(kOptionKeys, key)) return InvalidNode("包含未支持的协议参数");
  }
  if (const Json* fast_open = Member(options, "tcp_fast_open"); fast_open != nullptr && !fast_open->is_boolean()) {
    return InvalidNode("TCP Fast Open 参数必须是布尔值");
  }
  WRENMOOR_RETURN_IF_ERROR(ValidateNodeDomainResolver(options));
  WRENMOOR_RETURN_IF_ERROR(run.Add(node, options));
  WRENMOOR_ASSIGN_OR_RETURN(tree.upstream_nodes, NodeUpstreams(options));
  tree.upstreams.resize(tree.upstream_nodes.size());
  for (std::size_t i = 0; i < tree.upstream_nodes.size(); ++i) {
    WRENMOOR_RETURN_IF_ERROR(ValidateInto(tree.upstream_nodes[i], run, tree.upstreams[i]));
  }
  WRENMOOR_RETURN_IF_ERROR(
      CheckNested(options, "tls", kTLSKeys, {{"utls", kUTLSKeys}, {"reality", kRealityKeys}, {"ech", kECHKeys}}));
  WRENMOOR_RETURN_IF_ERROR(CheckNested(options, "transport", kTransportKeys));
  WRENMOOR_RETURN_IF_ERROR(CheckNested(options, "obfs", kObfsKeys));
  WRENMOOR_RETURN_IF_ERROR(CheckNested(options, "multiplex", kMultiplexKeys, {{"brutal", kBrutalKeys}}));
  WRENMOOR_RETURN_IF_ERROR(CheckNested(options, "udp_over_tcp", kUDPOverTCPKeys));
  WRENMOOR_RETURN_IF_ERROR(CheckPlugin(options));
  return CheckNested(options, "shadowsocks", kShadowsocksKeys, {{"udp_over_tcp", kUDPOverTCPKeys}});
}

// Reads and checks the options into the tree.
base::Error ReadOptionsInto(const Node& node, NodeChainValidation& run, OptionsTree& tree) {
  tree.options = Json::object();
  const std::string_view trimmed = base::TrimSpace(node.ConfigJSON);
  if (!trimmed.empty()) {
    auto parsed = node.ConfigJSON.size() <= kMaxOptionsBytes ? ParseOptionDocument(trimmed)
                                                             : base::Result<Json>(base::Fail(jsonutil::ErrTooLarge));
    if (!parsed || !parsed->is_object()) return InvalidNode("协议参数必须是 JSON 对象");
    tree.options = std::move(*parsed);
  }
  return CheckOptions(node, tree, run);
}

base::Error ValidateInto(const Node& node, NodeChainValidation& run, OptionsTree& tree) {
  WRENMOOR_RETURN_IF_ERROR(ValidateProxy(node.Protocol, node.Host, node.Port));
  WRENMOOR_RETURN_IF_ERROR(ReadOptionsInto(node, run, tree));
  return CheckProtocolRules(node, tree.options);
}

// An integral number as an integer, as re-encoding and reading it would give.
void IntegralToInteger(jsonutil::OrderedJson& value) {
  if (!value.is_number_float()) return;
  const double d = value.get<double>();
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    value = static_cast<std::int64_t>(d);
  }
}

}  // namespace

std::string NodeJSON(const Node& node) { return jsonutil::Encode(node); }

base::Error ValidateProxy(std::string_view protocol, std::string_view host, std::int64_t port) {
  const std::string lower = base::ToLower(protocol);
  if (std::find(kProtocols.begin(), kProtocols.end(), lower) == kProtocols.end()) {
    return base::Errorf("unsupported protocol %q: must be one of %v", lower,
                        std::vector<std::string_view>(kProtocols.begin(), kProtocols.end()));
  }
  if (host.empty()) return base::Error::New("host cannot be empty");
  if (host.find_first_of(std::string_view("/@?#\\\0", 6)) != std::string_view::npos) {
    return base::Error::New("host contains invalid characters");
  }
  if (host.find_first_of(" \t\n\r") != std::string_view::npos) return base::Error::New("host contains whitespace");
  if (port < 1 || port > 65535) return base::Errorf("port %d out of range (1-65535)", port);
  return {};
}

base::Error NodeChainValidation::Add(const Node& node, const Json& options) {
  if (++hops_ > kMaxHops) return InvalidNode("订阅代理链最多支持 8 跳");
  Node identity = node;
  identity.Name.clear();
  identity.Host = IdentityHost(node.Host);
  identity.ConfigJSON = CompactWithout(options, "upstreams");
  if (!identities_.insert(NodeJSON(identity)).second) return InvalidNode("订阅代理链不能形成循环");
  return {};
}

base::Error Validate(const Node& node) {
  NodeChainValidation run;
  return ValidateWithChain(node, run);
}

base::Error ValidateWithChain(const Node& node, NodeChainValidation& run) {
  OptionsTree tree;
  return ValidateInto(node, run, tree);
}

base::Result<Json> Options(const Node& node) {
  NodeChainValidation run;
  return OptionsWithChain(node, run);
}

base::Result<Json> OptionsWithChain(const Node& node, NodeChainValidation& run) {
  OptionsTree tree;
  WRENMOOR_RETURN_IF_ERROR(ReadOptionsInto(node, run, tree));
  return std::move(tree.options);
}

base::Result<OptionsTree> ReadOptionsTree(const Node& node) {
  NodeChainValidation run;
  OptionsTree tree;
  WRENMOOR_RETURN_IF_ERROR(ReadOptionsInto(node, run, tree));
  return tree;
}

base::Error ValidateOptionKeys(const Json& options, std::string_view key, Keys allowed) {
  const Json* value = Member(options, key);
  if (value == nullptr) return {};
  if (!value->is_object()) return InvalidNode(base::Sprintf("%s 参数格式无效", key));
  for (const auto& [name, member] : value->items()) {
    if (!Contains(allowed, name)) return InvalidNode(base::Sprintf("%s 包含未支持的参数", key));
  }
  return {};
}

base::Error ValidateNodeDomainResolver(const Json& options) {
  WRENMOOR_RETURN_IF_ERROR(ValidateOptionKeys(options, "domain_resolver", kDomainResolverKeys));
  const Json* resolver = Member(options, "domain_resolver");
  if (resolver == nullptr) return {};
  if (TextMember(*resolver, "server") != "bootstrap") return InvalidNode("节点域名解析器无效");
  if (const Json* strategy = Member(*resolver, "strategy");
      strategy != nullptr &&
      (!strategy->is_string() || !Contains(kStrategies, strategy->get_ref<const std::string&>()))) {
    return InvalidNode("节点 IP 版本策略无效");
  }
  if (!DecodesAsDomainResolver(*resolver)) return InvalidNode("节点域名解析器无效");
  return {};
}

base::Result<std::vector<Node>> NodeUpstreams(const Json& options) {
  std::vector<Node> nodes;
  const Json* upstreams = Member(options, "upstreams");
  if (upstreams == nullptr) return nodes;
  if (!upstreams->is_array() || upstreams->size() > kMaxUpstreams) {
    return base::Fail(InvalidNode("前置代理必须是最多 7 项的节点数组"));
  }
  // The entries read as their compact text would read: integral numbers as integers.
  jsonutil::OrderedJson items = jsonutil::ToOrdered(*upstreams);
  for (auto& item : items) {
    if (!item.is_object()) continue;
    for (auto& value : item) IntegralToInteger(value);
  }
  jsonutil::DecodeOptions decode;
  decode.case_insensitive = true;
  decode.disallow_unknown = true;
  if (jsonutil::DecodeFrom(items, nodes, decode)) {
    return base::Fail(InvalidNode("前置代理节点格式无效"));
  }
  return nodes;
}

}  // namespace wrenmoor::proxy
