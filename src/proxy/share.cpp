// Writing nodes as share links.
#include "base/base64.h"
#include "base/sprintf.h"
#include "proxy/link_readers.h"
#include "proxy/links.h"

namespace wrenmoor::proxy {
namespace {

std::string Base64URL(std::string_view bytes) {
  return base::EncodeBase64(bytes, base::Base64Alphabet::kURLSafe, false);
}

// Adds the complete options to the URL's query and writes the URL.
std::string WithCompleteURIOptions(URL url, const Json* options) {
  QueryValues query = url.Query();
  if (options != nullptr && !options->empty()) query["wren-options"] = {Base64URL(jsonutil::Compact(*options))};
  url.raw_query = EncodeQuery(query);
  return url.String();
}

void Set(QueryValues& query, std::string key, std::string value) { query[std::move(key)] = {std::move(value)}; }

// The items of an array, each printed as text, joined with ",".
std::string JoinedItems(const Json& array) {
  std::string out;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += PlainText(&array[i]);
  }
  return out;
}

URL PlainURL(std::string_view protocol, std::string_view host, std::int64_t port, std::string_view username,
             std::string_view password) {
  URL url;
  url.scheme = protocol;
  if (!username.empty()) url.user = URLUserinfo{std::string(username), std::string(password), !password.empty()};
  Node endpoint;
  endpoint.Host = host;
  endpoint.Port = port;
  url.host = NodeEndpoint(endpoint);
  return url;
}

std::string PlainLink(const Node& node, const Json* options) {
  URL built = PlainURL(node.Protocol, node.Host, node.Port, node.Username, node.Password);
  // A host that URL syntax refuses cannot be read back; the link keeps it
  // escaped as written.
  auto reread = ParseURL(built.String());
  URL url = reread ? std::move(*reread) : std::move(built);
  url.SetFragment(node.Name);
  return WithCompleteURIOptions(std::move(url), options);
}

void AddTransportKeys(QueryValues& query, const Json& options) {
  const Json* transport = Member(options, "transport");
  const std::string_view type = transport != nullptr ? TextMember(*transport, "type") : std::string_view();
  Set(query, "type", type.empty() ? "tcp" : std::string(type));
  if (type.empty()) return;
  if (auto path = TextMember(*transport, "path"); !path.empty()) Set(query, "path", std::string(path));
  if (auto name = TextMember(*transport, "service_name"); !name.empty()) Set(query, "serviceName", std::string(name));
  const Json* headers = Member(*transport, "headers");
  const Json* hosts = Member(*transport, "host");
  if (auto host = headers != nullptr ? TextMember(*headers, "Host") : std::string_view(); !host.empty()) {
    Set(query, "host", std::string(host));
  } else if (auto text = TextMember(*transport, "host"); !text.empty()) {
    Set(query, "host", std::string(text));
  } else if (hosts != nullptr && hosts->is_array() && !hosts->empty()) {
    Set(query, "host", PlainText(&(*hosts)[0]));
  }
}

void AddTLSKeys(QueryValues& query, const Json& options) {
  const Json* tls = Member(options, "tls");
  if (tls == nullptr || !BoolMemberIs(*tls, "enabled", true)) return;
  Set(query, "security", "tls");
  if (auto sni = TextMember(*tls, "server_name"); !sni.empty()) Set(query, "sni", std::string(sni));
  if (BoolMemberIs(*tls, "insecure", true)) Set(query, "insecure", "1");
  if (const Json* alpn = Member(*tls, "alpn"); alpn != nullptr && alpn->is_array()) {
    Set(query, "alpn", JoinedItems(*alpn));
  }
  if (const Json* utls = Member(*tls, "utls"); utls != nullptr && utls->is_object()) {
    Set(query, "fp", std::string(TextMember(*utls, "fingerprint")));
  }
  if (const Json* reality = Member(*tls, "reality"); reality != nullptr && BoolMemberIs(*reality, "enabled", true)) {
    Set(query, "security", "reality");
    Set(query, "pbk", std::string(TextMember(*reality, "public_key")));
    Set(query, "sid", std::string(TextMember(*reality, "short_id")));
  }
  if (const Json* ech = Member(*tls, "ech"); ech != nullptr && ech->is_object()) {
    Set(query, "ech", std::string(TextMember(*ech, "query_server_name")));
  }
}

std::string CommonLink(const Node& node, const Json& options, const Json* complete) {
  URL url;
  url.scheme = node.Protocol;
  url.host = NodeEndpoint(node);
  url.SetFragment(node.Name);
  url.user = URLUserinfo{node.Protocol == "vless" ? node.Username : node.Password, "", false};
  QueryValues query;
  AddTransportKeys(query, options);
  AddTLSKeys(query, options);
  if (auto flow = TextMember(options, "flow"); !flow.empty()) Set(query, "flow", std::string(flow));
  if (const Json* ports = Member(options, "server_ports"); ports != nullptr && ports->is_array()) {
    Set(query, "mport", JoinedItems(*ports));
  }
  if (const Json* obfs = Member(options, "obfs"); obfs != nullptr && obfs->is_object()) {
    Set(query, "obfs", std::string(TextMember(*obfs, "type")));
    Set(query, "obfs-password", std::string(TextMember(*obfs, "password")));
  }
  if (node.Protocol == "anytls") {
    for (const char* key :
         {"idle_session_check_interval", "idle_session_timeout", "min_idle_session", "client_metadata"}) {
      if (const Json* value = Member(options, key)) Set(query, key, PlainText(value));
    }
  }
  if (node.Protocol == "snell") {
    if (const Json* version = Member(options, "version")) Set(query, "version", PlainText(version));
    for (const char* key : {"userkey", "obfs_mode", "obfs_host", "mode"}) {
      if (auto value = TextMember(options, key); !value.empty()) Set(query, key, std::string(value));
    }
    if (BoolMemberIs(options, "reuse", true)) Set(query, "reuse", "1");
  }
  url.raw_query = EncodeQuery(query);
  return WithCompleteURIOptions(std::move(url), complete);
}

std::string ShadowsocksLink(const Node& node, const Json& options, const Json* complete) {
  std::string method, password;
  QueryValues query;
  if (node.Protocol == "shadowtls") {
    const Json* inner = Member(options, "shadowsocks");
    if (inner != nullptr) {
      method = TextMember(*inner, "method");
      password = TextMember(*inner, "password");
    }
    std::int64_t version = IntegerField(options, "version");
    if (version == 0) version = 3;
    const Json* tls = Member(options, "tls");
    const std::string_view sni = tls != nullptr ? TextMember(*tls, "server_name") : std::string_view();
    Set(query, "plugin",
        base::Sprintf("shadow-tls;version=%d;host=%s;password=%s", version, EscapePluginValue(sni),
                      EscapePluginValue(node.Password)));
  } else {
    method = TextMember(options, "method");
    password = node.Password;
    if (auto plugin = TextMember(options, "plugin"); !plugin.empty()) {
      Set(query, "plugin", std::string(plugin) + ";" + std::string(TextMember(options, "plugin_opts")));
    }
  }
  URL url;
  url.scheme = "ss";
  url.host = NodeEndpoint(node);
  url.SetFragment(node.Name);
  if (method.starts_with("2022-")) {
    url.user = URLUserinfo{method, password, true};
  } else {
    url.user = URLUserinfo{Base64URL(method + ":" + password), "", false};
  }
  url.raw_query = EncodeQuery(query);
  return WithCompleteURIOptions(std::move(url), complete);
}

std::string VMessLink(const Node& node, const Json& options, const Json* complete) {
  const Json* transport = Member(options, "transport");
  const Json* headers = transport != nullptr ? Member(*transport, "headers") : nullptr;
  const Json* tls = Member(options, "tls");
  const bool tls_on = tls != nullptr && BoolMemberIs(*tls, "enabled", true);
  const std::string_view security = TextMember(options, "security");
  const std::string_view network = transport != nullptr ? TextMember(*transport, "type") : std::string_view();
  Json object = {
      {"v", "2"},
      {"ps", node.Name},
      {"add", node.Host},
      {"port", node.Port},
      {"id", node.Username},
      {"aid", IntegerField(options, "alter_id")},
      {"scy", security.empty() ? "auto" : security},
      {"net", network.empty() ? "tcp" : network},
      {"host", headers != nullptr ? TextMember(*headers, "Host") : std::string_view()},
      {"path", transport != nullptr ? TextMember(*transport, "path") : std::string_view()},
      {"tls", tls_on ? "tls" : ""},
      {"wren-options", complete != nullptr ? *complete : Json()},
  };
  if (tls_on) {
    const Json* sni = Member(*tls, "server_name");
    const Json* insecure = Member(*tls, "insecure");
    object["sni"] = sni != nullptr ? *sni : Json();
    object["allowInsecure"] = insecure != nullptr ? *insecure : Json();
    if (const Json* utls = Member(*tls, "utls"); utls != nullptr && utls->is_object()) {
      const Json* fingerprint = Member(*utls, "fingerprint");
      object["fp"] = fingerprint != nullptr ? *fingerprint : Json();
    }
  }
  return "vmess://" + base::EncodeBase64(jsonutil::Compact(object), base::Base64Alphabet::kStandard, true);
}

}  // namespace

std::string FormatLine(std::string_view protocol, std::string_view host, std::int64_t port, std::string_view username,
                       std::string_view password) {
  return PlainURL(protocol, host, port, username, password).String();
}

std::string EscapePluginValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == ';' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string ShareURI(const Node& node) {
  auto parsed = Options(node);
  const Json* complete = parsed ? &*parsed : nullptr;
  static const Json kNoOptions = Json::object();
  const Json& options = complete != nullptr ? *complete : kNoOptions;
  const std::string& p = node.Protocol;
  if (p == "http" || p == "https" || p == "ssh" || p.starts_with("socks")) return PlainLink(node, complete);
  if (p == "vmess") return VMessLink(node, options, complete);
  if (p == "shadowsocks" || p == "shadowtls") return ShadowsocksLink(node, options, complete);
  return CommonLink(node, options, complete);
}

}  // namespace wrenmoor::proxy
