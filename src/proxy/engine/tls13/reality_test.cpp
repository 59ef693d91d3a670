#include "proxy/engine/tls13/reality.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "base/sprintf.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/reality_server.h"
#include "proxy/engine/tls13/hello.h"
#include "proxy/engine/tls13/keys.h"
#include "proxy/engine/tls13/wire.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

namespace t = engine::testing;
using Clock = std::chrono::steady_clock;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(RealityOptions, PublicKeyAndShortIdAreChecked) {
  std::string key_text = t::RealityServer::PublicKeyText(std::string(32, '\x07'));
  struct Case {
    std::string public_key;
    std::string short_id;
    std::string error;  // empty: accepted
  } cases[] = {
      {key_text, "", ""},
      {key_text, "0123456789abcdef", ""},
      {key_text, "A1", ""},
      {key_text + "=", "", "unpadded URL-safe Base64"},
      {key_text.substr(0, 40), "", "not 32 bytes"},
      {"", "", "not 32 bytes"},
      {key_text, "abc", "even number"},
      {key_text, "0123456789abcdef01", "at most 16"},
      {key_text, "zz", "not hexadecimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key + " " + c.short_id);
    auto parsed = ParseRealityOptions(c.public_key, c.short_id);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->public_key.size(), 32u);
      EXPECT_EQ(parsed->short_id.size(), 8u);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message().find(c.error.substr(0, 12)), std::string::npos) << parsed.error().message();
    }
  }
  auto parsed = ParseRealityOptions(key_text, "a1b2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->short_id, std::string("\xa1\xb2\0\0\0\0\0\0", 8));
  std::string id = RealitySessionId(*parsed, 0x01020304);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.substr(3, 5), std::string("\0\x01\x02\x03\x04", 5));
  EXPECT_EQ(id.substr(8), parsed->short_id);
}

struct HelloFields {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> share_groups;
  std::vector<std::uint16_t> groups;
  std::string server_name;
};

HelloFields Fields(std::string_view message) {
  HelloFields out;
  Cursor c(message.substr(4));
  c.Take(2 + 32);
  c.Block(1);
  Cursor suites(c.Block(2));
  while (suites.ok() && !suites.empty()) out.suites.push_back(static_cast<std::uint16_t>(suites.Number(2)));
  c.Block(1);
  Cursor extensions(c.Block(2));
  while (extensions.ok() && !extensions.empty()) {
    auto type = static_cast<std::uint16_t>(extensions.Number(2));
    Cursor body(extensions.Block(2));
    out.extensions.push_back(type);
    if (type == 0x0033) {
      Cursor shares(body.Block(2));
      while (shares.ok() && !shares.empty()) {
        out.share_groups.push_back(static_cast<std::uint16_t>(shares.Number(2)));
        shares.Block(2);
      }
    }
    if (type == 0x000a) {
      Cursor groups(body.Block(2));
      while (groups.ok() && !groups.empty()) out.groups.push_back(static_cast<std::uint16_t>(groups.Number(2)));
    }
    if (type == 0x0000) {
      Cursor list(body.Block(2));
      list.Take(1);
      out.server_name = std::string(list.Block(2));
    }
  }
  EXPECT_TRUE(c.ok() && extensions.ok() && c.empty());
  return out;
}

HelloParams ExampleParams() {
  HelloParams params;
  params.random.assign(32, 'r');
  params.session_id.assign(32, 's');
  params.server_name = "www.example.com";
  params.key_share.assign(32, 'k');
  return params;
}

