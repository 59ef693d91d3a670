#include "proxy/engine/outbound/vmess/vmess.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "base/sprintf.h"
#include "base/uuid.h"
#include "proxy/engine/outbound/vmess/session.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/vmess_server.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string V2rayVmess(const std::string& stream_settings) {
  return base::Sprintf(R"({"protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]},%s})", kUuid,
                       stream_settings);
}

class VmessPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
  }
  t::TempDir dir_;
  t::TestCertificates certs_;
  t::HttpServer web_;
  t::UdpEchoServer echo_;
};

TEST_F(VmessPeer, EverySecurityOverEveryTransportAndTls) {
  for (std::string network : {"tcp", "ws", "http"}) {
    for (bool tls : {false, true}) {
      if (network == "http" && !tls) continue;  // v2ray serves HTTP/2 over TLS only
      std::uint16_t port = t::FreePort();
      t::Peer v2ray;
      std::string error;
      ASSERT_TRUE(
          t::StartV2ray(v2ray, dir_.path(), port, V2rayVmess(t::V2rayStreamSettings(network, tls, certs_)), &error))
          << error;
      for (std::string security : {"auto", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero"}) {
        for (bool padding : {false, true}) {
          SCOPED_TRACE(network + (tls ? "+tls " : " ") + security + (padding ? " padded" : ""));
          t::TestEngine engine;
          ASSERT_FALSE(engine.Start(
              base::Sprintf(R"([{"type":"vmess","tag":"vmess","server":"127.0.0.1","server_port":%d,"uuid":%q,)"
                            R"("security":%q,"alter_id":0,"global_padding":%t%s}])",
                            port, kUuid, security, padding, t::EngineLayers(network, tls, certs_)),
              "vmess"));
          EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
          EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo_.port(), "ping over udp"), "ping over udp");
        }
      }
    }
  }
}

TEST_F(VmessPeer, WrongUuidCarriesNothing) {
  std::uint16_t port = t::FreePort();
  t::Peer v2ray;
  std::string error;
  ASSERT_TRUE(t::StartV2ray(v2ray, dir_.path(), port, V2rayVmess(t::V2rayStreamSettings("tcp", false, certs_)), &error))
      << error;
  // v2ray holds on to a connection it can't authenticate before it closes
  // it: the two securities are tried at once.
  std::vector<std::string> securities = {"auto", "aes-128-cfb"};
  std::vector<std::unique_ptr<t::TestEngine>> engines;
  for (const auto& security : securities) {
    engines.push_back(std::make_unique<t::TestEngine>());
    ASSERT_FALSE(
        engines.back()->Start(base::Sprintf(R"([{"type":"vmess","tag":"vmess","server":"127.0.0.1","server_port":%d,)"
                                            R"("uuid":"00000000-0000-4000-8000-000000000000","security":%q}])",
                                            port, security),
                              "vmess"));
  }
  std::vector<std::future<std::string>> fetches;
  for (const auto& engine : engines) {
    fetches.push_back(std::async(std::launch::async, [&, port = engine->socks_port()] {
      return t::Socks5Fetch(port, "127.0.0.1", web_.port(), t::kGet100k);
    }));
  }
  for (std::size_t i = 0; i < fetches.size(); ++i) EXPECT_EQ(fetches[i].get(), "") << securities[i];
}

TEST_F(VmessPeer, BehindAShadowsocksHop) {
  std::uint16_t ss_port = t::FreePort();
  t::Peer ss;
  std::string error;
  ASSERT_TRUE(
      ss.Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "s3cret", "-m", "aes-256-gcm"},
               ss_port, &error))
      << error;
  std::uint16_t port = t::FreePort();
  t::Peer v2ray;
  ASSERT_TRUE(t::StartV2ray(v2ray, dir_.path(), port, V2rayVmess(t::V2rayStreamSettings("ws", true, certs_)), &error))
      << error;
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(
      base::Sprintf(
          R"([{"type":"shadowsocks","tag":"hop","server":"127.0.0.1","server_port":%d,)"
          R"("method":"aes-256-gcm","password":"s3cret"},)"
          R"({"type":"vmess","tag":"vmess","detour":"hop","server":"127.0.0.1","server_port":%d,"uuid":%q%s}])",
          ss_port, port, kUuid, t::EngineLayers("ws", true, certs_)),
      "vmess"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  // The vmess hop is reached only through shadowsocks: without it nothing passes.
  ss.Stop();
  EXPECT_EQ(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k), "socks handshake failed");
}

// v2ray 4.34 reads XUDP's frames as Mux.Cool frames of one UDP session: it
// relays to the session's first destination and answers without naming a
// source, which the client takes as that destination.
TEST_F(VmessPeer, XudpThroughV2raysMuxServer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    std::uint16_t port = t::FreePort();
    t::Peer v2ray;
    std::string error;
    ASSERT_TRUE(t::StartV2ray(v2ray, dir_.path(), port, V2rayVmess(t::V2rayStreamSettings("tcp", tls, certs_)), &error))
        << error;
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(base::Sprintf(R"([{"type":"vmess","tag":"vmess","server":"127.0.0.1","server_port":%d,)"
                                            R"("uuid":%q,"packet_encoding":"xudp"%s}])",
                                            port, kUuid, t::EngineLayers("tcp", tls, certs_)),
                              "vmess"));
    t::Socks5UdpAssociation association(engine.socks_port());
    ASSERT_TRUE(association.ok());
    for (std::string payload : {"first datagram", "second datagram"}) {
      std::uint16_t from = 0;
      EXPECT_EQ(association.Exchange(echo_.port(), payload, &from), payload);
      EXPECT_EQ(from, echo_.port());
    }
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  }
}

