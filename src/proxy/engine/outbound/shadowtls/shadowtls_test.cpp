#include "proxy/engine/outbound/shadowtls/shadowtls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "base/sprintf.h"
#include "proxy/engine/net/tls13.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/hex.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/engine/testing/recording_tls_server.h"
#include "proxy/engine/testing/shadowtls_server.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

using t::Hex;
using t::Unhex;

// A camouflage host (openssl s_server with the test certificate, no session
// tickets), the inner shadowsocks server (ss-server) and our ShadowTLS
// server in front of both.
class ShadowTlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
    camouflage_port_ = t::FreePort();
    std::string error;
    ASSERT_TRUE(camouflage_.Start({"openssl", "s_server", "-quiet", "-www", "-num_tickets", "0", "-accept",
                                   "127.0.0.1:" + std::to_string(camouflage_port_), "-cert", certs_.cert_file.string(),
                                   "-key", certs_.key_file.string()},
                                  camouflage_port_, &error))
        << error;
    ss_port_ = t::FreePort();
    ASSERT_TRUE(ss_.Start(
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port_), "-k", "inner", "-m", "aes-128-gcm", "-t", "5"},
        ss_port_, &error))
        << error;
  }

  std::unique_ptr<t::ShadowTlsServer> Server(int version, std::string password = "stls") {
    return std::make_unique<t::ShadowTlsServer>(t::ShadowTlsServer::Options{.version = version,
                                                                            .password = std::move(password),
                                                                            .handshake_port = camouflage_port_,
                                                                            .data_port = ss_port_});
  }

  // The ShadowTLS outbound "st-shadowtls" and the inner shadowsocks "st"
  // through it, as a node's outbounds are written.
  std::string Outbounds(std::uint16_t port, int version, std::string_view password, std::string_view extra = "") {
    return base::Sprintf(
        R"([{"type":"shadowtls","tag":"st-shadowtls","server":"127.0.0.1","server_port":%d,"version":%d,)"
        R"("password":%q,"tls":{"enabled":true,"server_name":"localhost","certificate":%q}%s},)"
        R"({"type":"shadowsocks","tag":"st","server":"127.0.0.1","server_port":%d,"method":"aes-128-gcm",)"
        R"("password":"inner","detour":"st-shadowtls","network":"tcp"}])",
        port, version, password, certs_.ca_pem, extra, port);
  }

  t::TempDir dir_;
  t::TestCertificates certs_;
  t::Peer camouflage_;
  t::Peer ss_;
  std::uint16_t camouflage_port_ = 0;
  std::uint16_t ss_port_ = 0;
  t::HttpServer web_;
};

TEST_F(ShadowTlsPeer, CarriesHttpOverEveryVersion) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    auto server = Server(version);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbounds(server->port(), version, "stls"), "st"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    std::string big = "GET /size/3000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_NE(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), big).find(std::string(3000000, 'x')),
              std::string::npos);
    EXPECT_EQ(server->switched(), 2);
  }
}

TEST_F(ShadowTlsPeer, WrongPasswordFailsAtOnce) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    auto server = Server(version);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbounds(server->port(), version, "wrong"), "st"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(server->switched(), 0);
    if (version == 3) {
      // The camouflage host answered unchanged: the server proved nothing.
      auto err = engine.OpenThrough("st-shadowtls", web_.port());
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("shadowtls: the server did not prove the password"), std::string::npos)
          << err.message();
    }
  }
}

// A version 3 client that finds the server unproven finishes the handshake
// with whoever answers, asks it for a page of a random path as a browser
// would, reads the answer and closes with close_notify; the dial fails.
TEST_F(ShadowTlsPeer, UnprovenServerGetsADecoyRequest) {
  std::ifstream key_file(certs_.key_file);
  t::RecordingTlsServer camouflage(
      certs_.cert_pem, std::string(std::istreambuf_iterator<char>(key_file), std::istreambuf_iterator<char>()));
  t::ShadowTlsServer server(
      {.version = 3, .password = "stls", .handshake_port = camouflage.port(), .data_port = ss_port_});
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(Outbounds(server.port(), 3, "wrong"), "st"));
  std::set<std::size_t> lengths;
  for (int dial = 1; dial <= 8; ++dial) {
    auto err = engine.OpenThrough("st-shadowtls", web_.port());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("shadowtls: the server did not prove the password"), std::string::npos)
        << err.message();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (camouflage.close_notifies() < dial && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(camouflage.close_notifies(), dial);
    auto requests = camouflage.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(dial));
    const std::string& head = requests.back();
    EXPECT_EQ(head.rfind("GET /", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nHost: localhost\r\n"), std::string::npos) << head;
    std::size_t path = head.find(' ', 4) - 5;
    EXPECT_GE(path, 8u);
    EXPECT_LE(path, 64u);
    lengths.insert(path);
  }
  EXPECT_EQ(server.switched(), 0);
  EXPECT_GT(lengths.size(), 1u);  // drawn anew each time (eight alike: one in 29^7)
}

