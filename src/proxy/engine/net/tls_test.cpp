#include "proxy/engine/net/tls.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::net {
namespace {

namespace t = engine::testing;

// stunnel (TLS 1.3) in front of a second engine's mixed inbound, reached by
// the "http" outbound over TLS: a client's half-close crosses the TLS hop,
// the far server's answer still comes back, and stunnel's close_notify
// after it ends the stream.
TEST(TlsStream, HalfCloseCrossesTheTlsHopAndTheAnswerStillComes) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  t::EchoAtEndServer echo;
  t::TestEngine far;
  ASSERT_FALSE(far.Start(R"([{"type":"direct","tag":"direct"}])", "direct"));
  t::Peer stunnel;
  std::uint16_t tls_port = 0;
  std::string error;
  ASSERT_TRUE(t::StartStunnel(stunnel, dir.path(), far.socks_port(), certs, tls_port, &error)) << error;
  t::TestEngine near;
  ASSERT_FALSE(near.Start(base::Sprintf(R"([{"type":"http","tag":"https","server":"127.0.0.1","server_port":%d,)"
                                        R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}}])",
                                        tls_port, certs.ca_pem),
                          "https"));
  const std::string request(100000, 'q');
  auto answer = t::Socks5HalfCloseFetch(near.socks_port(), "127.0.0.1", echo.port(), request);
  EXPECT_EQ(answer.size(), request.size());
  EXPECT_TRUE(answer == request);
  EXPECT_EQ(echo.ended(), 1);
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::net
