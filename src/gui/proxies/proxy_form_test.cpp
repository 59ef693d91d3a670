#include "gui/proxies/proxy_form.h"

#include <gtest/gtest.h>

#include "gui/proxies/proxy_protocol_fields.h"
#include "gui/proxies/testing/loop.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::proxies {
namespace {

using testing::P;
using testing::TestLoop;

class Recorder : public ProxyBackend {
 public:
  base::Result<db::Proxy> CreateProxy(db::Proxy p) override {
    created.push_back(p);
    if (fail) return base::Fail(base::Error::New("校验失败"));
    p.ID = "new-id";
    return p;
  }
  base::Error UpdateProxy(db::Proxy p) override {
    updated.push_back(p);
    return {};
  }
  std::vector<db::Proxy> created, updated;
  bool fail = false;
};

class ProxyEditorTest : public ::testing::Test {
 protected:
  ProxyEditorTest() {
    locales::SetLocale("en");
    editor.Reset(nullptr, {}, nullptr);
    editor.proxy.Source = "manual";
  }
  ~ProxyEditorTest() override { loop.Drain(); }
  std::string Json() const { return editor.proxy.ConfigJSON; }
  void Fill(std::string protocol) {
    editor.ChangeProtocol(protocol);
    editor.proxy.Name = "n";
    editor.proxy.Host = "example.com";
  }
  void ExpectFailure(const std::string& message, const std::string& tab, const std::string& field) {
    editor.Submit();
    EXPECT_FALSE(editor.saving);
    EXPECT_EQ(editor.err, message);
    EXPECT_EQ(editor.tab, tab);
    EXPECT_EQ(editor.error_field, field);
    EXPECT_EQ(editor.focus, field);
  }

