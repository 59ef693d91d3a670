#include "proxy/engine/outbound/trojan/trojan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/sprintf.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

class TrojanPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = t::MakeTestCertificates(dir_.path());
    ASSERT_FALSE(certs_.ca_pem.empty());
  }
  // Debian's trojan; a wrong password falls back to a port nobody serves.
  // With `tls12_only`, its OpenSSL goes no further than TLS 1.2.
  void StartTrojan(bool tls12_only = false) {
    port_ = t::FreePort();
    auto config = dir_.path() / "trojan.json";
    std::ofstream(config) << base::Sprintf(
        R"({"run_type":"server","local_addr":"127.0.0.1","local_port":%d,"remote_addr":"127.0.0.1",)"
        R"("remote_port":%d,"password":["s3cret"],"log_level":5,)"
        R"("ssl":{"cert":%q,"key":%q,"alpn":["http/1.1"]}})",
        port_, t::FreePort(), certs_.cert_file.string(), certs_.key_file.string());
    std::string error;
    std::vector<std::string> argv = {"trojan", "-c", config.string()};
    if (tls12_only) {
      auto conf = dir_.path() / "openssl.cnf";
      std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = limits\n"
                             "[limits]\nMaxProtocol = TLSv1.2\n";
      argv.insert(argv.begin(), {"env", "OPENSSL_CONF=" + conf.string()});
    }
    ASSERT_TRUE(server_.Start(argv, port_, &error)) << error;
  }
  void StartV2rayTrojan(std::string_view network) {
    port_ = t::FreePort();
    std::string stream = base::Sprintf(
        R"("streamSettings":{"network":%q,"security":"tls","tlsSettings":{"certificates":[)"
        R"({"certificateFile":%q,"keyFile":%q}]},"wsSettings":{"path":"/ws"},"httpSettings":{"path":"/h2","host":["localhost"]}})",
        network, certs_.cert_file.string(), certs_.key_file.string());
    std::string inbound = R"({"protocol":"trojan","settings":{"clients":[{"password":"s3cret"}]},)" + stream + "}";
    std::string error;
    ASSERT_TRUE(t::StartV2ray(server_, dir_.path(), port_, inbound, &error)) << error;
  }
  std::string Outbound(std::string_view password, std::string_view tls_extra = "", std::string_view extra = "") {
    return base::Sprintf(R"([{"type":"trojan","tag":"trojan","server":"127.0.0.1","server_port":%d,"password":%q,)"
                         R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q%s}%s}])",
                         port_, password, certs_.ca_pem, tls_extra, extra);
  }

  // Members are destroyed in reverse order, so the server goes before the directory that holds its
  // configuration and keys.
  t::TempDir dir_;
  t::TestCertificates certs_;
  t::HttpServer web_;
  t::UdpEchoServer echo_;
  t::Peer server_;
  std::uint16_t port_ = 0;
};

TEST_F(TrojanPeer, CarriesTcpAndUdpAndRefusesAWrongPassword) {
  StartTrojan();
  t::TestEngine engine;
  // Start returns an error, so false is success here and in the other tests.
  ASSERT_FALSE(engine.Start(Outbound("s3cret"), "trojan"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo_.port(), "ping over udp"), "ping over udp");
  t::TestEngine wrong;
  ASSERT_FALSE(wrong.Start(Outbound("wrong"), "trojan"));
  // An empty answer, not a failed SOCKS handshake: the TLS connection and the request go through,
  // and the client then gets no byte of the web server's page.
  EXPECT_EQ(t::Socks5Fetch(wrong.socks_port(), "127.0.0.1", web_.port(), t::kGet100k), "");
}

TEST_F(TrojanPeer, V2rayOverTlsAndEachTransport) {
  for (std::string_view network : {"tcp", "ws", "http"}) {
    SCOPED_TRACE(network);
    StartV2rayTrojan(network);
    // Stays empty for tcp, which leaves the transport member out altogether.
    std::string transport;
    if (network == "ws") transport = R"(,"transport":{"type":"ws","path":"/ws"})";
    if (network == "http") transport = R"(,"transport":{"type":"http","path":"/h2","host":["localhost"]})";
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound("s3cret", "", transport), "trojan"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    EXPECT_EQ(t::Socks5UdpExchange(engine.socks_port(), echo_.port(), "ping over udp"), "ping over udp");
    // The same peer object is started again in the next round, on a new port, so it is stopped
    // first.
    server_.Stop();
  }
}

// Debian's trojan and v2ray take close_notify for the end of the whole
// session, so a client's half-close must not reach them as one: a client that
// sends its request and half-closes at once still gets the whole answer of a
// server that answers without waiting for the end.
TEST_F(TrojanPeer, AHalfClosingClientStillGetsTheWholeAnswer) {
  // "trojan" picks Debian's server; the other names are v2ray networks.
  for (std::string_view peer : {"trojan", "tcp", "ws", "http"}) {
    SCOPED_TRACE(peer);
    std::string transport;
    if (peer == "trojan") {
      StartTrojan();
    } else {
      StartV2rayTrojan(peer);
    }
    if (peer == "ws") transport = R"(,"transport":{"type":"ws","path":"/ws"})";
    if (peer == "http") transport = R"(,"transport":{"type":"http","path":"/h2","host":["localhost"]})";
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound("s3cret", "", transport), "trojan"));
    EXPECT_TRUE(t::CarriedBody(t::Socks5HalfCloseFetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    server_.Stop();
  }
}

