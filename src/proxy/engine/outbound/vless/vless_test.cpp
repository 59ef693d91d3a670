#include "proxy/engine/outbound/vless/vless.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/sprintf.h"
#include "base/uuid.h"
#include "proxy/engine/outbound/packetaddr.h"
#include "proxy/engine/outbound/vless/vision.h"
#include "proxy/engine/outbound/xudp.h"
#include "proxy/engine/testing/ech_server.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/packetaddr_server.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/reality_server.h"
#include "proxy/engine/testing/vision_server.h"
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

// Two rounds of datagrams to each echo server through one SOCKS5 UDP
// association, every answer naming the server it came from.
void ExchangeNamingSources(std::uint16_t socks_port, std::initializer_list<t::UdpEchoServer*> echoes) {
  t::Socks5UdpAssociation association(socks_port);
  ASSERT_TRUE(association.ok());
  for (int round = 0; round < 2; ++round) {
    for (auto* echo : echoes) {
      std::uint16_t from = 0;
      std::string payload = base::Sprintf("datagram %d to %d", round, echo->port());
      EXPECT_EQ(association.Exchange(echo->port(), payload, &from), payload);
      EXPECT_EQ(from, echo->port());
    }
  }
}

// A refused client reaches the server a little after the engine gave up on it.
void AwaitRefusal(const std::function<int()>& refused) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (refused() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refused(), 1);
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
    ExchangeNamingSources(engine.socks_port(), {&first, &second});
    EXPECT_EQ(server.sessions(), 1);
    EXPECT_GE(server.datagrams(), 4);
  }

  // The server takes one client at a time: with the first one gone, the
  // wrong id reaches it and is turned away.
  t::TestEngine wrong;
  ASSERT_FALSE(wrong.Start(XudpOutbound(server.port(), "00000000-0000-4000-8000-000000000000"), "vless"));
  t::Socks5UdpAssociation refused(wrong.socks_port(), std::chrono::milliseconds(300));
  EXPECT_EQ(refused.Exchange(first.port(), "ping"), "");
  AwaitRefusal([&] { return server.refused(); });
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

// Against our own server (written from the encoding's description): v2ray
// 4.34 predates the encoding.
TEST(VlessPacketAddr, OneConnectionCarriesDatagramsToSeveralDestinationsAndNamesTheirSource) {
  t::PacketAddrServer server(UuidBytes(kUuid));
  t::UdpEchoServer first;
  t::UdpEchoServer second;
  auto outbound = [&](std::string_view uuid) {
    return base::Sprintf(R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q,)"
                         R"("packet_encoding":"packetaddr"}])",
                         server.port(), uuid);
  };
  {
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(outbound(kUuid), "vless"));
    ExchangeNamingSources(engine.socks_port(), {&first, &second});
    EXPECT_GE(server.datagrams(), 4);
  }
  t::TestEngine wrong;
  ASSERT_FALSE(wrong.Start(outbound("00000000-0000-4000-8000-000000000000"), "vless"));
  t::Socks5UdpAssociation refused(wrong.socks_port(), std::chrono::milliseconds(300));
  EXPECT_EQ(refused.Exchange(first.port(), "ping"), "");
  AwaitRefusal([&] { return server.refused(); });
}

TEST(PacketAddr, AddressesRoundTripAndMalformedOnesAreRefused) {
  for (net::Destination destination :
       {net::Destination{"127.0.0.1", 53}, net::Destination{"::1", 443}, net::Destination{"example.com", 8080}}) {
    SCOPED_TRACE(destination.ToString());
    std::string wire = packetaddr::EncodeAddress(destination) + "payload";
    auto parsed = packetaddr::ParseAddress(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, destination);
    EXPECT_EQ(wire.substr(parsed->second), "payload");
  }
  EXPECT_EQ(packetaddr::EncodeAddress({"127.0.0.1", 53}), std::string("\x01\x7f\x00\x00\x01\x00\x35", 7));
  for (std::string malformed : {std::string(), std::string("\x01\x7f\x00", 3), std::string("\x04zzzzzz", 7),
                                std::string("\x03\x00\x00\x35", 4), std::string("\x02", 1)}) {
    EXPECT_FALSE(packetaddr::ParseAddress(malformed));
  }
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
      {base::Sprintf(R"("uuid":%q,"flow":"xtls-rprx-vision")", kUuid), "needs TLS and no transport"},
      {base::Sprintf(R"("uuid":%q,"flow":"xtls-rprx-vision","tls":{"enabled":true},"transport":{"type":"ws"})", kUuid),
       "needs TLS and no transport"},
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

std::string ReadText(const std::filesystem::path& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

std::string VisionOutbound(std::uint16_t port, std::string_view uuid, const t::TestCertificates& certs) {
  return base::Sprintf(
      R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q,"flow":"xtls-rprx-vision",)"
      R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}}])",
      port, uuid, certs.ca_pem);
}