  Recorder backend;
  TestLoop loop;
  ProxyEditor editor{loop.Env(&backend)};
};

TEST_F(ProxyEditorTest, ANewProxyStartsAsSocks5AndPortsFollowTheProtocol) {
  EXPECT_TRUE(editor.open);
  EXPECT_EQ(editor.proxy.Protocol, "socks5");
  EXPECT_EQ(editor.port, "1080");
  EXPECT_EQ(Json(), "{}");
  EXPECT_EQ(editor.focus, "name");
  struct Step {
    std::string protocol;
    std::string port;
  } defaults[] = {{"http", "8080"}, {"vless", "443"}, {"ssh", "22"}, {"shadowsocks", "8388"}, {"socks5", "1080"}};
  for (const auto& s : defaults) {
    editor.ChangeProtocol(s.protocol);
    EXPECT_EQ(editor.port, s.port) << s.protocol;
  }
  editor.port = "9000";
  for (const char* p : {"http", "vless", "ssh", "wireguard", "socks5"}) {
    editor.ChangeProtocol(p);
    EXPECT_EQ(editor.port, "9000") << p;
  }
  // From a protocol outside the table only a typed "0" moves, to 443.
  editor.proxy.Protocol = "wireguard";
  editor.port = "0";
  editor.ChangeProtocol("trojan");
  EXPECT_EQ(editor.port, "443");
}

TEST_F(ProxyEditorTest, ProtocolSwitchesResetCredentialsOptionsAndDrafts) {
  editor.proxy.Username = "u";
  editor.proxy.Password = "p";
  editor.authenticated = true;
  editor.visible["password"] = true;
  editor.tab = "advanced";
  editor.EditField("connect_timeout", FieldKind::kNumber, "-1");
  EXPECT_TRUE(editor.number_errors["connect_timeout"]);
  editor.ChangeProtocol("ssh");
  EXPECT_EQ(editor.proxy.Username, "root");
  EXPECT_EQ(editor.proxy.Password, "");
  EXPECT_FALSE(editor.authenticated);
  EXPECT_TRUE(editor.number_errors.empty());
  EXPECT_TRUE(editor.drafts.empty());
  EXPECT_TRUE(editor.visible["password"]);
  editor.ChangeProtocol("shadowsocks");
  EXPECT_EQ(Json(), R"({"method":"chacha20-ietf-poly1305"})");
  editor.ChangeProtocol("shadowtls");
  EXPECT_EQ(Json(), R"({"version":3,"shadowsocks":{"method":"chacha20-ietf-poly1305"}})");
  editor.ChangeProtocol("vless");
  EXPECT_EQ(Json(), "{}");
}

TEST_F(ProxyEditorTest, OptionPaths) {
  auto [opts, ok] = ProxyFormOptions("");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(opts.is_object());
  for (const char* bad : {"null", "[]", "{", "3"}) EXPECT_FALSE(ProxyFormOptions(bad).second) << bad;
  auto [o, parsed] = ProxyFormOptions(R"({"a":{"b":[1,"x",true],"n":10,"f":1.5},"s":"t","flag":false})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(ProxyFormText(ProxyFormValue(o, "a.b"), ", "), "1, x, true");
  EXPECT_EQ(ProxyFormText(ProxyFormValue(o, "a.n"), ", "), "10");
  EXPECT_EQ(ProxyFormText(ProxyFormValue(o, "a.f"), ", "), "1.5");
  EXPECT_EQ(ProxyFormText(ProxyFormValue(o, "s"), ", "), "t");
  EXPECT_EQ(ProxyFormText(ProxyFormValue(o, "flag"), ", "), "false");
  EXPECT_EQ(ProxyFormValue(o, "s.deeper"), nullptr);
  EXPECT_EQ(ProxyFormValue(o, "missing"), nullptr);
  EXPECT_EQ(ProxyFormText(nullptr, ", "), "");
  ProxyFormSet(o, "s.x", Options(1));  // a string on the way becomes an object
  EXPECT_EQ(ProxyFormText(ProxyFormValue(o, "s.x"), ""), "1");
  ProxyFormSet(o, "flag", Options(""));
  EXPECT_EQ(ProxyFormValue(o, "flag"), nullptr);
  ProxyFormSet(o, "zero", Options(0));
  EXPECT_NE(ProxyFormValue(o, "zero"), nullptr);
}

TEST_F(ProxyEditorTest, CompanionRules) {
  struct Case {
    std::string protocol;
    std::string before;
    std::string path;
    std::optional<Options> value;
    std::string after;
  } cases[] = {
      {"vless", R"({"tls":{"utls":{"enabled":true,"fingerprint":"chrome"}}})", "tls.utls.fingerprint", Options(""),
       R"({"tls":{"enabled":true}})"},
      {"vless", "{}", "tls.utls.fingerprint", Options("firefox"),
       R"({"tls":{"utls":{"fingerprint":"firefox","enabled":true},"enabled":true}})"},
      {"vless", "{}", "tls.server_name", std::nullopt, R"({"tls":{"enabled":true}})"},
      {"vless", "{}", "tls.ech.query_server_name", Options("a.example"),
       R"({"tls":{"ech":{"query_server_name":"a.example","enabled":true},"enabled":true}})"},
      {"hysteria2", R"({"obfs":{"type":"gecko","password":"x"}})", "obfs.type", Options(""), "{}"},
      {"shadowsocks", R"({"plugin":"obfs-local","plugin_opts":"obfs=http"})", "plugin", std::nullopt, "{}"},
      {"snell", R"({"version":4,"obfs_mode":"http","obfs_host":"h","mode":"x"})", "version", Options(6),
       R"({"version":6,"mode":"x"})"},
      {"snell", R"({"version":6,"mode":"unsafe-raw","obfs_mode":"tls"})", "version", Options(4),
       R"({"version":4,"obfs_mode":"tls"})"},
      {"hysteria2", "{}", "server_ports", Options::array({"20000:30000"}), R"({"server_ports":["20000:30000"]})"},
  };
  for (const auto& c : cases) {
    editor.proxy.Protocol = c.protocol;
    editor.proxy.ConfigJSON = c.before;
    editor.Change(c.path, c.value);
    EXPECT_EQ(Json(), c.after) << c.protocol << " " << c.path;
  }
  // Not an object: nothing is written.
  editor.proxy.ConfigJSON = "[1]";
  editor.Change("tls.enabled", Options(true));
  EXPECT_EQ(Json(), "[1]");
  EXPECT_TRUE(editor.OptionDisabled());
}

TEST_F(ProxyEditorTest, FieldKindsAndSelects) {
  editor.proxy.Protocol = "hysteria2";
  editor.EditField("server_ports", FieldKind::kPorts, "20000-30000, 40000-50000,");
  EXPECT_EQ(Json(), R"({"server_ports":["20000:30000","40000:50000"]})");
  EXPECT_EQ(editor.FieldText("server_ports", FieldKind::kPorts), "20000:30000, 40000:50000");
  editor.EditField("server_ports", FieldKind::kPorts, " , ");
  EXPECT_EQ(Json(), "{}");
  editor.EditField("tls.certificate", FieldKind::kCertificate, "-----BEGIN CERTIFICATE-----\nAAA");
  EXPECT_EQ(Json(), R"({"tls":{"certificate":["-----BEGIN CERTIFICATE-----\nAAA"],"enabled":true}})");
  editor.EditField("tls.certificate", FieldKind::kCertificate, "");
  EXPECT_EQ(Json(), R"({"tls":{"enabled":true}})");
  editor.proxy.ConfigJSON = "{}";
  editor.EditField("transport.headers", FieldKind::kHeaders, R"({"Host":"a"})");
  EXPECT_EQ(Json(), R"({"transport":{"headers":{"Host":"a"}}})");
  editor.EditField("transport.headers", FieldKind::kHeaders, "not json");
  EXPECT_EQ(editor.FieldText("transport.headers", FieldKind::kHeaders), "not json");

  // Number drafts: invalid text keeps the options, clearing removes key and error.
  editor.proxy.ConfigJSON = R"({"up_mbps":10})";
  editor.tab = "protocol";
  editor.EditField("up_mbps", FieldKind::kNumber, "-1");
  EXPECT_EQ(Json(), R"({"up_mbps":10})");
  EXPECT_TRUE(editor.number_errors["up_mbps"]);
  EXPECT_EQ(editor.FieldText("up_mbps", FieldKind::kNumber), "-1");
  for (const char* bad : {"1e400", "NaN", "nan", "inf", "-inf", "abc", "1,5"}) {
    editor.EditField("up_mbps", FieldKind::kNumber, bad);
    EXPECT_TRUE(editor.number_errors["up_mbps"]) << bad;
    EXPECT_EQ(Json(), R"({"up_mbps":10})") << bad;
  }
  editor.EditField("up_mbps", FieldKind::kNumber, "1.5");
  EXPECT_EQ(Json(), R"({"up_mbps":1.5})");
  editor.EditField("up_mbps", FieldKind::kNumber, "2.5");
  EXPECT_EQ(Json(), R"({"up_mbps":2.5})");
  EXPECT_FALSE(editor.number_errors.contains("up_mbps"));
  editor.EditField("up_mbps", FieldKind::kNumber, "");
  EXPECT_EQ(Json(), "{}");

  // Selects: versions as integers, the empty choice removes, the shown value is not rewritten.
  editor.proxy.Protocol = "snell";
  editor.Pick("version", "4", "4");
  EXPECT_EQ(Json(), "{}");
  editor.Pick("version", "6", "4");
  EXPECT_EQ(Json(), R"({"version":6})");
  editor.Pick("mode", "unshaped", "default");
  editor.Pick("mode", "", "unshaped");
  EXPECT_EQ(Json(), R"({"version":6})");
}

TEST_F(ProxyEditorTest, SecurityAndTransportOfVless) {
  editor.ChangeProtocol("vless");
  EXPECT_EQ(editor.SecurityMode(), "none");
  editor.SetSecurity("reality");
  EXPECT_EQ(editor.SecurityMode(), "reality");
  EXPECT_EQ(editor.FingerprintShown(), "chrome");
  editor.Change("flow", Options("xtls-rprx-vision"));
  editor.SetTransport("ws");
  EXPECT_EQ(editor.OptionText("transport.type"), "ws");
  EXPECT_EQ(editor.OptionText("flow"), "");
  editor.Change("flow", Options("xtls-rprx-vision"));
  editor.SetSecurity("none");
  EXPECT_EQ(editor.OptionText("tls.enabled"), "");
  EXPECT_EQ(editor.OptionText("flow"), "");
  EXPECT_EQ(Json(), R"({"transport":{"type":"ws"}})");
  editor.SetTransport("tcp");
  EXPECT_EQ(Json(), "{}");

  // Back from REALITY to TLS the uTLS block stays; a stored fingerprint
  // shows only while uTLS is on.
  editor.SetSecurity("reality");
  editor.SetSecurity("tls");
  EXPECT_EQ(Json(), R"({"tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}}})");
  editor.proxy.ConfigJSON = R"({"tls":{"enabled":true,"utls":{"fingerprint":"firefox"}}})";
  EXPECT_EQ(editor.FingerprintShown(), "");
  editor.SetSecurity("reality");
  EXPECT_EQ(editor.OptionText("tls.utls.fingerprint"), "chrome") << "a disabled fingerprint is not carried over";
  editor.ChangeProtocol("trojan");
  EXPECT_EQ(editor.SecurityMode(), "tls");
}