TEST(ChromeHello, HasChromesSuitesExtensionsAndGreaseInAShuffledOrder) {
  HelloParams params = ExampleParams();
  std::set<std::vector<std::uint16_t>> orders;
  for (int i = 0; i < 8; ++i) {
    std::string hello = BuildClientHello(HelloShape::kChrome, params);
    EXPECT_EQ(hello.substr(kHelloSessionIdOffset, 32), params.session_id);
    auto fields = Fields(hello);
    ASSERT_EQ(fields.suites.size(), 16u);
    EXPECT_TRUE(IsGrease(fields.suites[0]));
    EXPECT_EQ(std::vector<std::uint16_t>(fields.suites.begin() + 1, fields.suites.begin() + 4),
              (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
    ASSERT_GE(fields.extensions.size(), 18u);
    EXPECT_TRUE(IsGrease(fields.extensions.front()));
    EXPECT_TRUE(IsGrease(fields.extensions.back()));
    EXPECT_NE(fields.extensions.front(), fields.extensions.back());
    std::vector<std::uint16_t> middle(fields.extensions.begin() + 1, fields.extensions.end() - 1);
    EXPECT_EQ(std::set<std::uint16_t>(middle.begin(), middle.end()),
              (std::set<std::uint16_t>{0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d, 0x0012,
                                       0x0033, 0x002d, 0x002b, 0x001b, 0x44cd, 0xca34, kEncryptedClientHello}));
    EXPECT_EQ(fields.groups.size(), 5u);
    EXPECT_TRUE(IsGrease(fields.groups[0]));
    EXPECT_EQ(std::vector<std::uint16_t>(fields.groups.begin() + 1, fields.groups.end()),
              (std::vector<std::uint16_t>{kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1}));
    ASSERT_EQ(fields.share_groups.size(), 2u);
    EXPECT_TRUE(IsGrease(fields.share_groups[0]));
    EXPECT_EQ(fields.share_groups[1], kX25519);
    EXPECT_EQ(fields.server_name, "www.example.com");
    orders.insert(middle);
  }
  EXPECT_GT(orders.size(), 1u);
}

// The hello after a HelloRetryRequest (RFC 8446 4.1.4) is the first with
// its key share replaced and a cookie added: the other extensions keep
// their order and bodies, and Chrome's closing GREASE extension stays last.
TEST(SecondHello, ChangesOnlyTheKeyShareAndTheCookie) {
  HelloParams params = ExampleParams();
  for (auto shape : {HelloShape::kChrome, HelloShape::kMinimal}) {
    SCOPED_TRACE(shape == HelloShape::kChrome ? "chrome" : "minimal");
    std::string first = BuildClientHello(shape, params);
    auto key = KeyShare::Generate(kSecp256r1);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->PublicKey().size(), 65u);
    EXPECT_EQ(key->PublicKey()[0], '\x04');
    std::string second = WithExtension(first, kKeyShareExtension, KeyShareBody(kSecp256r1, key->PublicKey()));
    second = WithExtension(second, kCookieExtension, Prefixed(2, "a cookie"));
    auto before = Fields(first);
    auto after = Fields(second);
    auto expected = before.extensions;
    expected.insert(shape == HelloShape::kChrome ? expected.end() - 1 : expected.end(), kCookieExtension);
    EXPECT_EQ(after.extensions, expected);
    EXPECT_EQ(after.share_groups, std::vector<std::uint16_t>{kSecp256r1});
    EXPECT_EQ(second.substr(4, kHelloSessionIdOffset + 32 - 4), first.substr(4, kHelloSessionIdOffset + 32 - 4));
    for (auto type : before.extensions) {
      if (type == kKeyShareExtension) continue;
      std::size_t at = ExtensionBodyAt(first, type);
      std::size_t length = base::Uint16At(first, at - 2);
      EXPECT_EQ(second.substr(ExtensionBodyAt(second, type), length), first.substr(at, length)) << type;
    }
  }
}

// vless over REALITY end to end: our engine, the loopback REALITY server,
// v2ray's vless inbound behind it and a web server; a client with another
// key, or a short id the server doesn't know, is relayed to the real TLS
// server (stunnel with the test certificate) and refused clearly.
class RealityPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
    std::string error;
    ASSERT_TRUE(t::StartStunnel(stunnel_, dir_.path(), web_.port(), certs_, tls_port_, &error)) << error;
    vless_port_ = t::FreePort();
    ASSERT_TRUE(t::StartV2ray(
        v2ray_, dir_.path(), vless_port_,
        base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"}})", kUuid), &error))
        << error;
    server_ = std::make_unique<t::RealityServer>(t::RealityServer::Options{
        private_key_, {std::string("\x5e\xed\0\0\0\0\0\0", 8)}, "localhost", vless_port_, tls_port_});
  }

  // `layers`: members after `tls` (a transport).
  std::string Outbound(const std::string& public_key, const std::string& short_id, std::uint16_t port = 0,
                       const std::string& layers = "") {
    return base::Sprintf(R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q,)"
                         R"("tls":{"enabled":true,"server_name":"localhost","reality":{"enabled":true,"public_key":%q,)"
                         R"("short_id":%q}}%s}])",
                         port ? port : server_->port(), kUuid, public_key, short_id, layers);
  }

  std::string private_key_ = std::string(
      "\x20\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f"
      "\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x3a\x3b\x3c\x3d\x3e\x3f",
      32);
  t::TempDir dir_;
  t::TestCertificates certs_;
  t::HttpServer web_;
  t::Peer stunnel_;
  t::Peer v2ray_;
  std::uint16_t tls_port_ = 0;
  std::uint16_t vless_port_ = 0;
  std::unique_ptr<t::RealityServer> server_;
};

