#include "gui/proxies/proxy_protocol_fields.h"

#include <cctype>

#include "locales/catalog.h"
#include "locales/current_locale.h"
#include "locales/messages.h"

namespace wrenmoor::gui::proxies {
namespace {

// A label key: "proxies" + the key with a capital first letter when the
// catalog has it, else the key as written.
std::string Label(std::string_view key) {
  std::string name = "proxies" + std::string(key);
  name[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[7])));
  std::string text = locales::Registered().Format(locales::CurrentLocale(), name);
  return text == name ? std::string(key) : text;
}

std::vector<Choice> Choices(std::initializer_list<std::string_view> values, std::string_view path = "") {
  std::vector<Choice> out;
  for (std::string_view v : values) {
    std::string label(v);
    if (v.empty()) {
      if (path == "network") {
        label = "TCP + UDP";
      } else if (path == "obfs.type" || path == "flow" || path == "plugin") {
        label = locales::ProxiesNone();
      } else {
        label = locales::ProxiesAuto();
      }
    }
    out.push_back({std::string(v), label});
  }
  return out;
}

OptionSpec Spec(std::string label, std::string path, OptionKind kind) {
  OptionSpec s;
  s.label = std::move(label);
  s.path = std::move(path);
  s.kind = kind;
  return s;
}

OptionSpec Field(std::string label, std::string path, FieldKind kind, std::string placeholder = "") {
  OptionSpec s = Spec(std::move(label), std::move(path), OptionKind::kField);
  s.field = kind;
  s.placeholder = std::move(placeholder);
  return s;
}

OptionSpec Select(std::string label, std::string path, std::vector<Choice> choices, std::string def = "") {
  OptionSpec s = Spec(std::move(label), std::move(path), OptionKind::kSelect);
  s.choices = std::move(choices);
  s.default_value = std::move(def);
  return s;
}

OptionSpec Toggle(std::string label, std::string path) {
  return Spec(std::move(label), std::move(path), OptionKind::kToggle);
}

OptionSpec ObjectToggle(std::string label, std::string path, Options object) {
  OptionSpec s = Spec(std::move(label), std::move(path), OptionKind::kObjectToggle);
  s.object = std::move(object);
  return s;
}

std::vector<Choice> CipherChoices() {
  std::vector<Choice> out;
  for (const auto& c : ShadowsocksCiphers()) out.push_back({c, c.empty() ? locales::ProxiesChooseCipher() : c});
  return out;
}

// UDP over TCP at `path`: the toggle and, while on, its version.
void UdpFields(const ProxyEditor& e, std::vector<OptionSpec>& out, const std::string& path) {
  out.push_back(ObjectToggle(Label("udpOverTCP"), path, Options{{"enabled", true}, {"version", 2}}));
  if (e.OptionBool(path + ".enabled")) {
    out.push_back(Select(Label("udpVersion"), path + ".version", Choices({"1", "2"}), "2"));
  }
}

bool IsStream(std::string_view p) { return p == "vless" || p == "vmess" || p == "trojan"; }
bool IsTLS(std::string_view p) {
  return p == "https" || p == "hysteria2" || p == "trojan" || p == "anytls" || p == "shadowtls";
}

}  // namespace

const std::vector<std::string>& ShadowsocksCiphers() {
  static const std::vector<std::string> ciphers = {"",
                                                   "chacha20-ietf-poly1305",
                                                   "aes-128-gcm",
                                                   "aes-256-gcm",
                                                   "aes-192-gcm",
                                                   "xchacha20-ietf-poly1305",
                                                   "2022-blake3-aes-128-gcm",
                                                   "2022-blake3-aes-256-gcm",
                                                   "2022-blake3-chacha20-poly1305",
                                                   "none",
                                                   "aes-128-ctr",
                                                   "aes-192-ctr",
                                                   "aes-256-ctr",
                                                   "aes-128-cfb",
                                                   "aes-192-cfb",
                                                   "aes-256-cfb",
                                                   "rc4-md5",
                                                   "chacha20-ietf",
                                                   "xchacha20"};
  return ciphers;
}

std::string SelectShown(const ProxyEditor& editor, const OptionSpec& spec) {
  if (spec.kind == OptionKind::kSecurity) return editor.SecurityMode();
  if (spec.kind == OptionKind::kTransport) {
    const std::string t = editor.OptionText("transport.type");
    return t.empty() ? "tcp" : t;
  }
  if (spec.path == "tls.utls.fingerprint") return editor.FingerprintShown();
  const std::string text = editor.OptionText(spec.path);
  return text.empty() ? spec.default_value : text;
}