TEST_F(ProxyEditorTest, PasswordRule) {
  struct Case {
    std::string protocol, options;
    bool want;
  } cases[] = {
      {"snell", "{}", true},
      {"anytls", "{}", true},
      {"trojan", "{}", true},
      {"hysteria2", "{}", true},
      {"ssh", "{}", true},
      {"ssh", R"({"private_key":["-----BEGIN"]})", false},
      {"shadowtls", "{}", true},
      {"shadowtls", R"({"version":1})", false},
      {"shadowtls", R"({"version":2})", true},
      {"shadowsocks", "{}", true},
      {"shadowsocks", R"({"method":"none"})", false},
      {"shadowsocks", R"({"method":5})", true},
      {"vless", "{}", false},
      {"socks5", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFormPassword(c.protocol, ProxyFormOptions(c.options).first), c.want) << c.protocol << c.options;
  }
}

TEST_F(ProxyEditorTest, UpstreamCandidatesAndRoute) {
  db::Proxy missing = P("M");
  missing.SubscriptionMissing = true;
  const std::vector<db::Proxy> all{P("A"),        P("B", "A"),    P("E", "me"), P("me"),    P("L1", "L2"),
                                   P("L2", "L1"), P("G", "gone"), missing,      P("N", "M")};
  auto ids = [](const std::vector<db::Proxy>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.ID);
    return out;
  };
  EXPECT_EQ(ids(ProxyFormCandidates(all, "me")), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ids(ProxyFormCandidates(all, "")), (std::vector<std::string>{"A", "B", "E", "me"}));

  editor.Reset(&all[3], all, nullptr);
  editor.edit = true;
  editor.proxy.UpstreamProxyID = "B";
  EXPECT_EQ(editor.RouteText(), "This device → A → B → me");
  auto choices = editor.UpstreamChoices();
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].label, "None (connect directly to this proxy)");
  EXPECT_EQ(choices[2].label, "B · SOCKS5 · 10.0.0.1:1080");
  // A stored upstream that is no longer a candidate: a disabled choice,
  // the route still follows the chain, and saving fails on the upstream tab.
  editor.proxy.UpstreamProxyID = "E";
  choices = editor.UpstreamChoices();
  EXPECT_EQ(choices.back(), (Choice{"E", "E · Unavailable", true}));
  EXPECT_EQ(editor.RouteText(), "This device → me → E → me");
  ExpectFailure("The upstream proxy is unavailable. Choose another proxy or remove it.", "upstream", "upstream");
  editor.proxy.UpstreamProxyID = "";
  EXPECT_EQ(editor.RouteText(),
            "Connect to this proxy through a saved proxy: this device → upstream proxy → current proxy.");
}