TEST_F(RealityPeer, VlessCarriesHttp) {
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(Outbound(t::RealityServer::PublicKeyText(private_key_), "5eed"), "vless"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  // A megabyte crosses many records.
  auto big = t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(),
                            "GET /size/1000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(big.find(std::string(1000000, 'x')), std::string::npos) << big.size();
  EXPECT_EQ(server_->authenticated(), 2);
  EXPECT_EQ(server_->relayed(), 0);
}

// REALITY under the hello of every browser of ours.
TEST_F(RealityPeer, EveryBrowsersHelloCarries) {
  for (std::string_view name : {"firefox", "edge", "safari", "ios", "qq", "randomized"}) {
    SCOPED_TRACE(name);
    std::string outbound = Outbound(t::RealityServer::PublicKeyText(private_key_), "5eed");
    outbound.replace(outbound.find(R"("reality")"), 0,
                     base::Sprintf(R"("utls":{"enabled":true,"fingerprint":%q},)", name));
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(outbound, "vless"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  }
  EXPECT_EQ(server_->authenticated(), 6);
}

// A transport runs over the REALITY stream as over OpenSSL's.
TEST_F(RealityPeer, VlessOverWebsocketCarriesHttp) {
  std::uint16_t ws_port = t::FreePort();
  t::Peer v2ray_ws;
  std::string error;
  ASSERT_TRUE(t::StartV2ray(v2ray_ws, dir_.path(), ws_port,
                            base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],)"
                                          R"("decryption":"none"},%s})",
                                          kUuid, t::V2rayStreamSettings("ws", false, certs_)),
                            &error))
      << error;
  t::RealityServer ws_server(t::RealityServer::Options{
      private_key_, {std::string("\x5e\xed\0\0\0\0\0\0", 8)}, "localhost", ws_port, tls_port_});
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(Outbound(t::RealityServer::PublicKeyText(private_key_), "5eed", ws_server.port(),
                                     t::EngineLayers("ws", false, certs_)),
                            "vless"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  EXPECT_EQ(ws_server.authenticated(), 1);
}

TEST_F(RealityPeer, AnotherKeyOrShortIdIsRelayedToTheRealServerAndFailsClearly) {
  struct Case {
    std::string public_key;
    std::string short_id;
  } cases[] = {
      {t::RealityServer::PublicKeyText(std::string(32, '\x01')), "5eed"},
      {t::RealityServer::PublicKeyText(private_key_), "0bad"},
  };
  int relayed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.short_id);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(c.public_key, c.short_id), "vless"));
    auto started = Clock::now();
    auto err = engine.OpenThrough("vless", web_.port());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("reality: the server's certificate is not signed with the key exchange"),
              std::string::npos)
        << err.message();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(server_->relayed(), ++relayed);
  }
  EXPECT_EQ(server_->authenticated(), 0);
}

