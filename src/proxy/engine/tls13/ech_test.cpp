#include "proxy/engine/tls13/ech.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/base64.h"
#include "base/big_endian.h"
#include "base/sprintf.h"
#include "proxy/engine/testing/ech_server.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/tls13/wire.h"

namespace wrenmoor::proxy::engine::tls13 {
namespace {

namespace t = engine::testing;
using Clock = std::chrono::steady_clock;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string U16(std::uint16_t v) {
  std::string out;
  base::PutUint16(out, v);
  return out;
}

// One ECHConfig of the given version, KEM, suite and extensions.
std::string Config(std::uint16_t version, std::uint16_t kem, std::uint16_t kdf, std::uint16_t aead,
                   std::string extensions = "", std::uint8_t id = 7) {
  std::string contents(1, static_cast<char>(id));
  contents += U16(kem) + Prefixed(2, std::string(32, 'k'));
  contents += Prefixed(2, U16(kdf) + U16(aead));
  contents.push_back(32);
  contents += Prefixed(1, "public.test") + Prefixed(2, extensions);
  return U16(version) + Prefixed(2, contents);
}

TEST(EchConfigList, TakesTheFirstUsableConfiguration) {
  std::string usable = Config(0xfe0d, 0x0020, 0x0001, 0x0001);
  struct Case {
    std::string name;
    std::string list;
    std::string error;  // empty: accepted
  } cases[] = {
      {"one usable", Prefixed(2, usable), ""},
      {"an older version first", Prefixed(2, Config(0xfe0a, 0x0020, 1, 1, "", 1) + usable), ""},
      {"a P-256 KEM first", Prefixed(2, Config(0xfe0d, 0x0010, 1, 1, "", 1) + usable), ""},
      {"an unknown mandatory extension first",
       Prefixed(2, Config(0xfe0d, 0x0020, 1, 1, U16(0xfa00) + Prefixed(2, "x"), 1) + usable), ""},
      {"an optional extension", Prefixed(2, Config(0xfe0d, 0x0020, 1, 1, U16(0x0a00) + Prefixed(2, "x"))), ""},
      {"only SHA-384", Prefixed(2, Config(0xfe0d, 0x0020, 0x0002, 0x0001)), "no configuration of the list is usable"},
      {"empty", Prefixed(2, ""), "the configuration list is empty"},
      {"cut short", Prefixed(2, usable).substr(0, 20), "malformed configuration list"},
      {"trailing bytes", Prefixed(2, usable) + "x", "malformed configuration list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ParseEchConfigList(c.list);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().message();
      EXPECT_EQ(config->config_id, 7);
      EXPECT_EQ(config->public_name, "public.test");
      EXPECT_EQ(config->public_key, std::string(32, 'k'));
      EXPECT_EQ(config->raw.substr(0, 2), U16(0xfe0d));
    } else {
      ASSERT_FALSE(config);
      EXPECT_NE(config.error().message().find(c.error), std::string::npos) << config.error().message();
    }
  }
}

TEST(EchConfigList, OptionTextIsPemOrBase64) {
  std::string list = Prefixed(2, Config(0xfe0d, 0x0020, 1, 1));
  std::string base64 = base::EncodeBase64(list, base::Base64Alphabet::kStandard, true);
  auto pem = DecodeEchConfigText(
      {"-----BEGIN ECH CONFIGS-----", base64.substr(0, 20), base64.substr(20), "-----END ECH CONFIGS-----"});
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_EQ(*pem, list);
  auto bare = DecodeEchConfigText({base64});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, list);
  EXPECT_FALSE(DecodeEchConfigText({"-----BEGIN ECH CONFIGS-----", base64}));
  EXPECT_FALSE(DecodeEchConfigText({"not base64!"}));
}

// The outer hello names the public name and carries the inner one sealed:
// its payload pads the inner hello to a multiple of 32 bytes.
TEST(EchHello, OuterNamesThePublicNameAndHidesTheInner) {
  auto config = ParseEchConfigList(Prefixed(2, Config(0xfe0d, 0x0020, 1, 1)));
  ASSERT_TRUE(config);
  config->public_key = X25519Key::Generate()->PublicKey();
  HelloParams params;
  params.random.assign(32, 'r');
  params.session_id.assign(32, 's');
  params.server_name = "secret.test";
  params.key_share.assign(32, 'k');
  auto hellos = SealClientHello(HelloShape::kChrome, params, *config);
  ASSERT_TRUE(hellos) << hellos.error().message();
  EXPECT_NE(hellos->outer.find("public.test"), std::string::npos);
  EXPECT_EQ(hellos->outer.find("secret.test"), std::string::npos);
  EXPECT_NE(hellos->inner.find("secret.test"), std::string::npos);
  EXPECT_EQ(hellos->outer.substr(kHelloSessionIdOffset, 32), params.session_id);
  EXPECT_NE(hellos->outer.substr(6, 32), params.random);
  EXPECT_EQ(hellos->inner.substr(6, 32), params.random);
}

// vless over TLS with ECH to our loopback ECH server, v2ray's vless
// inbound behind it.
class EchPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
    std::uint16_t vless_port = t::FreePort();
    std::string error;
    ASSERT_TRUE(t::StartV2ray(
        v2ray_, dir_.path(), vless_port,
        base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"}})", kUuid), &error))
        << error;
    server_ = std::make_unique<t::EchServer>(certs_, "public.test", vless_port);
  }

  std::string Outbound(const std::string& config_pem) {
    return base::Sprintf(
        R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q,)"
        R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q,"ech":{"enabled":true,"config":%q}}}])",
        server_->port(), kUuid, certs_.ca_pem, config_pem);
  }

  t::TempDir dir_;
  t::TestCertificates certs_;
  t::HttpServer web_;
  t::Peer v2ray_;
  std::unique_ptr<t::EchServer> server_;
};

