#include "proxy/engine/outbound/server.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "proxy/engine/testing/anytls_server.h"
#include "proxy/engine/testing/ech_server.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/reality_server.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

// REALITY and ECH on the outbounds over a TLS stream that carry no v2ray
// transport: anytls to our loopback AnyTLS server, http to our engine's own
// HTTP proxy, each behind the loopback REALITY and ECH servers.
TEST(OwnHandshake, AnyTlsAndHttpRideOnRealityAndEch) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  t::HttpServer web;
  t::Peer stunnel;
  std::uint16_t tls_port = 0;
  std::string error;
  ASSERT_TRUE(t::StartStunnel(stunnel, dir.path(), web.port(), certs, tls_port, &error)) << error;
  t::AnyTlsServer anytls("s3cret");
  t::TestEngine http_proxy;
  ASSERT_FALSE(http_proxy.Start(R"([{"type":"direct","tag":"direct"}])", "direct"));
  const std::string private_key(32, '\x2a');
  const std::string short_id("\x5e\xed\0\0\0\0\0\0", 8);

  struct Case {
    std::string protocol;
    std::string members;
    std::uint16_t forward_port;
  } protocols[] = {
      {"anytls", R"("type":"anytls","password":"s3cret")", anytls.plain_port()},
      {"http", R"("type":"http")", http_proxy.socks_port()},
  };
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.protocol);
    t::RealityServer reality(t::RealityServer::Options{private_key, {short_id}, "localhost", p.forward_port, tls_port});
    t::EchServer ech(certs, "public.test", p.forward_port);
    struct Layer {
      std::string name;
      std::uint16_t port;
      std::string tls;
      std::function<int()> handshakes;
    } layers[] = {
        {"reality", reality.port(),
         base::Sprintf(R"("reality":{"enabled":true,"public_key":%q,"short_id":"5eed"})",
                       t::RealityServer::PublicKeyText(private_key)),
         [&] { return reality.authenticated(); }},
        {"ech", ech.port(), base::Sprintf(R"("certificate":%q,"ech":{"enabled":true,"config":%q})", certs.ca_pem,
                                          ech.ConfigPem()),
         [&] { return ech.accepted(); }},
    };
    for (const auto& layer : layers) {
      SCOPED_TRACE(layer.name);
      t::TestEngine engine;
      ASSERT_FALSE(engine.Start(
          base::Sprintf(R"([{"tag":"out","server":"127.0.0.1","server_port":%d,%s,)"
                        R"("tls":{"enabled":true,"server_name":"localhost",%s}}])",
                        layer.port, p.members, layer.tls),
          "out"));
      EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
      EXPECT_EQ(layer.handshakes(), 1);
    }
    EXPECT_EQ(reality.relayed(), 0);
    EXPECT_EQ(ech.rejected(), 0);
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