// TLS 1.3 inside goes past the outer TLS both ways after its handshake:
// the `round`th such fetch through `server`. The request is sent once the
// client's Finished has reached the server: in the same packet as the
// Finished it would go padded, and the client's side would stay in the
// outer TLS.
void FetchPastTheOuterTls(const t::TestEngine& engine, std::uint16_t web_tls, const t::VisionServer& server,
                          int round) {
  int fd = t::Socks5Open(engine.socks_port(), "127.0.0.1", web_tls);
  ASSERT_GE(fd, 0);
  auto finished = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.change_cipher_spec_frames() < round && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  EXPECT_TRUE(t::CarriedBody(t::TlsFetch(fd, t::kGet100k, finished)));
  ::close(fd);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.downlinks_direct() < round && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.uplinks_direct(), round);
  EXPECT_EQ(server.downlinks_direct(), round);
}

// The vision server, and the web server in plain and behind stunnel's
// TLS 1.3.
class VisionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
    std::string error;
    ASSERT_TRUE(t::StartStunnel(stunnel_, dir_.path(), web_.port(), certs_, web_tls_, &error)) << error;
    vision_ = std::make_unique<t::VisionServer>(
        t::VisionServer::Options{UuidBytes(kUuid), certs_.cert_pem, ReadText(certs_.key_file)});
  }
  t::TempDir dir_;
  t::TestCertificates certs_;
  t::HttpServer web_;
  t::Peer stunnel_;
  std::uint16_t web_tls_ = 0;
  std::unique_ptr<t::VisionServer> vision_;
};

// Against our own server (written from the flow's description): Debian's
// v2ray 4.34 predates the flow.
TEST_F(VisionPeer, CarriesPlainTlsAndXudpDataAndGoesPastTheOuterTlsForTls13) {
  t::VisionServer& server = *vision_;
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(VisionOutbound(server.port(), kUuid, certs_), "vless"));

  // Plain HTTP stays in the outer TLS once its first packets went padded.
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  EXPECT_GE(server.frames(), 1);
  EXPECT_EQ(server.uplinks_direct() + server.downlinks_direct(), 0);

  for (int round = 1; round <= 3; ++round) FetchPastTheOuterTls(engine, web_tls_, server, round);

  // Datagrams go as XUDP, padded at first like any data that isn't TLS.
  t::UdpEchoServer first;
  t::UdpEchoServer second;
  ExchangeNamingSources(engine.socks_port(), {&first, &second});
  EXPECT_EQ(server.xudp_sessions(), 1);
  EXPECT_GE(server.xudp_datagrams(), 4);

  t::TestEngine wrong;
  ASSERT_FALSE(wrong.Start(VisionOutbound(server.port(), "00000000-0000-4000-8000-000000000000", certs_), "vless"));
  EXPECT_EQ(t::Socks5Fetch(wrong.socks_port(), "127.0.0.1", web_.port(), t::kGet100k), "");

  // The flow needs TLS 1.3 to the server, and says so.
  t::VisionServer old({UuidBytes(kUuid), certs_.cert_pem, ReadText(certs_.key_file), true});
  t::TestEngine on_tls12;
  ASSERT_FALSE(on_tls12.Start(VisionOutbound(old.port(), kUuid, certs_), "vless"));
  auto err = on_tls12.OpenThrough("vless", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("needs TLS 1.3"), std::string::npos) << err.message();
}

// Over our own TLS 1.3 handshakes the flow steps past the outer TLS as past
// OpenSSL's: the loopback REALITY and ECH servers make that TLS and hand
// the connection to the vision server.
TEST_F(VisionPeer, GoesPastRealityAndEchAsPastOpenSslsTls) {
  t::VisionServer& vision = *vision_;
  auto serve = [&vision](t::OuterTls& outer) { vision.ServeOver(outer); };
  const std::string private_key(32, '\x2a');
  t::RealityServer reality({private_key, {std::string("\x5e\xed\0\0\0\0\0\0", 8)}, "localhost", 0, web_tls_}, serve);
  t::EchServer ech(certs_, "public.test", 0, serve);
  t::UdpEchoServer echo;
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string tls;  // the `tls` member
    std::function<int()> handshakes;
  } cases[] = {
      {"reality", reality.port(),
       base::Sprintf(R"({"enabled":true,"server_name":"localhost",)"
                     R"("reality":{"enabled":true,"public_key":%q,"short_id":"5eed"}})",
                     t::RealityServer::PublicKeyText(private_key)),
       [&] { return reality.authenticated(); }},
      {"ech", ech.port(),
       base::Sprintf(R"({"enabled":true,"server_name":"localhost","certificate":%q,)"
                     R"("ech":{"enabled":true,"config":%q}})",
                     certs_.ca_pem, ech.ConfigPem()),
       [&] { return ech.accepted(); }},
  };
  int rounds = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::TestEngine engine;
    ASSERT_FALSE(
        engine.Start(base::Sprintf(R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q,)"
                                   R"("flow":"xtls-rprx-vision","tls":%s}])",
                                   c.port, kUuid, c.tls),
                     "vless"));
    // Plain HTTP stays in the outer TLS.
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    EXPECT_EQ(vision.uplinks_direct() + vision.downlinks_direct(), 2 * rounds);
    for (int i = 0; i < 3; ++i) FetchPastTheOuterTls(engine, web_tls_, vision, ++rounds);
    ExchangeNamingSources(engine.socks_port(), {&echo});
    EXPECT_EQ(c.handshakes(), 5);
  }
  EXPECT_EQ(vision.xudp_sessions(), 2);
  EXPECT_EQ(reality.relayed(), 0);
  EXPECT_EQ(ech.rejected(), 0);
}