TEST_F(EchPeer, VlessCarriesHttpUnderTheInnerName) {
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(Outbound(server_->ConfigPem()), "vless"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  EXPECT_EQ(server_->accepted(), 1);
  EXPECT_EQ(server_->LastOuterName(), "public.test");
  EXPECT_EQ(server_->LastInnerName(), "localhost");
}

// Without a config, the configurations come from the HTTPS record of
// `query_server_name` (the server name when not given) at each dial.
TEST_F(EchPeer, ConfigurationsComeFromTheHttpsRecord) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string list;
  for (unsigned char c : server_->ConfigList()) list += {kDigits[c >> 4], kDigits[c & 15]};
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", server_->ConfigList().size());
  // priority 1, target ".", alpn "h2", ech
  std::string rdata = std::string("0001") + "00" + "0001" + "0003" + "026832" + "0005" + length + list;
  t::Dnsmasq dns;
  std::string error;
  ASSERT_TRUE(dns.Start({{"test", "127.0.0.1"}}, {}, &error, {"ech.test,65," + rdata, "alias.test,65,000003666f6f00"}))
      << error;
  auto outbound = [&](const std::string& ech) {
    return base::Sprintf(
        R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q,)"
        R"("domain_resolver":{"server":"lab"},)"
        R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q,"ech":{"enabled":true%s}}}])",
        server_->port(), kUuid, certs_.ca_pem, ech);
  };
  std::string servers =
      base::Sprintf(R"([{"type":"udp","tag":"lab","server":"127.0.0.1","server_port":%d}])", dns.port());
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(outbound(R"(,"query_server_name":"ech.test")"), "vless", "[]", servers));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  EXPECT_EQ(server_->accepted(), 1);
  EXPECT_EQ(server_->LastInnerName(), "localhost");
  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {R"(,"query_server_name":"alias.test")", "ech: alias.test has no HTTPS record with an ECH configuration"},
      {R"(,"query_server_name":"none.test")", "ech: none.test has no HTTPS record with an ECH configuration"},
      {"", "ech: localhost has no HTTPS record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    t::TestEngine refused;
    ASSERT_FALSE(refused.Start(outbound(c.query), "vless", "[]", servers));
    auto err = refused.OpenThrough("vless", web_.port());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
  EXPECT_EQ(server_->accepted(), 1);
}

