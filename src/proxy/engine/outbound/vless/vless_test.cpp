#include "proxy/engine/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "base/uuid.h"
#include "proxy/engine/outbound/xudp.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/xudp_server.h"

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

std::string UuidBytes(const char* text) {
  auto uuid = base::ParseUUID(text);
  return std::string(reinterpret_cast<const char*>(uuid->data()), uuid->size());
}

std::string XudpOutbound(std::uint16_t port, std::string_view uuid) {
  return base::Sprintf(
      R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q,"packet_encoding":"xudp"}])",
      port, uuid);
}

// Mostly against our own XUDP server (written from the VLESS and Mux.Cool
// descriptions): v2ray 4.34 has no XUDP and takes its frames as a Mux.Cool
// UDP session to the first destination, answering without a source.
TEST(VlessXudp, DatagramsToSeveralDestinationsShareOneSessionAndNameTheirSource) {
  t::XudpServer server(UuidBytes(kUuid));
  t::UdpEchoServer first;
  t::UdpEchoServer second;
  {
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(XudpOutbound(server.port(), kUuid), "vless"));
    t::Socks5UdpAssociation association(engine.socks_port());
    ASSERT_TRUE(association.ok());
    for (int round = 0; round < 2; ++round) {
      for (auto* echo : {&first, &second}) {
        std::uint16_t from = 0;
        std::string payload = base::Sprintf("datagram %d to %d", round, echo->port());
        EXPECT_EQ(association.Exchange(echo->port(), payload, &from), payload);
        EXPECT_EQ(from, echo->port());
      }
    }
    EXPECT_EQ(server.sessions(), 1);
    EXPECT_GE(server.datagrams(), 4);
  }

  // The server takes one client at a time: with the first one gone, the
  // wrong id reaches it and is turned away.
  t::TestEngine wrong;
  ASSERT_FALSE(wrong.Start(XudpOutbound(server.port(), "00000000-0000-4000-8000-000000000000"), "vless"));
  t::Socks5UdpAssociation refused(wrong.socks_port(), std::chrono::milliseconds(300));
  EXPECT_EQ(refused.Exchange(first.port(), "ping"), "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.refused() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.refused(), 1);
  EXPECT_EQ(server.sessions(), 1);

  t::TempDir dir;
  std::uint16_t port = t::FreePort();
  t::Peer v2ray;
  std::string error;
  ASSERT_TRUE(t::StartV2ray(
      v2ray, dir.path(), port,
      base::Sprintf(R"({"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"}})", kUuid), &error))
      << error;
  t::TestEngine through_v2ray;
  ASSERT_FALSE(through_v2ray.Start(XudpOutbound(port, kUuid), "vless"));
  EXPECT_EQ(t::Socks5UdpExchange(through_v2ray.socks_port(), first.port(), "ping over xudp"), "ping over xudp");
}

TEST(XudpFrames, EncodedAndParsed) {
  net::Destination ipv4{"127.0.0.1", 53};
  std::string frame = xudp::EncodeFrame(true, ipv4, "abc");
  ASSERT_EQ(frame, std::string("\x00\x0c\x00\x00\x01\x01\x02\x00\x35\x01\x7f\x00\x00\x01\x00\x03"
                               "abc",
                               19));
  auto keep = xudp::EncodeFrame(false, {"example.com", 443}, "");
  EXPECT_EQ(keep[4], xudp::kKeep);

  struct Case {
    std::string name;
    std::string metadata;
    std::optional<std::uint8_t> status;  // nothing: malformed
    std::optional<net::Destination> address;
  } cases[] = {
      {"new, ipv4", frame.substr(2, 12), xudp::kNew, ipv4},
      {"keep, domain", keep.substr(2, keep.size() - 4), xudp::kKeep, net::Destination{"example.com", 443}},
      {"keep, ipv6", std::string("\x00\x00\x02\x01\x02\x01\xbb\x03", 8) + std::string(15, '\0') + "\x01", xudp::kKeep,
       net::Destination{"::1", 443}},
      {"keep without address", std::string("\x00\x00\x02\x01", 4), xudp::kKeep, std::nullopt},
      {"end", std::string("\x00\x00\x03\x00", 4), xudp::kEnd, std::nullopt},
      {"keep-alive", std::string("\x00\x00\x04\x00", 4), xudp::kKeepAlive, std::nullopt},
      {"unknown status", std::string("\x00\x00\x09\x00", 4), std::nullopt, std::nullopt},
      {"too short", std::string("\x00\x00\x02", 3), std::nullopt, std::nullopt},
      {"new without address", std::string("\x00\x00\x01\x01", 4), std::nullopt, std::nullopt},
      {"tcp network", std::string("\x00\x00\x01\x01\x01\x00\x35\x01\x7f\x00\x00\x01", 12), std::nullopt, std::nullopt},
      {"cut address", std::string("\x00\x00\x02\x01\x02\x00\x35\x01\x7f", 9), std::nullopt, std::nullopt},
      {"empty domain", std::string("\x00\x00\x02\x01\x02\x00\x35\x02\x00", 9), std::nullopt, std::nullopt},
      {"unknown address type", std::string("\x00\x00\x02\x01\x02\x00\x35\x04\x7f\x00\x00\x01", 12), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = xudp::ParseMetadata(c.metadata);
    ASSERT_EQ(parsed.has_value(), c.status.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->status, *c.status);
    EXPECT_EQ(parsed->address, c.address);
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
      {base::Sprintf(R"("uuid":%q,"packet_encoding":"packetaddr")", kUuid), "packetaddr"},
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