// Every fingerprint name makes a connection, with our TLS 1.3 handshake
// where the name has a hello of ours and OpenSSL's otherwise, and on to
// OpenSSL's TLS 1.2 when the server answers a browser's hello with TLS 1.2:
// against Debian's trojan (OpenSSL), the same limited to TLS 1.2, and
// v2ray's trojan (Go's TLS).
TEST_F(TrojanPeer, EveryFingerprintHandshakes) {
  for (std::string_view server : {"trojan", "trojan limited to TLS 1.2", "v2ray"}) {
    if (server == "v2ray") {
      StartV2rayTrojan("tcp");
    } else {
      StartTrojan(server != "trojan");
    }
    for (std::string_view name : {"chrome", "firefox", "edge", "safari", "ios", "android", "360", "qq", "random",
                                  "randomized", "chrome_psk", "chrome_pq"}) {
      SCOPED_TRACE(base::Sprintf("%s against %s", name, server));
      t::TestEngine engine;
      ASSERT_FALSE(engine.Start(Outbound("s3cret", base::Sprintf(R"(,"utls":{"enabled":true,"fingerprint":%q})", name)),
                                "trojan"));
      EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
    }
    server_.Stop();
  }
}

TEST_F(TrojanPeer, TlsOptions) {
  StartTrojan();
  std::string pin = t::PublicKeySha256(certs_.cert_pem);
  ASSERT_FALSE(pin.empty());
  std::string other_pin = t::PublicKeySha256(certs_.ca_pem);
  struct Case {
    std::string tls_extra;
    bool carries;
  } cases[] = {
      {"", true},
      {base::Sprintf(R"(,"certificate_public_key_sha256":[%q])", pin), true},
      {base::Sprintf(R"(,"certificate_public_key_sha256":[%q])", other_pin), false},
      {R"(,"utls":{"enabled":true,"fingerprint":"firefox"})", true},
      {R"(,"cipher_suites":["TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"],"max_version":"1.2")", true},
      {R"(,"curve_preferences":["P384"],"min_version":"1.3")", true},
      {R"(,"fragment":true,"record_fragment":true)", true},
      {R"(,"utls":{"enabled":true,"fingerprint":"chrome"},"fragment":true,"record_fragment":true)", true},
      {R"(,"utls":{"enabled":true,"fingerprint":"firefox"},"record_fragment":true)", true},
      {R"(,"record_fragment":true)", true},
      {R"(,"alpn":["http/1.1"],"handshake_timeout":"5s")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls_extra);
    t::TestEngine engine;
    ASSERT_FALSE(engine.Start(Outbound("s3cret", c.tls_extra), "trojan"));
    auto response = t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k);
    EXPECT_EQ(t::CarriedBody(response), c.carries) << response.substr(0, 100);
  }
  // Another CA's certificate is not trusted.
  std::filesystem::create_directories(dir_.path() / "other");
  auto other = t::MakeTestCertificates(dir_.path() / "other");
  std::string untrusted =
      base::Sprintf(R"([{"type":"trojan","tag":"trojan","server":"127.0.0.1","server_port":%d,"password":"s3cret",)"
                    R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}}])",
                    port_, other.ca_pem);
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(untrusted, "trojan"));
  EXPECT_EQ(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k), "socks handshake failed");
}

// Nothing listens for these cases: the options have to be refused when the engine starts, before a
// connection is tried. The expected text is a fragment, searched for anywhere in the message.
TEST(Trojan, RefusedOptions) {
  struct Case {
    std::string member;
    std::string error;
  } cases[] = {
      {R"("tls":{"enabled":true,"reality":{"enabled":true}})", "tls.reality: public_key \"\" is not 32 bytes"},
      {R"("tls":{"enabled":true,"ech":{"enabled":true,"config":"AAA="}})", "the configuration list is empty"},
      {R"("tls":{"enabled":true,"certificate_path":"/etc/ssl/cert.pem"})", "certificate_path"},
      {R"("tls":{"enabled":true,"cipher_suites":["NO_SUCH_SUITE"]})", "unknown cipher suite"},
      {R"("tls":{"enabled":true,"certificate_public_key_sha256":["abc"]})", "invalid public key digest"},
      {R"("transport":{"type":"quic"})", "the quic transport is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    t::TestEngine engine;
    auto err = engine.Start(
        R"([{"type":"trojan","tag":"trojan","server":"127.0.0.1","server_port":1,"password":"pw",)" + c.member + "}]",
        "trojan");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

TEST(TrojanFrames, PacketsParseInPiecesAndRefuseGarbage) {
  std::string wire = trojan::EncodePacket({"example.com", 53}, "abc") + trojan::EncodePacket({"::1", 7}, "");
  // The first frame is 22 bytes: 15 of address (type, name length, 11 of name, 2 of port), 2 of
  // length, CRLF and 3 of payload. Cuts of 0 to 19 bytes therefore all end inside it.
  for (std::size_t cut = 0; cut < 20; ++cut) {
    auto partial = trojan::ParsePacket(std::string_view(wire).substr(0, cut));
    // The two checks differ: the result holds no error, and the optional in it holds no packet,
    // which means more bytes are needed.
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial);
  }
  auto first = trojan::ParsePacket(wire);
  ASSERT_TRUE(first && *first);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((*first)->source, (net::Destination{"example.com", 53}));
  EXPECT_EQ((*first)->payload, "abc");
  // `consumed` is where the next frame starts. That one has an empty payload and must still come
  // out as a packet.
  auto second = trojan::ParsePacket(std::string_view(wire).substr((*first)->consumed));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->source.host, "::1");
  // Here the result itself is the error: the first byte is no known address type, and more bytes
  // could not mend that.
  EXPECT_FALSE(trojan::ParsePacket("\x09garbage"));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