TEST_F(EchPeer, AConfigurationOfAnotherKeyIsRefusedClearly) {
  t::EchServer other(certs_, "public.test", 1);
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(Outbound(other.ConfigPem()), "vless"));
  auto started = Clock::now();
  auto err = engine.OpenThrough("vless", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("ech: tls: the server did not accept the encrypted ClientHello"), std::string::npos)
      << err.message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(server_->rejected(), 1);
  EXPECT_EQ(server_->accepted(), 0);
}

// A HelloRetryRequest for the inner hello: the second hellos carry the key
// of the group asked for and the cookie, the inner one sealed with the first
// one's context; what RFC 8446 forbids is refused.
TEST_F(EchPeer, HelloRetryRequestsApplyToTheInnerHello) {
  using Retry = t::EchServer::Retry;
  struct Case {
    std::string name;
    Retry retry;
    std::string error;  // empty: carried
  } cases[] = {
      {"secp256r1", {kSecp256r1, "", 1}, ""},
      {"secp384r1", {kSecp384r1, "", 1}, ""},
      {"a cookie alone", {0, "a cookie of the server's", 1}, ""},
      {"secp256r1 and a cookie", {kSecp256r1, "biscuit", 1}, ""},
      {"a second one", {kSecp256r1, "", 2}, "ech: tls: the server sent a second HelloRetryRequest"},
      {"the group already offered", {kX25519, "", 1}, "ech: tls: the server asked for a key share it was not offered"},
      {"a group not offered", {0x001e, "", 1}, "ech: tls: the server asked for a key share it was not offered"},
      {"nothing asked for", {0, "", 1}, "ech: tls: the server's HelloRetryRequest asks for nothing"},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRetry(c.retry);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(server_->ConfigPem()), "vless"));
    if (c.error.empty()) {
      EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
      EXPECT_EQ(server_->accepted(), ++accepted);
      EXPECT_EQ(server_->LastInnerName(), "localhost");
    } else {
      auto err = engine.OpenThrough("vless", web_.port());
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(server_->accepted(), accepted);
    }
  }
  EXPECT_EQ(server_->rejected(), 0);
}

// A server that does not take the inner hello but proves itself the public
// name may send retry configurations; the dial tries once more with them on
// a new connection.
TEST_F(EchPeer, RetryConfigurationsAreTakenOnceFromThePublicName) {
  t::EchServer stale(certs_, "public.test", 1);
  t::EchServer untrusted(certs_, "untrusted.test", 1);
  std::string sha384_only = Prefixed(2, Config(0xfe0d, 0x0020, 0x0002, 0x0001));
  struct Case {
    std::string name;
    std::string config_pem;  // the client's
    std::string retry_configs;
    std::optional<t::EchServer::Retry> retry;
    std::string error;  // empty: carried on the second connection
    int rejected;
  } cases[] = {
      {"accepted", stale.ConfigPem(), server_->ConfigList(), std::nullopt, "", 1},
      {"after a HelloRetryRequest", stale.ConfigPem(), server_->ConfigList(), t::EchServer::Retry{kSecp256r1, "c", 1},
       "", 1},
      {"rejected twice", stale.ConfigPem(), stale.ConfigList(), std::nullopt,
       "ech: tls: the server did not accept the encrypted ClientHello", 2},
      {"malformed", stale.ConfigPem(),
       std::string("\x00\x09"
                   "abc",
                   5),
       std::nullopt, "its retry configurations: ech: malformed configuration list", 1},
      {"none usable", stale.ConfigPem(), sha384_only, std::nullopt,
       "its retry configurations: ech: no configuration of the list is usable", 1},
      {"none sent", stale.ConfigPem(), "", std::nullopt,
       "ech: tls: the server did not accept the encrypted ClientHello", 1},
      {"from a public name its certificate is not for", untrusted.ConfigPem(), server_->ConfigList(), std::nullopt,
       "ech: tls: the server's certificate is not trusted", 1},
  };
  int accepted = 0;
  int rejected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRetryConfigs(c.retry_configs);
    server_->SetRetry(c.retry);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound(c.config_pem), "vless"));
    if (c.error.empty()) {
      EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
      ++accepted;
    } else {
      auto err = engine.OpenThrough("vless", web_.port());
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    EXPECT_EQ(server_->accepted(), accepted);
    EXPECT_EQ(server_->rejected(), rejected += c.rejected);
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::tls13
