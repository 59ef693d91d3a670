// Proxies made in the editor, saved through the real proxy service and
// tested through real servers on loopback: v2ray (VMess, VLESS over
// WebSocket and TLS), shadowsocks-libev (plain, simple-obfs, v2ray-plugin),
// trojan and openssh-server.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/proxies/proxies.h"
#include "gui/proxies/proxy_form.h"
#include "gui/proxies/testing/loop.h"
#include "locales/current_locale.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "services/probe_testutil.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui::proxies {
namespace {

namespace fs = std::filesystem;
namespace t = proxy::engine::testing;
using proxy::testing::Reply;
using proxy::testing::Request;
using testing::TestLoop;

// Shared secret of both v2ray servers: the same id goes into the server's client list and the
// editor's Username, and the two must match.
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class EditorPeersTest : public ::testing::Test {
 protected:
  // Builds from the bottom up, as each object works on the one before: database, service, backend,
  // then page and editor over the same backend. A fatal failure here skips the test body, but
  // TearDown still runs.
  void SetUp() override {
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), nullptr);
    backend_ = std::make_unique<ProxyBackend>(service_.get());
    page_ = std::make_unique<ProxiesPage>(loop_.Env(backend_.get()));
    editor_ = std::make_unique<ProxyEditor>(loop_.Env(backend_.get()));
    page_->SetEditor(editor_.get());
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
  }
  // Drains the loop first, so late completions still find the page and editor alive. The page goes
  // before the editor it holds a pointer to, and the service before the database it works on.
  void TearDown() override {
    loop_.Drain();
    page_.reset();
    editor_.reset();
    service_.reset();
    // Null when opening the database failed in SetUp.
    if (db_) (void)db_->Close();
  }

  // Opens the editor on a new proxy of `protocol` at 127.0.0.1:port.
  void Start(const std::string& name, const std::string& protocol, std::uint16_t port) {
    page_->Create();
    // Done before the other fields are filled, as a new proxy of a protocol can come with
    // defaults, such as the "root" user name the ssh test finds.
    editor_->ChangeProtocol(protocol);
    editor_->proxy.Name = name;
    editor_->proxy.Host = "127.0.0.1";
    editor_->port = std::to_string(port);
  }
  // Saves the edited proxy and tests it through the library.
  void SaveAndTest() {
    // Key for finding the stored record below, so names must differ within a test; among
    // duplicates the loop would take the last match.
    const std::string name = editor_->proxy.Name;
    editor_->Submit();
    ASSERT_EQ(editor_->err, "") << name;
    // Waits for the page's list as well as the save; waiting for saving alone could search the old
    // list.
    ASSERT_TRUE(loop_.RunUntil([&] { return !editor_->saving && !page_->fetching; })) << name;
    ASSERT_FALSE(editor_->open) << name << ": " << editor_->err;
    const db::Proxy* saved = nullptr;
    for (const auto& p : page_->proxies) {
      if (p.Name == name) saved = &p;
    }
    ASSERT_NE(saved, nullptr) << name;
    const std::string id = saved->ID;
    std::string outcome;
    page_->Test(*saved, [&](bool ok, bool finished, const std::string& text) {
      // Ok and finished gives "ok: ...", while ok without finished gives "ok unfinished: ..." and
      // misses the prefix expected below. The text is never empty after the call, so an empty
      // outcome means "not yet".
      outcome = std::string(ok ? "ok" : "fail") + (finished ? "" : " unfinished") + ": " + text;
    });
    ASSERT_TRUE(loop_.RunUntil([&] { return !outcome.empty(); })) << name;
    EXPECT_TRUE(outcome.starts_with("ok: ")) << name << " " << outcome << " " << saved->ConfigJSON;
    EXPECT_EQ(page_->tests[id].state, "ok") << name;
  }
  // Starts ss-server with the fixed password "s3cret", which the caller must also put in the
  // editor. A failed start is recorded with EXPECT, as gtest's fatal ASSERT macros do not compile
  // in a function that returns a value.
  std::uint16_t StartSsServer(t::Peer& peer, const std::string& method, std::vector<std::string> extra = {}) {
    const std::uint16_t port = t::FreePort();
    std::vector<std::string> argv{"ss-server", "-s",     "127.0.0.1", "-p",  std::to_string(port),
                                  "-k",        "s3cret", "-m",        method};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    EXPECT_TRUE(peer.Start(argv, port, &error)) << error;
    return port;
  }

  base::testing::TempDir dir_;
  services::testing::ProbeServer server_{
      [](const Request&) { return Reply{.body = "fl=1\nip=81.2.69.160\nloc=GB\n"}; }};
  TestLoop loop_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::ProxyService> service_;
  std::unique_ptr<ProxyBackend> backend_;
  std::unique_ptr<ProxiesPage> page_;
  std::unique_ptr<ProxyEditor> editor_;
  t::TestCertificates certs_;
};