TEST_F(ProxyEditorTest, SubmitFailuresInOrder) {
  Fill("socks5");
  editor.proxy.Name = " ";
  ExpectFailure("Name is required", "basic", "name");
  editor.proxy.Name = std::string(161, 'n');
  ExpectFailure("Complete the required fields before saving.", "basic", "name");
  editor.proxy.Name = std::string(159, 'n') + "é";  // 160 code points
  editor.proxy.Host = " ";
  ExpectFailure("Host is required", "basic", "host");
  editor.proxy.Host = "example.com";
  for (const char* bad : {"0", "65536", " 1080", "", "12a", "-1"}) {
    editor.port = bad;
    ExpectFailure("Port must be 1–65535", "basic", "port");
  }
  editor.port = "65535";
  editor.proxy.ConfigJSON = "[]";
  ExpectFailure("Protocol settings must be a valid JSON object.", "advanced", "raw");
  editor.proxy.ConfigJSON = "{}";
  editor.authenticated = true;
  ExpectFailure("Complete the required fields before saving.", "basic", "username");
  editor.authenticated = false;
  editor.tab = "protocol";
  editor.EditField("udp_over_tcp.version", FieldKind::kNumber, "x");
  editor.tab = "basic";
  ExpectFailure("Complete the required fields before saving.", "protocol", "udp_over_tcp.version");
}

