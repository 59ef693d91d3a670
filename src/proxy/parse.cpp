// Reading share links and node URLs into validated nodes.
#include <algorithm>

#include "base/base64.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "jsonutil/record.h"
#include "proxy/link_readers.h"
#include "proxy/links.h"

namespace wrenmoor::proxy {
namespace {

base::Error LinkError(std::string_view text) { return base::Error::New(std::string(text)); }

std::optional<std::int64_t> Decimal(std::string_view text) {
  auto n = base::ParseInt(text);
  if (!n) return std::nullopt;
  return *n;
}

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// A percent-decoded name after "#" ("+" stays); the raw text when it does
// not decode.
std::string DecodedName(std::string_view raw) {
  auto decoded = URLUnescape(raw, URLPart::kPathSegment);
  return decoded ? std::move(*decoded) : std::string(raw);
}

base::Result<Node> ReadInternalURL(std::string_view payload) {
  auto bytes = base::DecodeBase64(payload, base::Base64Alphabet::kURLSafe, false);
  if (!bytes) return base::Fail(ErrInvalidNodeConfig);
  Node node;
  jsonutil::DecodeOptions decode;
  decode.case_insensitive = true;
  if (jsonutil::DecodeInto(*bytes, node, decode)) return base::Fail(ErrInvalidNodeConfig);
  if (auto err = Validate(node)) return base::Fail(err);
  return node;
}

base::Result<Node> ReadVMessBase64(std::string_view rest) {
  const auto hash = rest.find('#');
  auto bytes = DecodeNodeBase64(rest.substr(0, hash));
  auto object = bytes ? ParseOptionDocument(*bytes) : base::Result<Json>(base::Fail(bytes.error()));
  if (!object || !object->is_object()) return base::Fail(LinkError("VMess 链接格式无效"));
  if (hash != std::string_view::npos && hash + 1 < rest.size()) (*object)["ps"] = DecodedName(rest.substr(hash + 1));
  return NodeFromVMess(*object);
}

// "ss://BASE64(method:password@host:port)#name" as the SIP002 form.
base::Result<std::string> RewriteWholeBase64(std::string_view rest) {
  const auto hash = rest.find('#');
  auto decoded = DecodeNodeBase64(rest.substr(0, hash));
  if (!decoded) return base::Fail(LinkError("Shadowsocks 链接格式无效"));
  const auto at = decoded->rfind('@');
  if (at == std::string::npos) return base::Fail(LinkError("Shadowsocks 链接参数无效"));
  std::string_view credentials = std::string_view(*decoded).substr(0, at);
  const auto colon = credentials.find(':');
  if (colon == std::string_view::npos) return base::Fail(LinkError("Shadowsocks 链接参数无效"));
  URL url;
  url.scheme = "ss";
  url.user = URLUserinfo{std::string(credentials.substr(0, colon)), std::string(credentials.substr(colon + 1)), true};
  url.host = decoded->substr(at + 1);
  if (hash != std::string_view::npos) url.SetFragment(DecodedName(rest.substr(hash + 1)));
  return url.String();
}

Json UDPOverTCP() { return Json{{"enabled", true}, {"version", 2}}; }

base::Result<Node> ReadSIP002(const URL& url) {
  if (!url.user) return base::Fail(LinkError("Shadowsocks 认证参数无效"));
  std::string credentials;
  if (url.user->password_set) {
    credentials = url.user->username + ":" + url.user->password;
  } else if (auto decoded = DecodeNodeBase64(url.user->username)) {
    credentials = std::move(*decoded);
  } else {
    credentials = url.user->username;
  }
  const auto colon = credentials.find(':');
  auto port = Decimal(url.Port());
  if (colon == std::string::npos || !port) return base::Fail(LinkError("Shadowsocks 链接参数无效"));
  const std::string method = credentials.substr(0, colon);
  const std::string password = credentials.substr(colon + 1);
  const QueryValues query = url.Query();
  Node node{url.fragment, "shadowsocks", url.Hostname(), *port, "", password, ""};
  Json options = {{"method", method}};
  const bool uot = QueryFlag(query, "uot");
  if (uot) options["udp_over_tcp"] = UDPOverTCP();

  const std::string plugin = FirstQueryValue(query, "plugin");
  if (!plugin.empty()) {
    const auto semicolon = plugin.find(';');
    const std::string name = plugin.substr(0, semicolon);
    const std::string plugin_options = semicolon == std::string::npos ? "" : plugin.substr(semicolon + 1);
    if (name == "shadow-tls" || name == "shadowtls") {
      auto parsed = ParsePluginOptions(plugin_options);
      if (!parsed) return base::Fail(LinkError("ShadowTLS 插件参数无效"));
      const std::string* stls_password = FindPluginOption(*parsed, "password");
      const std::string* version = FindPluginOption(*parsed, "version");
      const std::string* host = FindPluginOption(*parsed, "host");
      Node shadowtls{node.Name, "shadowtls",   node.Host,
                     node.Port, node.Username, stls_password != nullptr ? *stls_password : "",
                     ""};
      Json tls = {{"enabled", true}};
      if (host != nullptr && !host->empty()) tls["server_name"] = *host;
      Json inner = {{"method", method}, {"password", password}};
      if (uot) inner["udp_over_tcp"] = UDPOverTCP();
      Json stls_options = {{"version", version != nullptr ? Decimal(*version).value_or(0) : 3},
                           {"tls", std::move(tls)},
                           {"shadowsocks", std::move(inner)}};
      WRENMOOR_ASSIGN_OR_RETURN(shadowtls, NodeWithOptions(std::move(shadowtls), stls_options));
      auto validated = Options(shadowtls);
      return NodeWithURIOptions(std::move(shadowtls), validated ? *validated : stls_options, query);
    }
    // simple-obfs is obfs-local's older name.
    options["plugin"] = name == "simple-obfs" ? "obfs-local" : name;
    options["plugin_opts"] = plugin_options;
  }
  return NodeWithURIOptions(std::move(node), options, query);
}

void ReadSSHQuery(const QueryValues& query, Json& options) {
  for (const char* key : {"private_key", "private_key_passphrase", "client_version"}) {
    if (auto value = FirstQueryValue(query, key); !value.empty()) options[key] = value;
  }
  for (const char* key : {"host_key", "host_key_algorithms", "cipher", "mac", "kex_algorithm"}) {
    if (auto it = query.find(key); it != query.end() && !it->second.empty()) options[key] = it->second;
  }
}

base::Error ReadCommonQuery(const std::string& protocol, const QueryValues& query, Json& options) {
  const std::string security = FirstQueryValue(query, "security");
  if (security == "tls" || security == "reality" ||
      IsOneOf(protocol, {"trojan", "hysteria2", "anytls", "shadowtls", "https"})) {
    Json tls = {{"enabled", true}};
    for (const char* key : {"sni", "peer", "servername"}) {
      if (auto name = FirstQueryValue(query, key); !name.empty()) {
        tls["server_name"] = name;
        break;
      }
    }
    if (QueryFlag(query, "insecure") || QueryFlag(query, "allowInsecure")) tls["insecure"] = true;
    if (auto alpn = FirstQueryValue(query, "alpn"); !alpn.empty()) tls["alpn"] = base::Split(alpn, ",");
    if (auto fp = FirstQueryValue(query, "fp"); !fp.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fp}};
    if (security == "reality") {
      tls["reality"] = {{"enabled", true},
                        {"public_key", FirstQueryValue(query, "pbk")},
                        {"short_id", FirstQueryValue(query, "sid")}};
    }
    if (auto ech = FirstQueryValue(query, "ech"); !ech.empty()) {
      tls["ech"] = {{"enabled", true}, {"query_server_name", ech}};
    }
    options["tls"] = std::move(tls);
  }
  if (auto flow = FirstQueryValue(query, "flow"); !flow.empty()) options["flow"] = flow;
  WRENMOOR_RETURN_IF_ERROR(SetNodeTransport(options, FirstQueryValue(query, "type"), FirstQueryValue(query, "path"),
                                            FirstQueryValue(query, "host"), FirstQueryValue(query, "serviceName")));
  if (protocol == "hysteria2") {
    if (auto mport = FirstQueryValue(query, "mport"); !mport.empty()) {
      WRENMOOR_ASSIGN_OR_RETURN(auto ports, HoppingPorts(mport));
      options["server_ports"] = std::move(ports);
    }
    if (auto obfs = FirstQueryValue(query, "obfs"); !obfs.empty()) {
      options["obfs"] = {{"type", obfs}, {"password", FirstQueryValue(query, "obfs-password")}};
    }
  }
  if (protocol == "anytls") {
    for (const char* key : {"idle_session_check_interval", "idle_session_timeout", "client_metadata"}) {
      if (auto value = FirstQueryValue(query, key); !value.empty()) options[key] = value;
    }
    if (auto count = FirstQueryValue(query, "min_idle_session"); !count.empty()) {
      auto n = Decimal(count);
      if (!n || *n < 0) return LinkError("AnyTLS 空闲会话数量无效");
      options["min_idle_session"] = *n;
    }
  }
  if (protocol == "snell" || protocol == "shadowtls") {
    if (auto version = FirstQueryValue(query, "version"); !version.empty()) {
      auto n = Decimal(version);
      if (!n) return LinkError("节点版本无效");
      options["version"] = *n;
    }
  }
  if (protocol == "snell") {
    for (const char* key : {"userkey", "obfs_mode", "obfs_host", "mode"}) {
      if (auto value = FirstQueryValue(query, key); !value.empty()) options[key] = value;
    }
    if (QueryFlag(query, "reuse")) options["reuse"] = true;
  }
  if (protocol == "shadowtls") {
    Json inner = {{"method", FirstQueryValue(query, "ss-method")}, {"password", FirstQueryValue(query, "ss-password")}};
    if (QueryFlag(query, "uot")) inner["udp_over_tcp"] = UDPOverTCP();
    options["shadowsocks"] = std::move(inner);
  }
  return {};
}

// "socks://BASE64(user:pass)@host:port": a user name alone that decodes to
// printable text with a colon carries both credentials.
void SplitBase64Credentials(Node& node) {
  auto decoded = DecodeNodeBase64(node.Username);
  if (!decoded) return;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return;
  for (unsigned char c : *decoded) {
    if (c < 0x20 || c == 0x7f) return;
  }
  if (!base::utf8::Valid(*decoded)) return;
  node.Password = decoded->substr(colon + 1);
  node.Username = decoded->substr(0, colon);
}

std::int64_t DefaultPort(const std::string& protocol, const std::string& port_text) {
  if (protocol == "ssh" && port_text.empty()) return 22;
  if (IsOneOf(protocol, {"hysteria2", "trojan", "vless", "anytls", "shadowtls"})) return 443;
  return 0;
}

}  // namespace