TEST_F(EditorPeersTest, V2rayVmessAndVless) {
  t::Peer vmess, vless;
  std::string error;
  const std::uint16_t vmess_port = t::FreePort();
  // %q writes the id with its quotes, so the JSON text has none around it; %s adds the stream
  // settings as a further member of the same object.
  ASSERT_TRUE(t::StartV2ray(vmess, dir_.path(), vmess_port,
                            base::Sprintf(R"({"protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]},%s})",
                                          kUuid, t::V2rayStreamSettings("tcp", false, certs_)),
                            &error))
      << error;
  Start("vmess", "vmess", vmess_port);
  editor_->proxy.Username = kUuid;
  editor_->Pick("security", "aes-128-gcm", "auto");
  ASSERT_NO_FATAL_FAILURE(SaveAndTest());

  const fs::path vless_dir = fs::path(dir_.path()) / "vless";
  fs::create_directories(vless_dir);
  const std::uint16_t vless_port = t::FreePort();
  ASSERT_TRUE(
      t::StartV2ray(vless, vless_dir, vless_port,
                    base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"},%s})",
                                  kUuid, t::V2rayStreamSettings("ws", true, certs_)),
                    &error))
      << error;
  Start("vless", "vless", vless_port);
  editor_->proxy.Username = kUuid;
  editor_->SetSecurity("tls");
  editor_->EditField("tls.server_name", FieldKind::kText, "localhost");
  editor_->SetToggle("tls.insecure", true);
  editor_->SetTransport("ws");
  editor_->EditField("transport.path", FieldKind::kText, "/ws");
  editor_->EditField("transport.headers.Host", FieldKind::kText, "localhost");
  ASSERT_NO_FATAL_FAILURE(SaveAndTest());
}

TEST_F(EditorPeersTest, ShadowsocksPlainObfsAndV2rayPlugin) {
  t::Peer plain, obfs, v2ray;
  Start("ss", "shadowsocks", StartSsServer(plain, "aes-256-gcm"));
  editor_->Pick("method", "aes-256-gcm", "chacha20-ietf-poly1305");
  editor_->proxy.Password = "s3cret";
  ASSERT_NO_FATAL_FAILURE(SaveAndTest());

  // No method is picked this time, so the server's chacha20-ietf-poly1305 also checks what the
  // editor uses by default.
  Start("ss obfs", "shadowsocks",
        StartSsServer(obfs, "chacha20-ietf-poly1305", {"--plugin", "obfs-server", "--plugin-opts", "obfs=http"}));
  editor_->proxy.Password = "s3cret";
  editor_->Pick("plugin", "obfs-local", "");
  editor_->EditField("plugin_opts", FieldKind::kText, "obfs=http;obfs-host=www.example.com");
  ASSERT_NO_FATAL_FAILURE(SaveAndTest());

  Start("ss v2ray", "shadowsocks",
        StartSsServer(v2ray, "aes-128-gcm",
                      {"--plugin", "ss-v2ray-plugin", "--plugin-opts", "server;path=/ws;host=localhost"}));
  editor_->Pick("method", "aes-128-gcm", "chacha20-ietf-poly1305");
  editor_->proxy.Password = "s3cret";
  editor_->Pick("plugin", "v2ray-plugin", "");
  // Path and host repeat the server's options; the extra word "server" belongs to the server side
  // alone, where it sets the plugin's role.
  editor_->EditField("plugin_opts", FieldKind::kText, "path=/ws;host=localhost");
  ASSERT_NO_FATAL_FAILURE(SaveAndTest());
}