TEST_F(ProxyEditorTest, SubmitProtocolChecks) {
  Fill("trojan");
  ExpectFailure("Complete the required fields before saving.", "basic", "password");
  Fill("shadowtls");
  editor.proxy.Password = "outer";
  editor.proxy.ConfigJSON = "{}";
  ExpectFailure("Complete the required fields before saving.", "protocol", "shadowsocks.password");
  Fill("hysteria2");
  editor.proxy.Password = "p";
  editor.Change("obfs.type", Options("salamander"));
  ExpectFailure("Complete the required fields before saving.", "protocol", "obfs.password");
  Fill("vmess");
  ExpectFailure("Complete the required fields before saving.", "basic", "username");
}

TEST_F(ProxyEditorTest, SavesDropUnusedCredentials) {
  Fill("socks4");
  editor.authenticated = true;
  editor.proxy.Username = "u";
  editor.proxy.Password = "secret";
  editor.proxy.Name = "  padded  ";
  editor.port = "1081";
  std::vector<std::string> saved;
  editor.on_saved = [&](const db::Proxy& p) { saved.push_back(p.ID); };
  editor.Submit();
  EXPECT_TRUE(editor.saving);
  ASSERT_TRUE(loop.RunUntil([&] { return !editor.saving; }));
  ASSERT_EQ(backend.created.size(), 1u);
  EXPECT_EQ(backend.created[0].Name, "padded");
  EXPECT_EQ(backend.created[0].Port, 1081);
  EXPECT_EQ(backend.created[0].Username, "u");
  EXPECT_EQ(backend.created[0].Password, "");
  EXPECT_FALSE(editor.open);
  EXPECT_EQ(saved, (std::vector<std::string>{"new-id"}));
  EXPECT_EQ(loop.toasts.back(), "success: Proxy created");

  // Shadowsocks with method "none" saves without a password; a failing
  // save keeps the dialog open with the error.
  editor.Reset(nullptr, {}, nullptr);
  Fill("shadowsocks");
  editor.Pick("method", "none", "chacha20-ietf-poly1305");
  backend.fail = true;
  editor.Submit();
  ASSERT_TRUE(loop.RunUntil([&] { return !editor.saving; }));
  EXPECT_TRUE(editor.open);
  EXPECT_EQ(editor.err, "校验失败");
  EXPECT_EQ(editor.error_field, "");
  EXPECT_EQ(loop.toasts.back(), "error: 校验失败");
}