TEST_F(ShadowTlsPeer, CamouflageCertificateIsChecked) {
  auto server = Server(3);
  t::TestEngine engine;
  std::string outbounds = Outbounds(server->port(), 3, "stls");
  // Another name than the certificate's.
  outbounds.replace(outbounds.find(R"("server_name":"localhost")"), 25, R"("server_name":"other.test")");
  ASSERT_FALSE(engine.Start(outbounds, "st"));
  auto err = engine.OpenThrough("st-shadowtls", web_.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("certificate is not trusted"), std::string::npos) << err.message();
}

TEST_F(ShadowTlsPeer, BehindSocksHop) {
  t::Peer microsocks;
  std::uint16_t socks_port = t::FreePort();
  std::string error;
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, socks_port, &error))
      << error;
  auto server = Server(3);
  std::string outbounds = Outbounds(server->port(), 3, "stls", R"(,"detour":"hop")");
  outbounds.insert(1,
                   base::Sprintf(R"({"type":"socks","tag":"hop","server":"127.0.0.1","server_port":%d},)", socks_port));
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(outbounds, "st"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  EXPECT_EQ(server->switched(), 1);
}

TEST(ShadowTls, Options) {
  t::TempDir dir;
  auto certs = t::MakeTestCertificates(dir.path());
  std::ifstream key_file(certs.key_file);
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  struct Case {
    std::string members;
    std::string error;  // "" when the outbound is created
  } cases[] = {
      {R"("version":1,"tls":{"enabled":true})", ""},
      {R"("password":"p","tls":{"enabled":true})", ""},
      {R"("version":3,"password":"p","tls":{"enabled":true,"insecure":true,"alpn":["h2"]})", ""},
      {R"("version":4,"password":"p","tls":{"enabled":true})", "unknown version 4"},
      {R"("version":3,"tls":{"enabled":true})", "password: required"},
      {R"("version":2,"password":"p")", "shadowtls needs TLS enabled"},
      {R"("version":2,"password":"p","tls":{"enabled":false})", "shadowtls needs TLS enabled"},
      {R"("version":3,"password":"p","tls":{"enabled":true},"multiplex":{"enabled":true})",
       "multiplex is not available"},
      {base::Sprintf(R"("version":3,"password":"p","tls":{"enabled":true,"client_certificate":[%q],)"
                     R"("client_key":[%q]})",
                     certs.cert_pem, key),
       "client_certificate with version 3 is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    t::TestEngine engine;
    auto err =
        engine.Start(R"([{"type":"shadowtls","tag":"s","server":"127.0.0.1","server_port":1,)" + c.members + "}]", "s");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
}

TEST(ShadowTls, SealedHelloAndDataHmacs) {
  std::string hello(100, '\x11');
  shadowtls::SealClientHello("pw", hello);
  std::size_t tag_at = net::tls13::kHelloSessionIdOffset + 28;
  std::string zeroed = hello;
  zeroed.replace(tag_at, 4, std::string(4, '\0'));
  crypto::HmacSha1Stream check("pw");
  check.Update(zeroed);
  EXPECT_EQ(hello.substr(tag_at, 4), check.Sum().substr(0, 4));
  EXPECT_EQ(hello.substr(0, tag_at), std::string(tag_at, '\x11'));
  // The two directions start apart, and a copy tries bytes without moving
  // the original.
  auto client = shadowtls::DataHmac("pw", std::string(32, 'r'), "C");
  auto server = shadowtls::DataHmac("pw", std::string(32, 'r'), "S");
  EXPECT_NE(client.Sum(), server.Sum());
  auto tried = client;
  tried.Update("data");
  EXPECT_NE(tried.Sum(), client.Sum());
  EXPECT_EQ(shadowtls::XorKey("pw", "r").size(), 32u);
}

// RFC 8448's simple 1-RTT handshake: the early secret and the "derived"
// secret after it.
TEST(Tls13, ExpandLabelMatchesPublishedTrace) {
  std::string early = Unhex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  std::string empty_hash = Unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(net::tls13::ExpandLabel(false, early, "derived", empty_hash, 32)),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