std::string UnpadAll(const std::vector<std::string>& pieces, vless::VisionUnpadder& unpadder) {
  std::string out;
  for (const auto& piece : pieces) unpadder.Take(piece, out);
  return out;
}

TEST(VisionFrames, ContentComesOutOfFramesInAnyPieces) {
  std::string uuid = UuidBytes(kUuid);
  std::string wire = vless::VisionFrame("hello ", vless::VisionCommand::kContinue, uuid, true) +
                     vless::VisionFrame("", vless::VisionCommand::kContinue, {}, false) +
                     vless::VisionFrame("world", vless::VisionCommand::kEnd, {}, false) + "and the rest";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    SCOPED_TRACE(piece);
    // The first piece holds the id and a frame's head at least, as a TLS
    // record does.
    std::vector<std::string> pieces{wire.substr(0, 21)};
    for (std::size_t at = 21; at < wire.size(); at += piece) pieces.push_back(wire.substr(at, piece));
    vless::VisionUnpadder unpadder(uuid);
    EXPECT_EQ(UnpadAll(pieces, unpadder), "hello worldand the rest");
    EXPECT_FALSE(unpadder.Within());
    EXPECT_EQ(unpadder.command(), 1);
  }
  vless::VisionUnpadder unpadder(uuid);
  EXPECT_EQ(UnpadAll({"not a frame at all, it lacks the id"}, unpadder), "not a frame at all, it lacks the id");
  EXPECT_TRUE(unpadder.Within());

  auto frame = vless::VisionFrame(std::string(100, 'x'), vless::VisionCommand::kDirect, {}, true);
  EXPECT_GE(frame.size(), 5u + 900);
  EXPECT_LE(frame.size(), 8192u);
  EXPECT_EQ(frame[0], 2);
  auto big = vless::VisionFrame(std::string(8171, 'x'), vless::VisionCommand::kContinue, {}, true);
  EXPECT_EQ(big.size(), 5u + 8171);
}

// A ServerHello record: the session id of 32 bytes, the cipher suite and,
// for TLS 1.3, the supported_versions extension.
std::string ServerHello(std::uint16_t cipher, bool tls13) {
  std::string body("\x03\x03", 2);
  body += std::string(32, 'r');
  body.push_back(32);
  body += std::string(32, 's');
  body.push_back(static_cast<char>(cipher >> 8));
  body.push_back(static_cast<char>(cipher & 0xff));
  body.push_back(0);
  std::string extensions = tls13 ? std::string("\x00\x2b\x00\x02\x03\x04", 6) : std::string("\xff\x01\x00\x01\x00", 5);
  extensions += std::string("\x00\x33\x00\x02\x00\x1d", 6);
  body.push_back(0);
  body.push_back(static_cast<char>(extensions.size()));
  body += extensions;
  std::string handshake{'\x02', '\x00', static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)};
  handshake += body;
  std::string record("\x16\x03\x03", 3);
  record.push_back(static_cast<char>(handshake.size() >> 8));
  record.push_back(static_cast<char>(handshake.size() & 0xff));
  return record + handshake;
}

TEST(VisionTraffic, TheServerHelloDecidesWhetherDataGoesPastTheOuterTls) {
  struct Case {
    std::uint16_t cipher;
    bool tls13;
    bool direct;
  } cases[] = {{0x1301, true, true}, {0x1303, true, true}, {0x1305, true, false}, {0xc02f, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    vless::VisionTraffic traffic;
    vless::FilterVisionTraffic(std::string("\x16\x03\x01\x00\x05\x01rest", 10), traffic);
    EXPECT_TRUE(traffic.tls);
    EXPECT_FALSE(traffic.tls12_or_above);
    vless::FilterVisionTraffic(ServerHello(c.cipher, c.tls13), traffic);
    EXPECT_TRUE(traffic.tls12_or_above);
    EXPECT_EQ(traffic.cipher, c.cipher);
    EXPECT_EQ(traffic.direct, c.direct);
    EXPECT_EQ(traffic.packets_to_filter, 0);
  }
  EXPECT_TRUE(vless::IsWholeApplicationData(std::string("\x17\x03\x03\x00\x01x\x17\x03\x03\x00\x02yz", 13)));
  EXPECT_FALSE(vless::IsWholeApplicationData(std::string("\x17\x03\x03\x00\x02x", 6)));
  EXPECT_FALSE(vless::IsWholeApplicationData(std::string("\x14\x03\x03\x00\x01\x01", 6)));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