std::string UuidBytes() {
  auto uuid = base::ParseUUID(kUuid);
  return std::string(reinterpret_cast<const char*>(uuid->data()), uuid->size());
}

// Against our own server (written from the VMess description): v2ray 4.34
// predates both the sealed lengths and the packetaddr encoding.
TEST(VmessOwnServer, AuthenticatedLengthsAndPacketAddrCarryTcpAndUdp) {
  t::VmessServer server(UuidBytes());
  t::HttpServer web;
  t::UdpEchoServer first;
  t::UdpEchoServer second;
  int sealed = 0;
  for (std::string security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    for (bool padding : {false, true}) {
      for (bool authenticated : {false, true}) {
        SCOPED_TRACE(security + (padding ? " padded" : "") + (authenticated ? " authenticated" : ""));
        t::TestEngine engine;
        ASSERT_FALSE(engine.Start(
            base::Sprintf(R"([{"type":"vmess","tag":"vmess","server":"127.0.0.1","server_port":%d,"uuid":%q,)"
                          R"("security":%q,"global_padding":%t,"authenticated_length":%t}])",
                          server.port(), kUuid, security, padding, authenticated),
            "vmess"));
        EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web.port(), t::kGet100k)));
        EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), first.port(), "ping over udp"), "ping over udp");
        if (authenticated) sealed += 2;
        EXPECT_EQ(server.authenticated_length_requests(), sealed);
      }
    }
  }

  t::TestEngine addressed;
  ASSERT_EQ(
      addressed
          .Start(base::Sprintf(R"([{"type":"vmess","tag":"vmess","server":"127.0.0.1","server_port":%d,"uuid":%q,)"
                               R"("packet_encoding":"packetaddr","authenticated_length":true}])",
                               server.port(), kUuid),
                 "vmess")
          .message(),
      "");
  t::Socks5UdpAssociation association(addressed.socks_port());
  ASSERT_TRUE(association.ok());
  for (auto* echo : {&first, &second}) {
    std::uint16_t from = 0;
    std::string payload = base::Sprintf("addressed to %d", echo->port());
    EXPECT_EQ(association.Exchange(echo->port(), payload, &from), payload);
    EXPECT_EQ(from, echo->port());
  }
  EXPECT_GE(server.addressed_datagrams(), 2);

  t::TestEngine wrong;
  ASSERT_FALSE(
      wrong.Start(base::Sprintf(R"([{"type":"vmess","tag":"vmess","server":"127.0.0.1","server_port":%d,)"
                                R"("uuid":"00000000-0000-4000-8000-000000000000","authenticated_length":true}])",
                                server.port()),
                  "vmess"));
  EXPECT_EQ(t::Socks5Fetch(wrong.socks_port(), "127.0.0.1", web.port(), t::kGet100k), "");
  EXPECT_GE(server.refused(), 1);
}

TEST(Vmess, RefusedOptions) {
  struct Case {
    std::string member;
    std::string error;
  } cases[] = {
      {R"("uuid":"nope")", "invalid UUID"},
      {base::Sprintf(R"("uuid":%q,"security":"rc4")", kUuid), "unknown security"},
      {base::Sprintf(R"("uuid":%q,"alter_id":64)", kUuid), "legacy header"},
      {base::Sprintf(R"("uuid":%q,"network":"udp","transport":{"type":"quic"})", kUuid), "quic transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    t::TestEngine engine;
    auto err = engine.Start(R"([{"type":"vmess","tag":"vmess","server":"127.0.0.1","server_port":1,)" + c.member + "}]",
                            "vmess");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

// The body's chunks, then the empty chunk that ends it: masked lengths and
// padding stay in step up to the end, and a tampered chunk is refused.
TEST(VmessBody, ChunksRoundTripWithMaskingAndPadding) {
  struct Case {
    vmess::Security security;
    bool authenticated;
    std::size_t tampered_byte;  // one of the first chunk's content
  } cases[] = {
      {vmess::Security::kAes128Gcm, false, 5},
      {vmess::Security::kAes128Gcm, true, 1},
      {vmess::Security::kAes128Cfb, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.security));
    vmess::RequestOptions options;
    options.security = c.security;
    options.global_padding = true;
    options.authenticated_length = c.authenticated;
    std::string key(16, 'k');
    std::string iv(16, 'i');
    vmess::BodyCodec writer(options, key, iv);
    vmess::BodyCodec reader(options, key, iv);
    std::string wire;
    std::string big(20000, 'z');
    writer.Seal(big.substr(0, 5000), wire);
    writer.Seal(big.substr(5000), wire);
    ASSERT_TRUE(writer.SealEnd(wire));
    std::deque<std::string> chunks;
    for (std::size_t i = 0; i < wire.size(); i += 777) {
      EXPECT_FALSE(reader.Ended());
      ASSERT_TRUE(reader.Open(std::string_view(wire).substr(i, 777), chunks));
    }
    EXPECT_TRUE(reader.Ended());
    std::string joined;
    for (const auto& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, big);
    wire[c.tampered_byte] ^= 1;
    vmess::BodyCodec tampered(options, key, iv);
    EXPECT_FALSE(tampered.Open(wire, chunks));
  }
  // Without chunks ("zero") only the connection's end ends the body.
  vmess::RequestOptions unchunked;
  unchunked.chunk_stream = false;
  std::string wire;
  EXPECT_FALSE(vmess::BodyCodec(unchunked, std::string(16, 'k'), std::string(16, 'i')).SealEnd(wire));
  EXPECT_EQ(wire, "");
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