std::vector<OptionSection> ProtocolFields(const ProxyEditor& e, bool advanced) {
  const std::string& p = e.proxy.Protocol;
  const std::string security = e.SecurityMode();
  const std::string transport = e.OptionText("transport.type");
  const bool web = transport == "ws" || transport == "httpupgrade" || transport == "http";
  std::vector<OptionSection> sections;
  if (!advanced) {
    OptionSection own;
    if (p == "ssh") {
      own.title = "SSH";
      own.fields.push_back(Field(locales::ProxyProtocolFieldsPrivateKeyOptional(), "private_key", FieldKind::kTextarea,
                                 "-----BEGIN OPENSSH PRIVATE KEY-----"));
      if (!e.OptionText("private_key").empty()) {
        own.fields.push_back(
            Field(locales::ProxyProtocolFieldsPrivateKeyPassphrase(), "private_key_passphrase", FieldKind::kSecret));
      }
      own.fields.push_back(Field(locales::ProxyProtocolFieldsServerPublicKeysOptionalOnePerLine(), "host_key",
                                 FieldKind::kLines, "ssh-ed25519 AAAA…"));
      own.hint = locales::ProxyProtocolFieldsProvideAPasswordOrPrivateKeyServerPublicKeys();
    } else if (p == "snell") {
      own.title = "Snell";
      std::string version = e.OptionText("version");
      if (version.empty()) version = "4";
      own.fields.push_back(Select(Label("version"), "version", Choices({"4", "6"}), "4"));
      own.fields.push_back(Field(Label("User key"), "userkey", FieldKind::kSecret));
      if (version == "4") {
        own.fields.push_back(Select(Label("obfuscation"), "obfs_mode", Choices({"none", "http", "tls"}), "none"));
        const std::string mode = e.OptionText("obfs_mode");
        if (mode == "http" || mode == "tls") {
          own.fields.push_back(Field(Label("obfsHost"), "obfs_host", FieldKind::kText, "www.example.com"));
        }
      } else {
        own.fields.push_back(
            Select(Label("trafficShaping"), "mode", Choices({"default", "unshaped", "unsafe-raw"}), "default"));
      }
      own.fields.push_back(Toggle(Label("connectionReuse"), "reuse"));
      own.hint = locales::ProxiesSnellHint();
    } else if (p == "shadowtls") {
      own.title = "ShadowTLS";
      own.fields.push_back(Select(Label("version"), "version", Choices({"1", "2", "3"}), "3"));
      own.fields.push_back(Select(Label("innerCipher"), "shadowsocks.method", CipherChoices()));
      if (e.OptionText("shadowsocks.method") != "none") {
        own.fields.push_back(Field(Label("innerPassword") + " *", "shadowsocks.password", FieldKind::kSecret));
      }
      UdpFields(e, own.fields, "shadowsocks.udp_over_tcp");
      own.hint = locales::ProxiesShadowTLSHint();
    } else if (p == "shadowsocks") {
      own.title = "Shadowsocks";
      own.fields.push_back(Select(Label("cipher"), "method", CipherChoices()));
      if (e.OptionText("method").starts_with("2022-")) own.hint = locales::ProxiesSs2022Hint();
    }
    if (!own.title.empty()) sections.push_back(std::move(own));

    if (IsStream(p) || IsTLS(p)) {
      OptionSection tls;
      tls.title = Label("securityAndTransport");
      auto& f = tls.fields;
      if (p == "vless" || p == "vmess") {
        OptionSpec s = Spec(locales::ProxiesSecurity(), "security-mode", OptionKind::kSecurity);
        s.choices = {{"none", locales::ProxiesNoTLS()}, {"tls", locales::LabelTLS()}};
        if (p == "vless") s.choices.push_back({"reality", locales::LabelREALITY()});
        f.push_back(std::move(s));
      }
      if (IsStream(p)) {
        OptionSpec s = Spec(locales::ProxiesTransport(), "transport", OptionKind::kTransport);
        s.choices = {{"tcp", locales::LabelTCP()},
                     {"ws", locales::LabelWebSocket()},
                     {"grpc", locales::LabelGRPC()},
                     {"httpupgrade", locales::LabelHTTPUpgrade()},
                     {"http", locales::LabelHTTP()}};
        f.push_back(std::move(s));
      }
      if (security != "none") {
        f.push_back(Field(Label("serverName"), "tls.server_name", FieldKind::kText, locales::ProxiesUseServerHost()));
        f.push_back(Select(Label("fingerprint"), "tls.utls.fingerprint",
                           Choices({"", "chrome", "firefox", "safari", "edge", "ios", "android", "360", "qq", "random",
                                    "randomized", "chrome_psk", "chrome_pq"})));
      }
      if (security == "reality") {
        f.push_back(Field(Label("publicKey"), "tls.reality.public_key", FieldKind::kText));
        f.push_back(Field(Label("shortID"), "tls.reality.short_id", FieldKind::kText));
      }
      if (security == "tls") f.push_back(Toggle(Label("insecure"), "tls.insecure"));
      if (p == "vless" && security != "none" && transport.empty()) {
        f.push_back(Select(Label("flow"), "flow", Choices({"", "xtls-rprx-vision"}, "flow")));
      }
      if (web) {
        f.push_back(Field(Label("path"), "transport.path", FieldKind::kText, "/"));
        f.push_back(Field(Label("wsHost"), transport == "ws" ? "transport.headers.Host" : "transport.host",
                          FieldKind::kText, "cdn.example.com"));
      }
      if (transport == "grpc") f.push_back(Field(Label("serviceName"), "transport.service_name", FieldKind::kText));
      sections.push_back(std::move(tls));
    }

    OptionSection session;
    if (p == "anytls") {
      session.title = locales::ProxiesSessionSettings();
      session.fields = {Field(Label("idleCheckInterval"), "idle_session_check_interval", FieldKind::kText, "30s"),
                        Field(Label("idleTimeout"), "idle_session_timeout", FieldKind::kText, "30s"),
                        Field(Label("minIdleSessions"), "min_idle_session", FieldKind::kNumber, "0"),
                        Field(Label("clientMetadata"), "client_metadata", FieldKind::kText, locales::ProxiesAuto())};
    } else if (p == "hysteria2") {
      session.title = "Hysteria2";
      auto& f = session.fields;
      f.push_back(Field(Label("portRanges"), "server_ports", FieldKind::kPorts, "20000:30000,40000:50000"));
      if (!e.OptionText("server_ports").empty()) {
        f.push_back(Field(Label("hopInterval"), "hop_interval", FieldKind::kText, "30s"));
        f.push_back(Field(Label("hopIntervalMax"), "hop_interval_max", FieldKind::kText, "60s"));
      }
      const std::string obfs = e.OptionText("obfs.type");
      f.push_back(Select(Label("obfuscation"), "obfs.type", Choices({"", "salamander", "gecko"}, "obfs.type")));
      if (!obfs.empty()) f.push_back(Field(Label("obfsPassword") + " *", "obfs.password", FieldKind::kSecret));
      if (obfs == "gecko") {
        f.push_back(Field(Label("minPacketSize"), "obfs.min_packet_size", FieldKind::kNumber));
        f.push_back(Field(Label("maxPacketSize"), "obfs.max_packet_size", FieldKind::kNumber));
      }
      f.push_back(Field(Label("upMbps"), "up_mbps", FieldKind::kNumber, locales::ProxiesAuto()));
      f.push_back(Field(Label("downMbps"), "down_mbps", FieldKind::kNumber, locales::ProxiesAuto()));
      f.push_back(Select(Label("bbrProfile"), "bbr_profile", Choices({"", "standard", "conservative", "aggressive"})));
    } else if (p == "vmess") {
      session.title = "VMess";
      session.fields = {
          Select(Label("cipher"), "security",
                 Choices({"auto", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero"}), "auto"),
          Field(Label("alterID"), "alter_id", FieldKind::kNumber, "0")};
    }
    if (!session.title.empty()) sections.push_back(std::move(session));
    return sections;
  }

  if (p == "ssh") {
    const std::string list_hint = locales::ProxyProtocolFieldsDefaultSeparateMultipleValuesWithCommas();
    sections.push_back(
        {locales::ProxyProtocolFieldsAdvancedSSHSettings(),
         {Field(locales::ProxyProtocolFieldsClientVersion(), "client_version", FieldKind::kText, "SSH-2.0-OpenSSH_9.9"),
          Field(locales::ProxyProtocolFieldsServerPublicKeyAlgorithms(), "host_key_algorithms", FieldKind::kList,
                list_hint),
          Field(locales::ProxyProtocolFieldsEncryptionAlgorithms(), "cipher", FieldKind::kList, list_hint),
          Field(locales::ProxyProtocolFieldsMACAlgorithms(), "mac", FieldKind::kList, list_hint),
          Field(locales::ProxyProtocolFieldsKeyExchangeAlgorithms(), "kex_algorithm", FieldKind::kList, list_hint)},
         ""});
  }
  OptionSection rest;
  auto& f = rest.fields;
  f.push_back(Field(Label("connectTimeout"), "connect_timeout", FieldKind::kText, "10s"));
  if (IsStream(p) || p == "hysteria2" || p == "shadowsocks" || p == "snell") {
    f.push_back(Select(Label("network"), "network", Choices({"", "tcp", "udp"}, "network")));
  }
  if (p == "vless" || p == "vmess") {
    f.push_back(Select(Label("packetEncoding"), "packet_encoding", Choices({"", "xudp", "packetaddr"})));
  }
  if (p == "vmess") {
    f.push_back(Toggle(Label("globalPadding"), "global_padding"));
    f.push_back(Toggle(Label("authenticatedLength"), "authenticated_length"));
  }
  if (security != "none" && (IsStream(p) || IsTLS(p))) {
    f.push_back(Field("ALPN", "tls.alpn", FieldKind::kList, "h2, http/1.1"));
    if (security != "reality") {
      const auto versions = Choices({"", "1.0", "1.1", "1.2", "1.3"});
      f.push_back(Field(Label("ech"), "tls.ech.query_server_name", FieldKind::kText, "example.com"));
      f.push_back(Select(Label("minTLS"), "tls.min_version", versions));
      f.push_back(Select(Label("maxTLS"), "tls.max_version", versions));
      f.push_back(Toggle(Label("disableSNI"), "tls.disable_sni"));
      f.push_back(
          Field(Label("certificate"), "tls.certificate", FieldKind::kCertificate, "-----BEGIN CERTIFICATE-----"));
    }
  }
  if (web) f.push_back(Field(Label("customHeaders"), "transport.headers", FieldKind::kHeaders, "{}"));
  if (transport == "ws") {
    f.push_back(Field(Label("earlyData"), "transport.max_early_data", FieldKind::kNumber, "0"));
    f.push_back(Field(Label("earlyDataHeader"), "transport.early_data_header_name", FieldKind::kText,
                      "Sec-WebSocket-Protocol"));
  }
  if (transport == "grpc" || transport == "http") {
    f.push_back(Field(Label("transportIdleTimeout"), "transport.idle_timeout", FieldKind::kText, "15s"));
    f.push_back(Field(Label("transportPingTimeout"), "transport.ping_timeout", FieldKind::kText, "15s"));
  }
  if (transport == "grpc") f.push_back(Toggle(Label("permitWithoutStream"), "transport.permit_without_stream"));
  if (p == "shadowsocks") {
    f.push_back(Select(Label("ssPlugin"), "plugin", Choices({"", "obfs-local", "v2ray-plugin"}, "plugin")));
    const std::string plugin = e.OptionText("plugin");
    if (!plugin.empty()) {
      f.push_back(Field(Label("pluginOptions"), "plugin_opts", FieldKind::kText,
                        plugin == "obfs-local" ? "obfs=http;obfs-host=www.example.com"
                                               : "mode=websocket;host=cdn.example.com;path=/;tls"));
    }
  }
  if (p == "shadowsocks" || p == "socks5" || p == "socks5h") UdpFields(e, f, "udp_over_tcp");
  if (IsStream(p) || p == "shadowsocks") {
    f.push_back(ObjectToggle(Label("multiplex"), "multiplex", Options{{"enabled", true}, {"protocol", "h2mux"}}));
    if (e.OptionBool("multiplex.enabled")) {
      f.push_back(Select(Label("muxProtocol"), "multiplex.protocol", Choices({"h2mux", "smux", "yamux"}), "h2mux"));
      f.push_back(
          Field(Label("maxConnections"), "multiplex.max_connections", FieldKind::kNumber, locales::ProxiesAuto()));
      f.push_back(Field(Label("minStreams"), "multiplex.min_streams", FieldKind::kNumber, locales::ProxiesAuto()));
      f.push_back(Field(Label("maxStreams"), "multiplex.max_streams", FieldKind::kNumber, locales::ProxiesAuto()));
      f.push_back(Toggle(Label("padding"), "multiplex.padding"));
    }
  }
  sections.push_back(std::move(rest));
  return sections;
}

}  // namespace wrenmoor::gui::proxies
