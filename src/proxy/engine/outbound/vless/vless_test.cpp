#include "proxy/engine/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VlessPeer, V2rayOverEveryTransportAndTls) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  ASSERT_FALSE(certs.ca_pem.empty());
  t::HttpServer web;
  t::UdpEchoServer echo;
  for (std::string network : {"tcp", "ws", "http"}) {
    for (bool tls : {false, true}) {
      if (network == "http" && !tls) continue;  // v2ray serves HTTP/2 over TLS only
      SCOPED_TRACE(network + (tls ? "+tls" : ""));
      std::uint16_t port = t::FreePort();
      std::string inbound =
          base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"},%s})", kUuid,
                        t::V2rayStreamSettings(network, tls, certs));
      t::Peer v2ray;
      std::string error;
      ASSERT_TRUE(t::StartV2ray(v2ray, dir.path(), port, inbound, &error)) << error;
      auto outbound = [&](std::string_view uuid) {
        return base::Sprintf(R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q%s}])",
                             port, uuid, t::EngineLayers(network, tls, certs));
      };
      t::TestEngine engine;
      ASSERT_FALSE(engine.Start(outbound(kUuid), "vless"));
      EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
      EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo.port(), "ping over udp"), "ping over udp");
      t::TestEngine wrong;
      ASSERT_FALSE(wrong.Start(outbound("00000000-0000-4000-8000-000000000000"), "vless"));
      EXPECT_EQ(t::Socks5Fetch(wrong.socks_port(), "127.0.0.1", web.port(), t::kGet100k), "");
    }
  }
}

TEST(Vless, RefusedOptions) {
  struct Case {
    std::string member;
    std::string error;
  } cases[] = {
      {R"("uuid":"not-a-uuid")", "invalid UUID"},
      {base::Sprintf(R"("uuid":%q,"flow":"xtls-rprx-direct")", kUuid), "unknown flow"},
      {base::Sprintf(R"("uuid":%q,"packet_encoding":"udp")", kUuid), "unknown encoding"},
      {base::Sprintf(R"("uuid":%q,"multiplex":{"enabled":true,"brutal":{"enabled":true}})", kUuid),
       "multiplex.brutal is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    t::TestEngine engine;
    auto err = engine.Start(R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":1,)" + c.member + "}]",
                            "vless");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

TEST(VlessResponse, HeaderIsRemovedInPiecesAndAWrongVersionRefused) {
  std::string wire = std::string("\x00\x02xy", 4) + "payload";
  vless::ResponseCodec codec;
  std::string plain;
  for (char c : wire) ASSERT_TRUE(codec.Decode(std::string_view(&c, 1), plain));
  EXPECT_EQ(plain, "payload");
  vless::ResponseCodec wrong;
  EXPECT_FALSE(wrong.Decode(std::string_view("\x01\x00", 2), plain));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