// OpenSSL's own server without X25519 asks for the key of another group;
// the client gets as far as its certificate (sent under the keys of the
// second hello's transcript), which is no REALITY one.
TEST_F(RealityPeer, ARealServerWithoutX25519GetsItsGroupAfterARetry) {
  for (std::string group : {"P-256", "P-384"}) {
    SCOPED_TRACE(group);
    std::uint16_t port = t::FreePort();
    t::Peer s_server;
    std::string error;
    ASSERT_TRUE(s_server.Start(
        {"openssl", "s_server", "-accept", base::Sprintf("127.0.0.1:%d", port), "-cert", certs_.cert_file.string(),
         "-key", certs_.key_file.string(), "-tls1_3", "-groups", group, "-quiet"},
        port, &error))
        << error;
    t::RealityServer relay(t::RealityServer::Options{
        private_key_, {std::string("\x5e\xed\0\0\0\0\0\0", 8)}, "localhost", vless_port_, port});
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(t::RealityServer::PublicKeyText(std::string(32, '\x01')), "5eed", relay.port()),
                              "vless"));
    auto err = engine.OpenThrough("vless", web_.port());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("reality: the server's certificate is not signed with the key exchange"),
              std::string::npos)
        << err.message();
    EXPECT_EQ(relay.relayed(), 1);
  }
}

TEST(RealityAndEch, RefusedOptions) {
  std::string key = t::RealityServer::PublicKeyText(std::string(32, '\x07'));
  struct Case {
    std::string outbound;
    std::string error;
  } cases[] = {
      {base::Sprintf(R"("type":"vless","uuid":%q,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"x"}})",
                     kUuid),
       "tls.reality: public_key \"x\" is not 32 bytes"},
      {base::Sprintf(R"("type":"vless","uuid":%q,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":%q,)"
                     R"("short_id":"xyz"}})",
                     kUuid, key),
       "short_id \"xyz\""},
      {base::Sprintf(R"("type":"vless","uuid":%q,"tls":{"enabled":true,"utls":{"enabled":true,)"
                     R"("fingerprint":"android"},"reality":{"enabled":true,"public_key":%q}})",
                     kUuid, key),
       "the fingerprint \"android\" with tls.reality is not available"},
      {base::Sprintf(R"("type":"vless","uuid":%q,"tls":{"enabled":true,"utls":{"enabled":true,)"
                     R"("fingerprint":"firefox"},"ech":{"enabled":true,"config":"AAA="}})",
                     kUuid),
       "the fingerprint \"firefox\" with tls.ech is not available"},
      {base::Sprintf(R"("type":"trojan","password":"pw","tls":{"enabled":true,"max_version":"1.2",)"
                     R"("reality":{"enabled":true,"public_key":%q}})",
                     key),
       "tls.reality below TLS 1.3 is not available"},
      {base::Sprintf(R"("type":"vless","uuid":%q,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":%q,)"
                     R"("spider":"/"}})",
                     kUuid, key),
       "unknown member \"spider\""},
      {base::Sprintf(R"("type":"vless","uuid":%q,"tls":{"enabled":true,"ech":{"enabled":true,"config":"AAA="}})",
                     kUuid),
       "tls.ech.config: ech: the configuration list is empty"},
      {base::Sprintf(R"("type":"vless","uuid":%q,"tls":{"enabled":true,"ech":{"enabled":true,"config":"AAA="},)"
                     R"("reality":{"enabled":true}})",
                     kUuid),
       "tls.ech with tls.reality is not available"},
      {R"("type":"shadowtls","password":"pw","version":3,"tls":{"enabled":true,"ech":{"enabled":true,)"
       R"("config":"AAA="}})",
       "tls.ech is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    t::TestEngine engine;
    auto err = engine.Start(R"([{"tag":"r","server":"127.0.0.1","server_port":1,)" + c.outbound + "}]", "r");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
  // Disabled, or with TLS off, the member is only read.
  for (std::string tls : {R"("enabled":true,"reality":{"enabled":false,"public_key":"x"})",
                          R"("enabled":false,"reality":{"enabled":true,"public_key":"x"})"}) {
    t::TestEngine engine;
    EXPECT_FALSE(engine.Start(base::Sprintf(R"([{"type":"vless","tag":"r","server":"127.0.0.1","server_port":1,)"
                                            R"("uuid":%q,"tls":{%s}}])",
                                            kUuid, tls),
                              "r"));
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::tls13