TEST_F(ProxyEditorTest, SubscriptionProxiesChangeOnlyTheirUpstream) {
  db::Proxy sub = P("s");
  sub.Source = "subscription";
  sub.Name = "";
  sub.Host = "";
  const std::vector<db::Proxy> all{sub, P("A")};
  editor.Reset(&all[0], all, nullptr);
  editor.edit = true;
  EXPECT_TRUE(editor.Locked());
  editor.Change("tls.enabled", Options(true));
  EXPECT_EQ(Json(), "{}");
  editor.proxy.UpstreamProxyID = "A";
  editor.Submit();
  ASSERT_TRUE(loop.RunUntil([&] { return !editor.saving; }));
  ASSERT_EQ(backend.updated.size(), 1u);
  EXPECT_EQ(backend.updated[0].UpstreamProxyID, "A");
  EXPECT_EQ(loop.toasts.back(), "success: Proxy saved");
}

std::vector<std::string> Paths(const std::vector<OptionSection>& sections) {
  std::vector<std::string> paths;
  for (const auto& s : sections) {
    for (const auto& f : s.fields) paths.push_back(f.path);
  }
  return paths;
}

TEST_F(ProxyEditorTest, FieldsFollowProtocolAndOptions) {
  editor.ChangeProtocol("vless");
  editor.SetSecurity("reality");
  EXPECT_EQ(Paths(ProtocolFields(editor, false)),
            (std::vector<std::string>{"security-mode", "transport", "tls.server_name", "tls.utls.fingerprint",
                                      "tls.reality.public_key", "tls.reality.short_id", "flow"}));
  auto sections = ProtocolFields(editor, false);
  EXPECT_EQ(SelectShown(editor, sections[0].fields[3]), "chrome");
  editor.ChangeProtocol("hysteria2");
  editor.Pick("obfs.type", "gecko", "");
  const auto paths = Paths(ProtocolFields(editor, false));
  for (const char* want : {"obfs.password", "obfs.min_packet_size", "obfs.max_packet_size"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  }
  for (const auto& s : ProtocolFields(editor, false)) {
    for (const auto& f : s.fields) {
      if (f.path == "obfs.password") {
        EXPECT_TRUE(f.label.ends_with(" *")) << f.label;
      }
    }
  }
  editor.ChangeProtocol("snell");
  EXPECT_EQ(Paths(ProtocolFields(editor, false)),
            (std::vector<std::string>{"version", "userkey", "obfs_mode", "reuse"}));
  editor.Pick("version", "6", "4");
  EXPECT_EQ(Paths(ProtocolFields(editor, false)), (std::vector<std::string>{"version", "userkey", "mode", "reuse"}));
  for (const char* basic : {"http", "socks4", "socks5", "socks5h"}) {
    editor.ChangeProtocol(basic);
    EXPECT_TRUE(ProtocolFields(editor, false).empty()) << basic;
    EXPECT_FALSE(editor.HasProtocolTab()) << basic;
  }
  editor.ChangeProtocol("shadowsocks");
  editor.Pick("plugin", "obfs-local", "");
  auto advanced = ProtocolFields(editor, true);
  const OptionSpec* opts = nullptr;
  for (const auto& f : advanced.back().fields) {
    if (f.path == "plugin_opts") opts = &f;
  }
  ASSERT_NE(opts, nullptr);
  EXPECT_TRUE(opts->placeholder.starts_with("obfs=http;obfs-host="));
  // A stored value outside the choices is still what the select shows.
  editor.Change("network", Options("sctp"));
  for (const auto& f : ProtocolFields(editor, true).back().fields) {
    if (f.path == "network") {
      EXPECT_EQ(SelectShown(editor, f), "sctp");
    }
  }
}

}  // namespace
}  // namespace wrenmoor::gui::proxies