base::Result<std::string> DecodeNodeBase64(std::string_view text) {
  for (auto [alphabet, padded] :
       {std::pair{base::Base64Alphabet::kStandard, true}, std::pair{base::Base64Alphabet::kStandard, false},
        std::pair{base::Base64Alphabet::kURLSafe, true}, std::pair{base::Base64Alphabet::kURLSafe, false}}) {
    if (auto bytes = base::DecodeBase64(text, alphabet, padded)) return std::move(*bytes);
  }
  return base::Fail(base::Error::New("Base64 内容无效"));
}

base::Result<Node> NodeWithOptions(Node node, const Json& options) {
  auto text = jsonutil::Marshal(options);
  if (!text) return base::Fail(ErrInvalidNodeConfig);
  node.ConfigJSON = std::move(*text);
  if (auto err = Validate(node)) return base::Fail(err);
  return node;
}

base::Result<Node> NodeWithURIOptions(Node node, const Json& options, const QueryValues& query) {
  const std::string complete = FirstQueryValue(query, "wren-options");
  if (complete.empty()) return NodeWithOptions(std::move(node), options);
  auto bytes = DecodeNodeBase64(complete);
  if (!bytes || bytes->size() > kMaxOptionsBytes) return base::Fail(LinkError("完整协议参数格式无效"));
  auto object = ParseOptionDocument(*bytes);
  if (!object || !object->is_object()) return base::Fail(LinkError("完整协议参数格式无效"));
  return NodeWithOptions(std::move(node), *object);
}

