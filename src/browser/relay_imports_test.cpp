// Nodes read from the spellings subscriptions and share links use, carried
// by the relay child to the real server of each protocol on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/base64.h"
#include "base/sprintf.h"
#include "browser/testing/relay_child.h"
#include "proxy/clash_yaml.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/links.h"
#include "proxy/node.h"
#include "proxy/subscription_nodes.h"

namespace wrenmoor::browser {
namespace {

namespace peers = proxy::engine::testing;

const std::string kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::string Base64(std::string_view text) { return base::EncodeBase64(text, base::Base64Alphabet::kStandard, true); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The node of a link, or of a Clash entry (one YAML flow mapping).
base::Result<proxy::Node> Import(const std::string& input) {
  if (input.front() != '{') return proxy::ParseNodeURL(input);
  base::Result<proxy::Node> node = base::Fail(base::Error::New("no entry"));
  auto read = proxy::ReadClashProxies("proxies:\n  - " + input + "\n",
                                      [&](std::size_t, const proxy::Json* object, const base::Error&) {
                                        if (object != nullptr) node = proxy::NodeFromClash(*object);
                                      });
  if (!read.ok()) return base::Fail(read);
  return node;
}

// Starts the peer of one family on a free port and returns the spelling
// that names it; "" when the peer did not come up (the reason in `error`).
using Family = std::function<std::string(peers::Peer& peer, const std::filesystem::path& dir, std::string* error)>;

bool SsServer(peers::Peer& peer, std::uint16_t port, std::vector<std::string> plugin, std::string* error) {
  std::vector<std::string> argv = {"ss-server", "-s",          "127.0.0.1", "-p", std::to_string(port), "-k", "s3cret",
                                   "-m",        "aes-128-gcm", "-t",        "5"};
  argv.insert(argv.end(), plugin.begin(), plugin.end());
  return peer.Start(argv, port, error);
}

TEST(RelayImports, EverySpellingCarriesThroughItsPeer) {
  struct Case {
    std::string name;
    Family start;
  };
  const Case cases[] = {
      {"clash shadowsocks with obfs",
       [](peers::Peer& peer, const std::filesystem::path&, std::string* error) -> std::string {
         const std::uint16_t port = peers::FreePort();
         if (!SsServer(peer, port, {"--plugin", "obfs-server", "--plugin-opts", "obfs=http"}, error)) return "";
         return base::Sprintf(
             "{name: o, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: s3cret, plugin: obfs, "
             "plugin-opts: {mode: http, host: cdn.example}}",
             port);
       }},
      {"link shadowsocks with simple-obfs",
       [](peers::Peer& peer, const std::filesystem::path&, std::string* error) -> std::string {
         const std::uint16_t port = peers::FreePort();
         if (!SsServer(peer, port, {"--plugin", "obfs-server", "--plugin-opts", "obfs=tls"}, error)) return "";
         return "ss://" + Base64("aes-128-gcm:s3cret") + "@127.0.0.1:" + std::to_string(port) +
                "/?plugin=simple-obfs%3Bobfs%3Dtls%3Bobfs-host%3Dcdn.example";
       }},
      {"clash shadowsocks with v2ray-plugin",
       [](peers::Peer& peer, const std::filesystem::path&, std::string* error) -> std::string {
         const std::uint16_t port = peers::FreePort();
         if (!SsServer(peer, port,
                       {"--plugin", "ss-v2ray-plugin", "--plugin-opts", "server;path=/ray;host=cdn.example"}, error)) {
           return "";
         }
         return base::Sprintf(
             "{name: v, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: s3cret, "
             "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: cdn.example, path: /ray}}",
             port);
       }},
      {"clash vmess over h2",
       [](peers::Peer& peer, const std::filesystem::path& dir, std::string* error) -> std::string {
         auto certs = peers::MakeTestCertificates(dir);
         if (certs.ca_pem.empty()) {
           *error = "openssl failed";
           return std::string();
         }
         const std::uint16_t port = peers::FreePort();
         const std::string inbound =
             base::Sprintf(R"({"protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]},%s})", kUUID,
                           peers::V2rayStreamSettings("http", true, certs));
         if (!peers::StartV2ray(peer, dir, port, inbound, error)) return std::string();
         return base::Sprintf(
             "{name: h, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, cipher: auto, tls: true, "
             "skip-cert-verify: true, servername: localhost, network: h2, h2-opts: {host: [localhost], path: /h2}}",
             port, kUUID);
       }},
      {"clash ssh with its private key",
       [](peers::Peer& peer, const std::filesystem::path& dir, std::string* error) -> std::string {
         for (const char* name : {"host", "user"}) {
           if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (dir / name).string()).c_str()) != 0) {
             *error = "ssh-keygen failed";
             return std::string();
           }
         }
         std::filesystem::copy_file(dir / "user.pub", dir / "authorized_keys");
         std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
         if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
         const std::uint16_t port = peers::FreePort();
         std::ofstream(dir / "sshd_config") << base::Sprintf(
             "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nAuthorizedKeysFile %s\nStrictModes no\n"
             "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
             "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel QUIET\n",
             port, (dir / "host").string(), (dir / "sshd.pid").string(), (dir / "authorized_keys").string());
         if (!peer.Start({"/usr/sbin/sshd", "-D", "-f", (dir / "sshd_config").string()}, port, error)) {
           return std::string();
         }
         std::string key;
         for (char c : ReadFile(dir / "user")) key += c == '\n' ? std::string("\\n") : std::string(1, c);
         return base::Sprintf("{name: k, type: ssh, server: 127.0.0.1, port: %d, username: %s, private-key: \"%s\"}",
                              port, ::getpwuid(::geteuid())->pw_name, key);
       }},
      {"socks link with Base64 credentials",
       [](peers::Peer& peer, const std::filesystem::path&, std::string* error) -> std::string {
         const std::uint16_t port = peers::FreePort();
         if (!peer.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
                         port, error)) {
           return std::string();
         }
         return "socks://" + Base64("alice:s3cret") + "@127.0.0.1:" + std::to_string(port) + "#m";
       }},
  };
  peers::HttpServer web;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::TempDir dir;
    peers::Peer peer;
    std::string error;
    const std::string spelling = c.start(peer, dir.path(), &error);
    ASSERT_FALSE(spelling.empty()) << error;
    auto node = Import(spelling);
    ASSERT_TRUE(node) << node.error().message();
    testing::RelayChild relay;
    ASSERT_FALSE(relay.Start({proxy::InternalURL(*node)}, std::nullopt));
    EXPECT_TRUE(peers::CarriedBody(peers::Socks5Fetch(relay.proxy_port(), "127.0.0.1", web.port(), peers::kGet100k)));
  }
}

}  // namespace
}  // namespace wrenmoor::browser