TEST_F(EditorPeersTest, TrojanAndSsh) {
  t::Peer trojan, sshd;
  const std::uint16_t trojan_port = t::FreePort();
  const fs::path config = fs::path(dir_.path()) / "trojan.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // trojan reads it. The remote port is a free one with nothing started on it: trojan sends only
  // traffic that is not its own protocol there.
  std::ofstream(config) << base::Sprintf(
      R"({"run_type":"server","local_addr":"127.0.0.1","local_port":%d,"remote_addr":"127.0.0.1",)"
      R"("remote_port":%d,"password":["s3cret"],"log_level":5,"ssl":{"cert":%q,"key":%q}})",
      trojan_port, t::FreePort(), certs_.cert_file.string(), certs_.key_file.string());
  std::string error;
  ASSERT_TRUE(trojan.Start({"trojan", "-c", config.string()}, trojan_port, &error)) << error;
  Start("trojan", "trojan", trojan_port);
  editor_->proxy.Password = "s3cret";
  editor_->EditField("tls.server_name", FieldKind::kText, "localhost");
  editor_->SetToggle("tls.insecure", true);
  ASSERT_NO_FATAL_FAILURE(SaveAndTest());

  const fs::path d = fs::path(dir_.path()) / "ssh";
  fs::create_directories(d);
  // The empty passphrase keeps ssh-keygen from asking for one. This pair identifies the server,
  // the next one the user.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (d / "host").string()).c_str()), 0);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (d / "user").string()).c_str()), 0);
  fs::copy_file(d / "user.pub", d / "authorized_keys");
  fs::permissions(d, fs::perms::owner_all);
  // Run as root, sshd needs its privilege separation directory to exist.
  if (::geteuid() == 0) fs::create_directories("/run/sshd");
  const std::uint16_t ssh_port = t::FreePort();
  // Leaves the public key as the only way in, so a passing test proves that the editor's private
  // key was used. TCP forwarding stays on because proxied connections travel as forwarded
  // channels.
  std::ofstream(d / "sshd_config") << base::Sprintf(
      "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nAuthorizedKeysFile %s\nStrictModes no\n"
      "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel QUIET\n",
      ssh_port, (d / "host").string(), (d / "sshd.pid").string(), (d / "authorized_keys").string());
  // sshd insists on being started by absolute path, and -D keeps it in the foreground as the
  // process Peer started.
  ASSERT_TRUE(sshd.Start({"/usr/sbin/sshd", "-D", "-f", (d / "sshd_config").string()}, ssh_port, &error)) << error;
  Start("ssh", "ssh", ssh_port);
  EXPECT_EQ(editor_->proxy.Username, "root");
  // An sshd without root rights can log in only its own user, so the account running the test is
  // used.
  editor_->proxy.Username = ::getpwuid(::geteuid())->pw_name;
  editor_->EditField("private_key", FieldKind::kTextarea, ReadFile(d / "user"));
  std::string host_key = ReadFile(d / "host.pub");
  editor_->EditField("host_key", FieldKind::kLines, host_key);
  EXPECT_FALSE(editor_->PasswordRequired());
  ASSERT_NO_FATAL_FAILURE(SaveAndTest());
}

}  // namespace
}  // namespace wrenmoor::gui::proxies