std::string PluginOptionValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == ';') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool QueryFlag(const QueryValues& query, std::string_view key) {
  const std::string value = FirstQueryValue(query, key);
  return value == "1" || base::EqualFold(value, "true");
}

base::Error SetNodeTransport(Json& options, std::string_view type, std::string_view path, std::string_view host,
                             std::string_view service_name) {
  if (type.empty() || type == "tcp") return {};
  Json transport;
  if (type == "h2" || type == "http") {
    transport = {{"type", "http"}, {"path", path}};
    if (!host.empty()) transport["host"] = Json::array({host});
  } else if (type == "ws") {
    transport = {{"type", "ws"}, {"path", path}};
    if (!host.empty()) transport["headers"] = {{"Host", host}};
    if (auto reference = ParseURL(path)) {
      QueryValues query = reference->Query();
      auto early = Decimal(FirstQueryValue(query, "ed"));
      if (query.contains("ed") && early && *early > 0) {
        query.erase("ed");
        reference->raw_query = EncodeQuery(query);
        transport["path"] = reference->String();
        transport["max_early_data"] = *early;
        transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
      }
    }
  } else if (type == "httpupgrade") {
    transport = {{"type", "httpupgrade"}, {"path", path}};
    if (!host.empty()) transport["host"] = host;
  } else if (type == "grpc") {
    transport = {{"type", "grpc"}, {"service_name", service_name}};
  } else {
    return LinkError("节点使用了首轮尚未支持的传输方式");
  }
  options["transport"] = std::move(transport);
  return {};
}

base::Result<std::vector<std::string>> HoppingPorts(std::string_view text) {
  std::vector<std::string> entries;
  for (const std::string& raw : base::Split(text, ",")) {
    std::string entry(base::TrimSpace(raw));
    std::replace(entry.begin(), entry.end(), '-', ':');
    const std::vector<std::string> parts = base::Split(entry, ":");
    std::vector<std::int64_t> ports;
    for (const auto& part : parts) {
      auto n = Decimal(part);
      if (!n || *n < 1 || *n > 65535) return base::Fail(LinkError("Hysteria2 端口范围无效"));
      ports.push_back(*n);
    }
    if (parts.size() > 2 || (ports.size() == 2 && ports[1] < ports[0])) {
      return base::Fail(LinkError("Hysteria2 端口范围无效"));
    }
    entries.push_back(base::Join(parts, ":"));
  }
  return entries;
}

base::Result<Node> NodeFromVMess(const Json& object) {
  Node node{std::string(TextMember(object, "ps")),
            "vmess",
            std::string(TextMember(object, "add")),
            IntegerField(object, "port"),
            std::string(TextMember(object, "id")),
            "",
            ""};
  Json options = {{"alter_id", IntegerField(object, "aid")}};
  if (auto security = TextMember(object, "scy"); !security.empty()) options["security"] = security;
  if (TextMember(object, "tls") == "tls") {
    Json tls = {{"enabled", true}};
    if (auto sni = TextMember(object, "sni"); !sni.empty()) tls["server_name"] = sni;
    if (BoolMemberIs(object, "allowInsecure", true) || PlainText(Member(object, "allowInsecure")) == "1") {
      tls["insecure"] = true;
    }
    if (auto fp = TextMember(object, "fp"); !fp.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fp}};
    if (auto alpn = TextMember(object, "alpn"); !alpn.empty()) tls["alpn"] = base::Split(alpn, ",");
    options["tls"] = std::move(tls);
  }
  WRENMOOR_RETURN_IF_ERROR(SetNodeTransport(options, TextMember(object, "net"), TextMember(object, "path"),
                                            TextMember(object, "host"), TextMember(object, "path")));
  if (const Json* complete = Member(object, "wren-options")) {
    if (!complete->is_object()) return base::Fail(LinkError("VMess 完整协议参数格式无效"));
    options = *complete;
  }
  return NodeWithOptions(std::move(node), options);
}

base::Result<Node> ParseNodeURL(std::string_view text) {
  const auto separator = text.find("://");
  const std::string scheme = base::ToLower(text.substr(0, separator));
  const std::string_view rest = separator == std::string_view::npos ? std::string_view() : text.substr(separator + 3);
  const bool has_at = rest.find('@') != std::string_view::npos;
  if (scheme == "wrenproxy") return ReadInternalURL(rest);
  if (scheme == "vmess" && !has_at) return ReadVMessBase64(rest);
  const bool shadowsocks = scheme == "ss" || scheme == "shadowsocks";
  std::string rewritten;
  if (shadowsocks && !has_at) {
    WRENMOOR_ASSIGN_OR_RETURN(rewritten, RewriteWholeBase64(rest));
    text = rewritten;
  }
  auto url = ParseURL(text);
  if (!url || url->Hostname().empty()) return base::Fail(LinkError("节点链接格式无效"));
  if (shadowsocks) return ReadSIP002(*url);

  std::string protocol = scheme == "hy2" ? "hysteria2" : scheme == "socks" ? "socks5" : scheme;
  const bool plain = IsOneOf(protocol, {"http", "https", "ssh"}) || protocol.starts_with("socks");
  if (plain && !url->path.empty()) return base::Fail(LinkError("HTTP/SOCKS 代理链接不能包含路径"));
  const std::string port_text = url->Port();
  Node node{url->fragment,
            protocol,
            url->Hostname(),
            Decimal(port_text).value_or(DefaultPort(protocol, port_text)),
            "",
            "",
            ""};
  if (url->user) {
    node.Username = url->user->username;
    node.Password = url->user->password;
    if (protocol.starts_with("socks") && !url->user->password_set) SplitBase64Credentials(node);
    if (IsOneOf(protocol, {"trojan", "hysteria2", "anytls", "snell", "shadowtls"})) {
      node.Password = url->user->password_set ? node.Username + ":" + node.Password : node.Username;
      node.Username.clear();
    }
    const bool http_or_socks = protocol == "http" || protocol == "https" || protocol.starts_with("socks");
    if (http_or_socks && !node.Password.empty() && node.Username.empty()) {
      return base::Fail(LinkError("代理链接的认证用户名不能为空"));
    }
    if (protocol == "socks4" && !node.Password.empty()) return base::Fail(LinkError("SOCKS4 链接不支持密码"));
  }
  const QueryValues query = url->Query();
  Json options = Json::object();
  if (protocol == "ssh") {
    ReadSSHQuery(query, options);
    if (node.Username.empty()) node.Username = "root";
  } else {
    WRENMOOR_RETURN_IF_ERROR(ReadCommonQuery(protocol, query, options));
  }
  return NodeWithURIOptions(std::move(node), options, query);
}

}  // namespace wrenmoor::proxy
